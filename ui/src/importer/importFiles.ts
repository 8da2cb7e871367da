// Files held by the page (dropped, or chosen in the browser) to notes, over
// nothing but createTag, createNote, addAttachment and updateNote, so that
// either adapter can carry it.
import { attachmentName } from '../api/attachmentName';
import type { AppApi, ImportProgress, ImportResult } from '../api/types';
import { escapeHtml } from '../note/noteHtml';
import { UNTITLED } from '../note/texts';
import { formatNumber } from '../views/format';
import { sanitizeNoteHtml } from '../note/sanitize';
import { codePoints, cleanTagName, cutTitle, MAX_TAG_NAME_CHARS } from '../api/noteNames';
import { messageOf, readBytes, readText, wideEncoding } from './bytes';
import { enmlToNoteHtml, parseEnex, type StoredResource } from './enex';
import { parseHtmlDocument, titleAndBody } from './dom';
import { markdownTitle, markdownToNoteHtml, textToNoteHtml } from './markdown';

type Importer = Pick<AppApi, 'createTag' | 'createNote' | 'addAttachment' | 'updateNote'>;

// The name without its last extension ("archive.tar.gz" → "archive.tar").
export function fileStem(name: string): string {
  const m = /\.[^.]+$/.exec(name);
  return m ? name.slice(0, m.index) : name;
}

type Progress = (notesInFile: number, notesOfFile: number) => void;

// The start of a long name, for a message.
function nameStart(name: string): string {
  const chars = Array.from(name);
  return chars.length > 100 ? chars.slice(0, 100).join('') + '…' : name;
}

// A note by its title, or by its place in the file when it has none.
function noteLabel(n: number, title: string): string {
  const number = formatNumber(n);
  return title ? `Notiz ${number} „${nameStart(title)}“` : `Notiz ${number} der Datei`;
}

// Adds the ids of the notes made, in order, to `made`.
async function importEnex(
  api: Importer,
  file: File,
  notebookId: string | null,
  made: string[],
  progress: Progress,
  notices: string[],
): Promise<void> {
  // The whole file is read and decoded before the first note is made.
  const bytes = await readBytes(file);
  const wide = wideEncoding(bytes);
  if (wide) throw new Error(`Die Datei ist in ${wide} kodiert; gelesen wird nur UTF-8`);
  const notes = parseEnex(new TextDecoder('utf-8').decode(bytes));
  if (notes.length === 0) notices.push(`${file.name}: Die Datei enthält keine Notizen`);
  for (const [i, note] of notes.entries()) {
    progress(i, notes.length);
    const label = `${file.name}: ${noteLabel(i + 1, note.title)}`;
    const tagIds: string[] = [];
    for (const name of note.tags) {
      // A name of nothing but "#", blanks and invisible characters cannot
      // be a tag, nor one that is too long; the note stays.
      const clean = cleanTagName(name);
      if (clean === '') {
        notices.push(`${label}: Tag „${name}“ ausgelassen, sein Name ist leer`);
        continue;
      }
      if (codePoints(clean) > MAX_TAG_NAME_CHARS) {
        notices.push(`${label}: Tag „${nameStart(clean)}“ ausgelassen, sein Name ist länger als ${MAX_TAG_NAME_CHARS} Zeichen`);
        continue;
      }
      tagIds.push((await api.createTag(name)).id);
    }
    // The rest of a title that is too long starts the content, which the
    // note gets only after its files.
    const { title, rest } = cutTitle((note.title || UNTITLED).trim());
    const created = await api.createNote({
      notebookId,
      title,
      tagIds,
      sourceUrl: note.sourceUrl,
      reminderAt: note.reminder,
    });
    const map = new Map<string, StoredResource>();
    for (const [n, res] of note.resources.entries()) {
      const name = attachmentName(res.fileName, `Anhang ${n + 1}`);
      const att = await api.addAttachment(created.id, new Blob([res.data as BlobPart], { type: res.mime }), name);
      map.set(res.hash, { id: att.id, name, mime: res.mime });
    }
    await api.updateNote(created.id, { content: rest + enmlToNoteHtml(note.enml, map) });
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
  const att = await api.addAttachment(note.id, file, attachmentName(file.name));
  const id = escapeHtml(att.id);
  const content = att.mime.startsWith('image/')
    ? `<p><img src="att:${id}" data-attachment-id="${id}" alt=""></p>`
    : `<p><a href="att:${id}" data-attachment-id="${id}" data-type="attachment">📎 ${escapeHtml(att.name)}</a></p>`;
  await api.updateNote(note.id, { content });
  return note.id;
}

// How often the progress is reported at most while notes are made.
export const PROGRESS_INTERVAL_MS = 100;

// Each file in turn, by its extension (and a text type for other names);
// a file that fails adds "name: message" to the errors, and the next one
// goes on. Never fails as a whole. `onProgress` hears of each file's start
// and, a few times a second, of the notes of an ENEX file.
export async function importFilesGeneric(
  api: Importer,
  files: readonly File[],
  notebookId: string | null,
  onProgress?: (progress: ImportProgress) => void,
): Promise<ImportResult> {
  const noteIds: string[] = [];
  const errors: string[] = [];
  // The share of the whole import goes by bytes: the part of an ENEX file
  // whose notes are made counts for that part of its size.
  const bytesTotal = files.reduce((n, f) => n + f.size, 0);
  let before = 0;
  let last = 0;
  const report = (file: number, done: number, total: number, always: boolean) => {
    const now = Date.now();
    if (!onProgress || (!always && now - last < PROGRESS_INTERVAL_MS)) return;
    last = now;
    const inFile = total > 0 ? Math.floor((files[file - 1].size * Math.min(done, total)) / total) : 0;
    onProgress({ file, files: files.length, notes: noteIds.length, done, total, bytesDone: before + inFile, bytesTotal });
  };
  for (const [index, file] of files.entries()) {
    if (index > 0) before += files[index - 1].size;
    const lower = file.name.toLowerCase();
    report(index + 1, 0, 0, true);
    try {
      if (lower.endsWith('.enex'))
        await importEnex(api, file, notebookId, noteIds, (done, total) => report(index + 1, done, total, false), errors);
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
