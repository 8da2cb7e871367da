import { describe, expect, it } from 'vitest';
import { linkTrigger, noteLinkContent, PICKER_INITIAL_MAX, pickerInitial, type LinkTrigger } from './linkInput';

describe('linkTrigger', () => {
  const table: { name: string; text: string; from: number; to: number; before: string; want: LinkTrigger | null }[] = [
    { name: 'a letter', text: 'a', from: 5, to: 5, before: '[', want: null },
    { name: 'a first bracket', text: '[', from: 5, to: 5, before: 'x', want: null },
    { name: 'a second bracket', text: '[', from: 5, to: 5, before: '[', want: { range: { from: 4, to: 5 }, insert: null } },
    { name: 'a second bracket over a selection', text: '[', from: 5, to: 9, before: '[', want: { range: { from: 4, to: 9 }, insert: null } },
    { name: 'a bracket at the very start', text: '[', from: 0, to: 0, before: '[', want: null },
    { name: 'both brackets at once', text: '[[', from: 3, to: 3, before: '', want: { range: { from: 3, to: 4 }, insert: '[' } },
    { name: 'text ending in both brackets', text: 'ab[[', from: 3, to: 5, before: '', want: { range: { from: 5, to: 6 }, insert: 'ab[' } },
    { name: 'text ending in one bracket', text: 'ab[', from: 3, to: 3, before: '[', want: null },
    { name: 'brackets inside the text', text: '[[a', from: 3, to: 3, before: '[', want: null },
  ];
  for (const c of table) {
    it(c.name, () => {
      expect(linkTrigger(c.text, c.from, c.to, () => c.before)).toEqual(c.want);
    });
  }

  it('reads the text before only for a single bracket', () => {
    let reads = 0;
    const before = () => {
      reads++;
      return '[';
    };
    linkTrigger('a', 5, 5, before);
    linkTrigger('[[', 5, 5, before);
    linkTrigger('[', 0, 0, before);
    expect(reads).toBe(0);
    linkTrigger('[', 5, 5, before);
    expect(reads).toBe(1);
  });
});

describe('pickerInitial', () => {
  const table: [string, string][] = [
    ['', ''],
    ['Besprechung', 'Besprechung'],
    ['zwei\n\nZeilen', 'zwei Zeilen'],
    ['  Rand\t', ' Rand '],
    ['x'.repeat(PICKER_INITIAL_MAX + 10), 'x'.repeat(PICKER_INITIAL_MAX)],
  ];
  for (const [text, want] of table) {
    it(JSON.stringify(text.slice(0, 20)), () => {
      expect(pickerInitial(text)).toBe(want);
    });
  }
});

describe('noteLinkContent', () => {
  it('links the title and puts a blank after it', () => {
    expect(noteLinkContent({ id: 'n2', title: 'Einkauf' })).toEqual([
      { type: 'text', text: 'Einkauf', marks: [{ type: 'link', attrs: { href: 'note:n2' } }] },
      { type: 'text', text: ' ' },
    ]);
  });

  it('names a note without a title', () => {
    expect(noteLinkContent({ id: 'n3', title: '' })[0].text).toBe('Ohne Titel');
  });
});
