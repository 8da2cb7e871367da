// Rules on a note's fields the pane applies: counting words, telling which
// stored fields moved away from the values the pane started from, and
// applying a change of the tag list to the tags a note has by then.
import type { Note, SaveBase } from '../api/types';

export function countWords(text: string): number {
  return (text.match(/\S+/g) ?? []).length;
}

export interface MovedFields {
  title: string;
  content: string;
  titleMoved: boolean;
  contentMoved: boolean;
}

// The stored title and content of a note, and whether each differs from
// the base the shown values started from (no base: both moved).
export function movedFields(stored: Pick<Note, 'title' | 'content'>, base: SaveBase | undefined): MovedFields {
  const content = stored.content ?? '';
  const title = stored.title ?? '';
  return { title, content, titleMoved: title !== base?.title, contentMoved: content !== base?.content };
}

// What the tag editor took away from and added to the tags it showed,
// as a function that applies the same to the tags the note has later.
export function tagEdit(shown: readonly string[], wanted: readonly string[]): (current: readonly string[]) => string[] {
  const removed = new Set(shown.filter((t) => !wanted.includes(t)));
  const added = wanted.filter((t) => !shown.includes(t));
  return (current) => {
    const tagIds = current.filter((t) => !removed.has(t));
    for (const t of added) if (!tagIds.includes(t)) tagIds.push(t);
    return tagIds;
  };
}
