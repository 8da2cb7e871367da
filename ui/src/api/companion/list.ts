// The companion's note list: filters, search, sort and limit, computed in
// memory over all notes.
import type { NoteQuery, NoteSummary } from '../types';
import type { CompanionDb, NotesWatch, StoredNote, StoredTag } from './db';
import { foldText, globMatch, matchPrepared, parseSearch, prepareSearch, wordsOf } from './search';
import { compareTitles, derivedOf, foldedOf, toSummary } from './summary';

const toSummaryCounts = (n: StoredNote) => derivedOf(n);

export const DEFAULT_LIMIT = 5000;

// The tag and every live tag whose parent chain reaches it; chains that
// loop are cut where they meet a tag already seen.
export function tagWithDescendants(tags: StoredTag[], rootId: string): Set<string> {
  const byId = new Map(tags.filter((t) => !t.deleted).map((t) => [t.id, t]));
  const found = new Set<string>([rootId]);
  for (const tag of byId.values()) {
    const seen = new Set<string>();
    let at: StoredTag | undefined = tag;
    while (at && !seen.has(at.id)) {
      if (at.id === rootId) {
        found.add(tag.id);
        break;
      }
      seen.add(at.id);
      at = at.parentId ? byId.get(at.parentId) : undefined;
    }
  }
  return found;
}

// Every note, read once and kept until the notes store changes in a way
// the copy cannot follow; this page's own puts and deletes are applied to
// it in place. The records are shared: callers never change them. The
// copy stays in key order, as the database answers.
export function notesSnapshot(db: CompanionDb, watch: NotesWatch): () => Promise<StoredNote[]> {
  let kept: { gen: number; notes: StoredNote[] } | null = null;
  let writes = 0;
  watch.onChange((change) => {
    writes += 1;
    if (!kept || kept.gen !== watch.generation()) return;
    const id = 'put' in change ? change.put.id : change.deleted;
    const notes = kept.notes;
    let lo = 0;
    let hi = notes.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (notes[mid].id < id) lo = mid + 1;
      else hi = mid;
    }
    const found = lo < notes.length && notes[lo].id === id;
    const next = notes.slice();
    if ('put' in change) next.splice(lo, found ? 1 : 0, change.put);
    else if (found) next.splice(lo, 1);
    else return;
    kept = { gen: kept.gen, notes: next };
  });
  return async () => {
    const gen = watch.generation();
    if (kept && kept.gen === gen) return kept.notes;
    const seen = writes;
    const notes = await db.getAll('notes');
    // A read that overlapped a write may or may not hold it: not kept.
    if (watch.generation() === gen && writes === seen) kept = { gen, notes };
    return notes;
  };
}

// The notes a query selects, in no particular order: each note is tested
// once, whatever the search.
export async function selectNotesIn(
  db: CompanionDb,
  query: NoteQuery,
  now: number,
  allNotes: () => Promise<StoredNote[]> = () => db.getAll('notes'),
): Promise<StoredNote[]> {
  const trashed = !!query.trashed;
  let notes: StoredNote[] = (await allNotes()).filter(
    (n) => !n.deleted && (trashed ? n.trashedAt !== null : n.trashedAt === null),
  );
  const needNotebooks = query.stackId !== undefined || (query.search ?? '').trim() !== '';
  const notebooks = needNotebooks ? new Map((await db.getAll('notebooks')).map((n) => [n.id, n])) : new Map();
  let tags: StoredTag[] | null = null;
  const allTags = async () => (tags ??= await db.getAll('tags'));

  if (query.notebookId !== undefined) notes = notes.filter((n) => n.notebookId === query.notebookId);
  if (query.stackId !== undefined) {
    notes = notes.filter((n) => {
      const nb = notebooks.get(n.notebookId);
      return !!nb && !nb.deleted && nb.stackId === query.stackId;
    });
  }
  if (query.tagId !== undefined) {
    const wanted = tagWithDescendants(await allTags(), query.tagId);
    notes = notes.filter((n) => n.tagIds.some((t) => wanted.has(t)));
  }
  if (query.pinnedOnly) notes = notes.filter((n) => n.pinned);
  if (query.remindersOnly) notes = notes.filter((n) => n.reminderAt !== null);
  if (query.sharedOnly) notes = notes.filter((n) => !!n.shareToken);

  const search = query.search ?? '';
  if (search.trim() !== '') {
    const p = parseSearch(search, now);
    const tagNames = new Map((await allTags()).filter((t) => !t.deleted).map((t) => [t.id, t.name]));
    const stacks = new Map((await db.getAll('stacks')).map((s) => [s.id, s]));
    const attText = new Map<string, string>();
    for (const a of await db.getAll('attachments')) {
      if (a.deleted) continue;
      attText.set(a.noteId, (attText.get(a.noteId) ?? '') + ' ' + a.name + ' ' + (a.recognition ?? ''));
    }
    const prepared = prepareSearch(p);
    notes = notes.filter((n) => {
      const names = n.tagIds.map((t) => tagNames.get(t) ?? '');
      // The haystack is the text, the tag names and the attachments' names
      // and recognised texts; title and text are folded once per note.
      const base = foldedOf(n);
      const extra = foldText(names.join(' ') + '\n' + (attText.get(n.id) ?? ''));
      const all = base.folded + '\n' + extra;
      const words = extra ? base.words.concat(wordsOf(extra)) : base.words;
      if (!matchPrepared(prepared, all, words, base.titleWords)) return false;
      const nb = notebooks.get(n.notebookId);
      const liveNb = nb && !nb.deleted ? nb : undefined;
      for (const pattern of p.notebooks) {
        if (!liveNb || !globMatch(pattern, liveNb.name)) return false;
      }
      for (const pattern of p.stacks) {
        const stack = liveNb?.stackId ? stacks.get(liveNb.stackId) : undefined;
        if (!stack || stack.deleted || !globMatch(pattern, stack.name)) return false;
      }
      for (const pattern of p.tags) {
        if (!names.some((name) => globMatch(pattern, name))) return false;
      }
      for (const pattern of p.excludedTags) {
        if (names.some((name) => globMatch(pattern, name))) return false;
      }
      if (p.todo !== null) {
        const c = toSummaryCounts(n);
        if (p.todo === 'open' && c.open === 0) return false;
        if (p.todo === 'done' && c.done === 0) return false;
        if (p.todo === 'any' && c.open + c.done === 0) return false;
      }
      if (p.reminder && n.reminderAt === null) return false;
      if (p.createdAfter !== null && n.createdAt < p.createdAfter) return false;
      if (p.updatedAfter !== null && n.updatedAt < p.updatedAfter) return false;
      return true;
    });
  }
  return notes;
}

export async function listNotesIn(
  db: CompanionDb,
  query: NoteQuery,
  now: number,
  allNotes: () => Promise<StoredNote[]> = () => db.getAll('notes'),
): Promise<NoteSummary[]> {
  const trashed = !!query.trashed;
  const notes = await selectNotesIn(db, query, now, allNotes);
  const sort = query.sort ?? 'updatedDesc';
  const byKey = (a: StoredNote, b: StoredNote): number => {
    switch (sort) {
      case 'updatedAsc':
        return a.updatedAt - b.updatedAt;
      case 'createdDesc':
        return b.createdAt - a.createdAt;
      case 'createdAsc':
        return a.createdAt - b.createdAt;
      case 'titleAsc':
        return compareTitles(a.title, b.title);
      case 'titleDesc':
        return compareTitles(b.title, a.title);
      case 'reminderAsc': {
        if (a.reminderDone !== b.reminderDone) return a.reminderDone ? 1 : -1;
        if (a.reminderAt === null || b.reminderAt === null) {
          return a.reminderAt === b.reminderAt ? 0 : a.reminderAt === null ? 1 : -1;
        }
        return a.reminderAt - b.reminderAt;
      }
      default:
        return b.updatedAt - a.updatedAt;
    }
  };
  const pinnedFirst = !trashed && query.pinnedFirst !== false;
  notes.sort((a, b) => (pinnedFirst && a.pinned !== b.pinned ? (a.pinned ? -1 : 1) : byKey(a, b)));
  // A negative limit lists every note, as the store's does.
  const limit = query.limit ?? DEFAULT_LIMIT;
  return (limit < 0 ? notes : notes.slice(0, limit)).map(toSummary);
}
