// Files held by the page (dropped, or chosen in the browser) to notes, over
// nothing but createTag, createNote, addAttachment and updateNote, so that
// either adapter can carry it.
import type { AppApi, ImportResult } from '../api/types';
import { escapeHtml } from '../editor/noteHtml';
import { sanitizeNoteHtml } from '../editor/sanitize';
import { messageOf, readText } from './bytes';
import { enmlToNoteHtml, parseEnex, type StoredResource } from './enex';
import { parseHtmlDocument, titleAndBody } from './dom';
import { markdownTitle, markdownToNoteHtml, textToNoteHtml } from './markdown';

type Importer = Pick<AppApi, 'createTag' | 'createNote' | 'addAttachment' | 'updateNote'>;

// The name without its last extension ("archive.tar.gz" → "archive.tar").
export function fileStem(name: string): string {
  const m = /\.[^.]+$/.exec(name);
  return m ? name.slice(0, m.index) : name;
}

// Adds the ids of the notes made, in order, to `made`.
async function importEnex(api: Importer, file: File, notebookId: string | null, made: string[]): Promise<void> {
  // The whole file is read and decoded before the first note is made.
  const notes = parseEnex(await readText(file));
  for (const note of notes) {
    const tagIds: string[] = [];
    for (const name of note.tags) tagIds.push((await api.createTag(name)).id);
    const created = await api.createNote({
      notebookId,
      title: note.title || 'Ohne Titel',
      tagIds,
      sourceUrl: note.sourceUrl,
      reminderAt: note.reminder,
    });
    const map = new Map<string, StoredResource>();
    for (const [n, res] of note.resources.entries()) {
      const name = res.fileName || `Anhang ${n + 1}`;
      const att = await api.addAttachment(created.id, new Blob([res.data as BlobPart], { type: res.mime }), name);
      map.set(res.hash, { id: att.id, name, mime: res.mime });
    }
    await api.updateNote(created.id, { content: enmlToNoteHtml(note.enml, map) });
    made.push(created.id);
  }
}

async function importMarkdown(api: Importer, file: File, notebookId: string | null): Promise<string> {
  const text = await readText(file);
  const titled = markdownTitle(text);
  const note = await api.createNote({
    notebookId,
    title: titled ? titled.title : fileStem(file.name),
    content: markdownToNoteHtml(titled ? titled.body : text),
  });
  return note.id;
}

async function importHtml(api: Importer, file: File, notebookId: string | null): Promise<string> {
  const { title, body } = titleAndBody(parseHtmlDocument(await readText(file)));
  const note = await api.createNote({
    notebookId,
    title: title.replace(/\s+/g, ' ').trim() || fileStem(file.name),
    content: sanitizeNoteHtml(body ? body.innerHTML : ''),
  });
  return note.id;
}

async function importText(api: Importer, file: File, notebookId: string | null): Promise<string> {
  const text = await readText(file);
  const note = await api.createNote({ notebookId, title: fileStem(file.name), content: textToNoteHtml(text) });
  return note.id;
}

async function importAttachment(api: Importer, file: File, notebookId: string | null): Promise<string> {
  const note = await api.createNote({ notebookId, title: fileStem(file.name) });
  const att = await api.addAttachment(note.id, file, file.name);
  const id = escapeHtml(att.id);
  const content = att.mime.startsWith('image/')
    ? `<p><img src="att:${id}" data-attachment-id="${id}" alt=""></p>`
    : `<p><a href="att:${id}" data-attachment-id="${id}" data-type="attachment">📎 ${escapeHtml(att.name)}</a></p>`;
  await api.updateNote(note.id, { content });
  return note.id;
}

// Each file in turn, by its extension (and a text type for other names);
// a file that fails adds "name: message" to the errors, and the next one
// goes on. Never fails as a whole.
export async function importFilesGeneric(
  api: Importer,
  files: readonly File[],
  notebookId: string | null,
): Promise<ImportResult> {
  const noteIds: string[] = [];
  const errors: string[] = [];
  for (const file of files) {
    const lower = file.name.toLowerCase();
    try {
      if (lower.endsWith('.enex')) await importEnex(api, file, notebookId, noteIds);
      else if (lower.endsWith('.md') || lower.endsWith('.markdown')) noteIds.push(await importMarkdown(api, file, notebookId));
      else if (lower.endsWith('.html') || lower.endsWith('.htm')) noteIds.push(await importHtml(api, file, notebookId));
      else if (lower.endsWith('.txt') || file.type.startsWith('text/')) noteIds.push(await importText(api, file, notebookId));
      else noteIds.push(await importAttachment(api, file, notebookId));
    } catch (err) {
      errors.push(file.name + ': ' + messageOf(err));
    }
  }
  return { noteIds, errors };
}
