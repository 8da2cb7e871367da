// The scratch pad's note: finding or making it, and its content, which is
// one plain paragraph per line.
import type { AppApi, Note } from '../api/types';

export const SCRATCH_TITLE = 'Notizblock';
export const SCRATCH_SOURCE = 'tarvellon:notizblock';

const escapeLine = (line: string) => line.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

export function padContent(text: string): string {
  return text
    .split('\n')
    .map((line) => '<p>' + escapeLine(line) + '</p>')
    .join('');
}

// The lines of a content made of plain paragraphs only (text, no markup);
// null for anything more, which the pad must not overwrite.
export function plainLines(content: string): string[] | null {
  const body = new DOMParser().parseFromString(content, 'text/html').body;
  const lines: string[] = [];
  for (const node of Array.from(body.childNodes)) {
    if (node.nodeType === Node.TEXT_NODE && (node.textContent ?? '').trim() === '') continue;
    if (!(node instanceof HTMLParagraphElement) || node.attributes.length > 0) return null;
    for (const child of Array.from(node.childNodes)) if (child.nodeType !== Node.TEXT_NODE) return null;
    lines.push(node.textContent ?? '');
  }
  return lines;
}

// The live scratch note; made first when `create` is set and none exists.
export async function findScratchNote(api: AppApi, create: boolean): Promise<Note | null> {
  const found = await api.listNotes({ search: 'intitle:' + SCRATCH_TITLE, limit: 20 });
  for (const summary of found) {
    const note = await api.getNote(summary.id);
    if (note && note.sourceUrl === SCRATCH_SOURCE && note.trashedAt === null) return note;
  }
  if (!create) return null;
  return api.createNote({ title: SCRATCH_TITLE, content: '', sourceUrl: SCRATCH_SOURCE });
}
