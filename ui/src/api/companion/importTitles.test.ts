import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it } from 'vitest';
import { createWebApi, type WebApi } from './web';

// Titles and source addresses reach the companion's store as they reach the
// program's: a title beyond 1,000 characters keeps its rest at the start of
// the content, control characters are removed.

let counter = 0;
const opened: WebApi[] = [];

afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

async function companion(): Promise<WebApi> {
  const api = await createWebApi(`titles${++counter}`, { timers: false, now: () => 1_700_000_000_000 });
  opened.push(api);
  await api.ready;
  return api;
}

const times = (unit: string, n: number) => unit.repeat(n);

// One ENEX file of one note. XML carries no C0 control but tab and line ends;
// C1 controls and DEL it carries as they are.
function enex(note: { title: string; content: string; sourceUrl?: string }): File {
  const url =
    note.sourceUrl !== undefined ? `<note-attributes><source-url>${note.sourceUrl}</source-url></note-attributes>` : '';
  const text =
    `<?xml version="1.0" encoding="UTF-8"?><en-export><note><title>${note.title}</title>` +
    `<content><![CDATA[<en-note>${note.content}</en-note>]]></content>${url}</note></en-export>`;
  return new File([text], 'notizen.enex');
}

describe('ENEX import into the companion', () => {
  const long = times('A', 1000);
  const hebrew = times('\u05D0', 999) + '\u{20000}';
  const han = times('\u6F22', 998) + '\u{20000}\u{20001}';
  it.each([
    ['a long title with content', { title: long + 'Rest des Titels', content: '<div>Inhalt</div>' },
      long, '<p>Rest des Titels</p><div>Inhalt</div>', null],
    ['a long title with empty content', { title: long + 'Rest &amp; mehr', content: '' },
      long, '<p>Rest &amp; mehr</p>', null],
    ['a long Hebrew title, its last character whole', { title: hebrew + '\u{20001}\u05D1', content: '<div>x</div>' },
      hebrew, '<p>\u{20001}\u05D1</p><div>x</div>', null],
    ['a long Chinese title, its last character whole', { title: han + '\u5B57', content: '' },
      han, '<p>\u5B57</p>', null],
    ['C1 controls and DEL in title and address',
      { title: 'A\u0085B\u009BC\u007FD\u202EE\u200BF', content: '', sourceUrl: 'https://example.org/a\u0085b\u009Fc' },
      'A BCD\u202EE\u200BF', '', 'https://example.org/abc'],
  ] as const)('%s', async (_what, note, title, content, sourceUrl) => {
    const api = await companion();
    const result = await api.importFiles([enex(note)], null);
    expect(result.errors).toEqual([]);
    expect(result.noteIds).toHaveLength(1);
    const stored = (await api.getNote(result.noteIds[0]))!;
    expect(stored.title).toBe(title);
    expect(stored.content).toBe(content);
    if (sourceUrl !== null) expect(stored.sourceUrl).toBe(sourceUrl);
  });
});

describe('notes made and changed in the companion', () => {
  // Given, as made (trimmed), as changed (not trimmed), as the program stores them.
  it.each([
    ['NUL and BEL', 'A\u0000B\u0007C', 'ABC', 'ABC'],
    ['vertical tab, form feed and next line as blanks', 'A\u000BB\u000CC\u0085D', 'A B C D', 'A B C D'],
    ['tab and line ends kept', 'A\tB\nC', 'A\tB\nC', 'A\tB\nC'],
    ['format characters kept, as the program keeps them', '\u202Eabc\u200Bd', '\u202Eabc\u200Bd', '\u202Eabc\u200Bd'],
    ['controls at the ends', '\u0001 Titel \u0002', 'Titel', ' Titel '],
  ])('title with %s', async (_what, given, made, changed) => {
    const api = await companion();
    const note = await api.createNote({ title: given, sourceUrl: 'https://example.org/\u0000p\u0007f\u009Fad\tx' });
    const read = (await api.getNote(note.id))!;
    expect(read.title).toBe(made);
    expect(read.sourceUrl).toBe('https://example.org/pfadx');
    await api.updateNote(note.id, { title: 'anders' });
    await api.updateNote(note.id, { title: given, sourceUrl: 'https://example.org/\u0001' });
    const again = (await api.getNote(note.id))!;
    expect(again.title).toBe(changed);
    expect(again.sourceUrl).toBe('https://example.org/');
  });
});
