import { describe, expect, it } from 'vitest';
import { attachmentName, hasVariationSequence, isInvisible, VIRAMA_SCRIPTS, withoutInvisible } from './attachmentName';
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

// The table itself is checked against the program's for every code point
// (tests/store/names_shared_test.cpp); here its reading, at the ends of its
// ranges.
describe('variation sequences', () => {
  it.each([
    ['0', '\ufe00', true],
    ['1', '\ufe00', false],
    ['\u2229', '\ufe00', true],
    ['\u2229', '\ufe01', false],
    ['#', '\ufe0e', true],
    ['#', '\ufe0f', true],
    ['\u2764', '\ufe0f', true],
    ['\u{1f6f3}', '\ufe0f', true],
    ['\u{1f600}', '\ufe0f', false],
    ['\u3400', '\u{e0100}', true],
    ['\u4dbf', '\u{e01ef}', true],
    ['\u{323af}', '\u{e0100}', true],
    ['\u{323b0}', '\u{e0100}', false],
    ['a', '\u{e0100}', false],
    ['\u4e00', '\ufe0f', false],
    ['\u1820', '\u180b', false],
    ['', '\ufe0f', false],
  ])('%j with %j: %s', (base, selector, has) => expect(hasVariationSequence(base, selector)).toBe(has));
});
