// Sorting by name and the note summary, shared by the adapter and its list.
import { firstImageId, snippetOf, taskCounts } from '../../note/noteHtml';
import type { Note, NoteSummary } from '../types';
import { foldText, wordsOf } from './search';

const collator = new Intl.Collator('de', { sensitivity: 'base' });
export const byName = <T extends { name: string }>(a: T, b: T) => collator.compare(a.name, b.name);
export const compareTitles = (a: string, b: string) => collator.compare(a, b);

export function fail(message: string): never {
  throw new Error(message);
}

// Values derived from a note's content and text, kept per note while they
// stay the same: parsing HTML for every row of every list would cost more
// than the list itself.
interface Derived {
  content: string;
  text: string;
  title: string;
  open: number;
  done: number;
  thumbnail: string | null;
  snippet: string;
  // Folded title, a line feed and the folded text; their words; the title's words.
  folded: string | null;
  words: string[] | null;
  titleWords: string[] | null;
}

const derivedCache = new Map<string, Derived>();

export function derivedOf(note: Note): Derived {
  const text = note.text ?? '';
  let d = derivedCache.get(note.id);
  if (!d || d.content !== note.content || d.text !== text || d.title !== note.title) {
    const tasks = taskCounts(note.content);
    d = {
      content: note.content,
      text,
      title: note.title,
      open: tasks.open,
      done: tasks.done,
      thumbnail: firstImageId(note.content),
      snippet: snippetOf(text),
      folded: null,
      words: null,
      titleWords: null,
    };
    derivedCache.set(note.id, d);
  }
  return d;
}

export function toSummary(note: Note): NoteSummary {
  const d = derivedOf(note);
  return {
    id: note.id,
    notebookId: note.notebookId,
    title: note.title,
    snippet: d.snippet,
    tagIds: note.tagIds,
    pinned: note.pinned,
    reminderAt: note.reminderAt,
    reminderDone: note.reminderDone,
    trashedAt: note.trashedAt,
    createdAt: note.createdAt,
    updatedAt: note.updatedAt,
    thumbnail: d.thumbnail,
    todoOpen: d.open,
    todoDone: d.done,
    shared: !!note.shareToken,
  };
}


// The folded title and text of a note with their words, made on first use.
export function foldedOf(note: Note): { folded: string; words: string[]; titleWords: string[] } {
  const d = derivedOf(note);
  if (d.folded === null || d.words === null || d.titleWords === null) {
    const t = foldText(note.title);
    d.folded = t + '\n' + foldText(d.text);
    d.titleWords = wordsOf(t);
    d.words = wordsOf(d.folded);
  }
  return { folded: d.folded, words: d.words, titleWords: d.titleWords };
}
