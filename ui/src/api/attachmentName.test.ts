import { describe, expect, it } from 'vitest';
import { attachmentName, isInvisible, VIRAMA_SCRIPTS, withoutInvisible } from './attachmentName';
import joining from './joiningTypes.json';

// The same cases as the program's own rule (tests/util_test.cpp, Invisible.*).
describe('invisible characters', () => {
  it.each([
    '\u0000', '\u00ad', '\u034f', '\u115f', '\u200b', '\u202e', '\u2060', '\u3164', '\ufe0f', '\uffa0',
    '\u{e0100}', '\u{e0fff}',
  ])('%j is invisible', (c) => expect(isInvisible(c)).toBe(true)); // prettier-ignore

  it.each(['a', ' ', '\u00a0', '\u0308', '\u3163', '\u{1f600}', '\u{f0000}'])('%j is not', (c) =>
    expect(isInvisible(c)).toBe(false),
  );

  it.each([
    ['Rechnung.pdf', 'Rechnung.pdf'],
    ['Rechnung.desktop\u0000.pdf', 'Rechnung.desktop.pdf'],
    ['Rechnung.pdf\u200b', 'Rechnung.pdf'],
    ['Bild.png\u2060', 'Bild.png'],
    ['Rech\u00adnung.p\u202edf', 'Rechnung.pdf'],
    ['a\tb\nc\u3164\ufe0f', 'abc'],
    ['M\u00fcller \u4e2d.txt', 'M\u00fcller \u4e2d.txt'],
    ['a\ud800b', 'a\ufffdb'],
  ])('%j loses them', (text, want) => expect(withoutInvisible(text)).toBe(want));
});

describe('attachment names', () => {
  it.each([
    ['Rechnung.desktop\u0000.pdf', 'Rechnung.desktop.pdf'],
    ['Rechnung.pdf\u200e', 'Rechnung.pdf'],
    ['  Bericht.pdf\u200b ', 'Bericht.pdf'],
    ['\u200b \u3164\u2060', 'Anhang'],
    ['', 'Anhang'],
  ])('%j is stored as %j', (name, want) => expect(attachmentName(name)).toBe(want));

  it('takes the given name for nothing left', () => {
    expect(attachmentName('\u200b', 'Anhang 3')).toBe('Anhang 3');
    expect(attachmentName(undefined, 'Eingefügt')).toBe('Eingefügt');
  });
});

describe('virama scripts', () => {
  it('has the script of every virama', () => {
    const missing: string[] = [];
    for (const item of joining.virama.split(' ')) {
      const [lo, hi] = item.split('-').map((h) => parseInt(h, 16));
      for (let c = lo; c <= (hi ?? lo); c++) {
        const ch = String.fromCodePoint(c);
        if (!VIRAMA_SCRIPTS.some((s) => s.test(ch))) missing.push(c.toString(16));
      }
    }
    expect(missing).toEqual([]);
  });
});
