// The shared table of note HTML (tests/fixtures/note_html.json), whose
// `stored` column the store's own sanitiser makes and checks in its tests:
// the page's sanitiser keeps the same, and the editor writes, for every
// stored sample, HTML that the store keeps unchanged.
//
// PELVARIX_UPDATE_FIXTURES=1 writes the editor's results into the table
// instead of comparing them.
import { writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { Editor } from '@tiptap/core';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import table from '../../../tests/fixtures/note_html.json';
import { toDisplayHtml, toEditorInput, toStoredHtml } from '../note/noteHtml';
import { sanitizeNoteHtml } from '../note/sanitize';
import { editorExtensions, NOTE_PARSE_OPTIONS } from './extensions';

const UPDATE = process.env.PELVARIX_UPDATE_FIXTURES === '1';

let editor: Editor;

beforeAll(async () => {
  vi.stubEnv('TZ', 'Europe/Berlin');
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 2, 1, 12, 0));
  editor = new Editor({ element: document.createElement('div'), extensions: editorExtensions('x') });
  await new Promise<void>((resolve) => editor.on('create', () => resolve()));
});
afterAll(() => {
  editor.destroy();
  vi.useRealTimers();
  vi.unstubAllEnvs();
  if (UPDATE) {
    // The tests run in ui/.
    writeFileSync(resolve('../tests/fixtures/note_html.json'), JSON.stringify(table, null, 2) + '\n');
  }
});

const urls = { image: async (id: string) => `/att/${id}`, audio: async (id: string) => `blob:${id}` };

// Opens stored HTML the way the editor pane does and writes it back.
async function editorRoundTrip(stored: string): Promise<string> {
  const shown = await toDisplayHtml(stored, urls);
  editor.commands.setContent(toEditorInput(shown), { emitUpdate: false, parseOptions: NOTE_PARSE_OPTIONS });
  return toStoredHtml(editor.getHTML());
}

describe('the page sanitiser keeps what the store keeps', () => {
  it('has cases', () => {
    expect(table.sanitize.length).toBeGreaterThan(20);
  });
  for (const c of table.sanitize) {
    it(c.name, () => {
      const out = sanitizeNoteHtml(c.html);
      expect(out).toBe(c.stored);
      expect(sanitizeNoteHtml(out)).toBe(out);
    });
  }
});

describe('a stored note survives opening and saving in the editor', () => {
  it('has cases', () => {
    expect(table.roundTrip.length).toBeGreaterThan(10);
  });
  for (const c of table.roundTrip) {
    it(c.name, async () => {
      expect(sanitizeNoteHtml(c.html)).toBe(c.stored);
      const written = await editorRoundTrip(c.stored);
      if (UPDATE) {
        c.editor = written;
        return;
      }
      expect(written).toBe(c.editor);
      // Stored again, it is what was stored; opened again, it writes the same.
      expect(sanitizeNoteHtml(written)).toBe(c.stored);
      expect(await editorRoundTrip(sanitizeNoteHtml(written))).toBe(written);
    });
  }
});
