// The shared table of tests/fixtures/note_text.json, which the program's
// tests read too: a note's plain text and its list snippet follow one rule
// on both sides.
import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it } from 'vitest';
import table from '../../../../tests/fixtures/note_text.json';
import { htmlToText, snippetOf } from '../../note/noteHtml';
import { sanitizeNoteHtml } from '../../note/sanitize';
import { createWebApi, type WebApi } from './web';

const opened: WebApi[] = [];
afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

describe('note text', () => {
  it('has the table', () => expect(table.cases.length).toBeGreaterThan(15));

  it.each(table.cases.map((c) => [c.what, c.html, c.text, c.snippet]))('%s', (_, html, text, snippet) => {
    expect(htmlToText(sanitizeNoteHtml(html))).toBe(text);
    expect(snippetOf(text)).toBe(snippet);
  });

  it('the rows of the note list show the snippets of the table', async () => {
    const api = await createWebApi('note-text', { timers: false });
    opened.push(api);
    await api.ready;
    for (const n of await api.listNotes({})) await api.deleteNoteForever(n.id);
    const want = new Map<string, string>();
    for (const c of table.cases) {
      const note = await api.createNote({ title: c.what, content: c.html });
      want.set(note.id, c.snippet);
    }
    const rows = await api.listNotes({});
    expect(rows).toHaveLength(table.cases.length);
    for (const row of rows) expect([row.title, row.snippet]).toEqual([row.title, want.get(row.id)]);
  });
});
