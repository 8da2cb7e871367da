// Sorting by name and the note summary, shared by the adapter and its list.
import { firstImageId, snippetOf, taskCounts } from '../../editor/noteHtml';
import type { Note, NoteSummary } from '../types';

const collator = new Intl.Collator('de', { sensitivity: 'base' });
export const byName = <T extends { name: string }>(a: T, b: T) => collator.compare(a.name, b.name);
export const compareTitles = (a: string, b: string) => collator.compare(a, b);

export function fail(message: string): never {
  throw new Error(message);
}

export function toSummary(note: Note): NoteSummary {
  const tasks = taskCounts(note.content);
  return {
    id: note.id,
    notebookId: note.notebookId,
    title: note.title,
    snippet: snippetOf(note.text ?? ''),
    tagIds: note.tagIds,
    pinned: note.pinned,
    reminderAt: note.reminderAt,
    reminderDone: note.reminderDone,
    trashedAt: note.trashedAt,
    createdAt: note.createdAt,
    updatedAt: note.updatedAt,
    thumbnail: firstImageId(note.content),
    todoOpen: tasks.open,
    todoDone: tasks.done,
    shared: !!note.shareToken,
  };
}

