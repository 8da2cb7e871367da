import { describe, expect, it } from 'vitest';
import { countWords, movedFields, tagEdit } from './noteFields';

describe('countWords', () => {
  const table: [string, number][] = [
    ['', 0],
    ['   \n\t ', 0],
    ['eins', 1],
    ['  eins  zwei\ndrei\u00a0vier ', 4],
    ['Straße, Köln – 42!', 4],
  ];
  for (const [text, want] of table) {
    it(JSON.stringify(text), () => {
      expect(countWords(text)).toBe(want);
    });
  }
});

describe('movedFields', () => {
  const stored = { title: 'T', content: '<p>x</p>' };
  const table: { name: string; base: { title?: string; content?: string } | undefined; title: boolean; content: boolean }[] = [
    { name: 'no base: both moved', base: undefined, title: true, content: true },
    { name: 'the same values', base: { title: 'T', content: '<p>x</p>' }, title: false, content: false },
    { name: 'another title', base: { title: 'S', content: '<p>x</p>' }, title: true, content: false },
    { name: 'another content', base: { title: 'T', content: '<p>y</p>' }, title: false, content: true },
    { name: 'a base of the title only', base: { title: 'T' }, title: false, content: true },
  ];
  for (const c of table) {
    it(c.name, () => {
      expect(movedFields(stored, c.base)).toEqual({ title: 'T', content: '<p>x</p>', titleMoved: c.title, contentMoved: c.content });
    });
  }

  it('reads missing fields as empty', () => {
    const empty = { title: null, content: undefined } as unknown as { title: string; content: string };
    expect(movedFields(empty, { title: '', content: '' })).toEqual({ title: '', content: '', titleMoved: false, contentMoved: false });
  });
});

describe('tagEdit', () => {
  const table: { name: string; shown: string[]; wanted: string[]; current: string[]; want: string[] }[] = [
    { name: 'nothing changed', shown: ['a', 'b'], wanted: ['a', 'b'], current: ['a', 'b', 'c'], want: ['a', 'b', 'c'] },
    { name: 'one added', shown: ['a'], wanted: ['a', 'b'], current: ['a'], want: ['a', 'b'] },
    { name: 'one removed', shown: ['a', 'b'], wanted: ['a'], current: ['a', 'b'], want: ['a'] },
    { name: 'added meanwhile elsewhere stays', shown: ['a'], wanted: [], current: ['a', 'x'], want: ['x'] },
    { name: 'an added tag the note has by now is not doubled', shown: [], wanted: ['b'], current: ['b'], want: ['b'] },
    { name: 'removed meanwhile stays removed', shown: ['a', 'b'], wanted: ['a', 'b', 'c'], current: ['a'], want: ['a', 'c'] },
    { name: 'order of the current tags kept, additions at the end', shown: ['b'], wanted: ['c', 'b'], current: ['b', 'a'], want: ['b', 'a', 'c'] },
  ];
  for (const c of table) {
    it(c.name, () => {
      const current = [...c.current];
      expect(tagEdit(c.shown, c.wanted)(current)).toEqual(c.want);
      expect(current).toEqual(c.current);
    });
  }
});
