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

export function sameLines(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((line, i) => line === b[i]);
}

// The pad's text after the stored text changed elsewhere while the pad had
// text of its own: the stored lines, then the lines the pad added or changed
// since `base` (what it last knew of the note), unless the stored text has
// them already. Lines the pad removed stay, so nothing of either is lost.
export function mergeLines(base: readonly string[], stored: readonly string[], mine: readonly string[]): string[] {
  const count = (lines: readonly string[]) => {
    const m = new Map<string, number>();
    for (const line of lines) m.set(line, (m.get(line) ?? 0) + 1);
    return m;
  };
  const known = count(base);
  const there = count(stored);
  const added: string[] = [];
  for (const line of mine) {
    const k = known.get(line) ?? 0;
    if (k > 0) {
      known.set(line, k - 1);
      continue;
    }
    const t = there.get(line) ?? 0;
    if (t > 0 && line.trim() !== '') {
      there.set(line, t - 1);
      continue;
    }
    added.push(line);
  }
  while (added.length > 0 && added[0].trim() === '') added.shift();
  while (added.length > 0 && added[added.length - 1].trim() === '') added.pop();
  const kept = [...stored];
  while (kept.length > 0 && kept[kept.length - 1].trim() === '') kept.pop();
  if (added.length === 0) return [...stored];
  return [...kept, ...added];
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
