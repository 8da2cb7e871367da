// Copies of the unsent note changes in local storage, written as they are
// made, so that text typed just before the page goes (closed, reloaded,
// navigated away before its save is stored) is not lost. A copy carries the
// stored values the change started from, when it was typed and the page
// that made it; each page holds a lock named after itself while it lives.
// Another page (or this one at its next start) saves the copies of a page
// once that page's lock is free, and only over the values they started
// from: text saved elsewhere since is never overwritten, and the copy is
// kept beside it. The copy of a note found gone stays until such a save of
// it is stored; it then becomes a note of its own.
import { conflictTitle } from '../api/companion/sync/merge';
import type { AppApi, Note, SaveBase, SyncConflict } from '../api/types';
import { isSaveConflict, SaveConflict } from '../api/types';
import { sanitizeNoteHtml } from '../note/sanitize';
import { CONFLICT_SUFFIX } from '../note/texts';

export const UNSENT_PREFIX = 'tarvellon.unsent.';
export const PAGE_LOCK_PREFIX = 'tarvellon-page-';

export interface UnsentValues {
  title?: string;
  content?: string;
}

export interface UnsentCopy extends UnsentValues {
  page: string;
  noteId: string;
  base?: SaveBase;
  // When the values were last typed.
  typedAt?: number;
}

export interface UnsentDeps {
  storage(): Storage | null;
  locks(): LockManager | null;
  // Saves a copy a page left behind and answers the conflict copies it
  // made; a copy whose save fails is tried again at the next start.
  save(copy: UnsentCopy): Promise<SyncConflict[] | void>;
  // Told after the copies of a page that is gone were saved, with the
  // conflict copies made of them.
  recovered(made: SyncConflict[]): void;
  // The time a change is typed at; Date.now when not given.
  now?(): number;
}

const FIELDS = ['title', 'content'] as const;

export function newPageId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return 'id-' + Math.random().toString(36).slice(2) + Date.now().toString(36);
}

function readCopy(text: string | null): UnsentCopy | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Partial<UnsentCopy> | null;
    if (!v || typeof v.page !== 'string' || typeof v.noteId !== 'string') return null;
    const copy: UnsentCopy = { page: v.page, noteId: v.noteId };
    for (const f of FIELDS) if (typeof v[f] === 'string') copy[f] = v[f];
    if (v.base && typeof v.base === 'object') {
      copy.base = {};
      for (const f of FIELDS) if (typeof v.base[f] === 'string') copy.base[f] = v.base[f];
    }
    if (typeof v.typedAt === 'number' && Number.isFinite(v.typedAt)) copy.typedAt = v.typedAt;
    return copy;
  } catch {
    return null;
  }
}

export class UnsentCopies {
  // Per note: the values of this page not known to be stored yet, their
  // base and when they were last typed.
  private kept = new Map<string, { values: UnsentValues; base?: SaveBase; typedAt: number }>();
  // Pages whose copies are being saved or wait for the page to go.
  private watched = new Set<string>();
  // Notes found gone: their copies stay whatever the answers to saves.
  private stranded = new Set<string>();

  constructor(
    private readonly deps: UnsentDeps,
    readonly page: string = newPageId(),
  ) {}

  private key(noteId: string, page = this.page): string {
    return UNSENT_PREFIX + page + '.' + noteId;
  }

  // Holds this page's lock for as long as the page lives.
  hold(): void {
    const locks = this.deps.locks();
    if (!locks) return;
    locks.request(PAGE_LOCK_PREFIX + this.page, () => new Promise<never>(() => undefined)).catch(() => undefined);
  }

  // Records the values waiting for the note (over those sent but not
  // answered yet) and what the store held when they were typed over.
  keep(noteId: string, values: UnsentValues, base: SaveBase | undefined): void {
    this.put(noteId, values, base, this.deps.now?.() ?? Date.now());
  }

  private put(noteId: string, values: UnsentValues, base: SaveBase | undefined, typedAt: number): void {
    const prev = this.kept.get(noteId);
    this.kept.set(noteId, { values: { ...prev?.values, ...values }, base, typedAt });
    this.write(noteId);
  }

  // Keeps the newest values of a note found gone, with the base they were
  // typed over: the copy is saved at the next start (see saveCopy).
  strand(noteId: string, values: UnsentValues): void {
    this.stranded.add(noteId);
    this.put(noteId, values, this.kept.get(noteId)?.base, this.deps.now?.() ?? Date.now());
  }

  // After a save of a note found gone whose answer did not come: when the
  // store kept the text as a note all the same (`find` answers it), the copy
  // goes and that note is answered; otherwise the copy waits for the next
  // start.
  async settleStranded(noteId: string, find: (copy: UnsentCopy) => Promise<SyncConflict[]>): Promise<SyncConflict[]> {
    const entry = this.kept.get(noteId);
    if (!entry || !this.stranded.has(noteId)) return [];
    const made = await find({ page: this.page, noteId, ...entry.values, base: entry.base, typedAt: entry.typedAt });
    // Typed on meanwhile: that text is not in the note found.
    if (made.length > 0 && this.kept.get(noteId) === entry) this.drop(noteId);
    return this.kept.has(noteId) ? [] : made;
  }

  // Forgets the copy of a note deleted on purpose.
  drop(noteId: string): void {
    this.stranded.delete(noteId);
    this.kept.delete(noteId);
    try {
      this.deps.storage()?.removeItem(this.key(noteId));
    } catch {
      // Unavailable storage holds nothing.
    }
  }

  // After an answer to a save of the note: nothing left to send drops the
  // copy; otherwise it goes on from the values the store now holds.
  settle(noteId: string, busy: boolean, values: UnsentValues, base: SaveBase | undefined): void {
    if (this.stranded.has(noteId)) return;
    if (!busy) {
      this.drop(noteId);
      return;
    }
    const prev = this.kept.get(noteId);
    if (!prev) return;
    // Nothing new was typed: the values keep their time.
    this.put(noteId, values, base, prev.typedAt);
  }

  private write(noteId: string): void {
    const entry = this.kept.get(noteId);
    if (!entry) return;
    const copy: UnsentCopy = { page: this.page, noteId, ...entry.values, base: entry.base, typedAt: entry.typedAt };
    try {
      this.deps.storage()?.setItem(this.key(noteId), JSON.stringify(copy));
    } catch {
      // Storage full or unavailable: the save itself is all there is.
    }
  }

  // The copies other pages left, by page.
  private others(): Map<string, { key: string; copy: UnsentCopy }[]> {
    const byPage = new Map<string, { key: string; copy: UnsentCopy }[]>();
    const storage = this.deps.storage();
    if (!storage) return byPage;
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null && key.startsWith(UNSENT_PREFIX)) keys.push(key);
    }
    for (const key of keys) {
      const copy = readCopy(storage.getItem(key));
      if (!copy) {
        storage.removeItem(key);
        continue;
      }
      if (copy.page === this.page) continue;
      const list = byPage.get(copy.page) ?? [];
      list.push({ key, copy });
      byPage.set(copy.page, list);
    }
    return byPage;
  }

  // Saves the copies of the pages that are gone; resolves once those are
  // answered. The copies of pages that still live are saved in the
  // background when they go.
  async recover(): Promise<void> {
    const now: Promise<void>[] = [];
    for (const page of this.others().keys()) {
      if (this.watched.has(page)) continue;
      this.watched.add(page);
      now.push(this.watch(page));
    }
    await Promise.all(now);
  }

  // Another page wrote a copy: its copies are saved once it is gone.
  noticed(key: string | null, value: string | null): void {
    if (key === null) return void this.recover();
    if (!key.startsWith(UNSENT_PREFIX) || value === null) return;
    // The key names the page: the copy itself is read when it is saved.
    const page = key.slice(UNSENT_PREFIX.length).split('.')[0];
    if (!page || page === this.page || this.watched.has(page)) return;
    this.watched.add(page);
    void this.watch(page);
  }

  // Resolves once the page is known to live (its copies then wait for it
  // to go) or its copies were saved.
  private watch(page: string): Promise<void> {
    const locks = this.deps.locks();
    // Without locks no page can tell whether another lives: copies are
    // saved at the start only, when the page that made them is gone or
    // will not be asked again.
    if (!locks) return this.saveAll(page);
    const name = PAGE_LOCK_PREFIX + page;
    return locks
      .request(name, { ifAvailable: true }, async (lock) => {
        if (lock) return this.saveAll(page);
        void locks
          .request(name, () => this.saveAll(page))
          .catch((err) => console.error('Speichern', err));
      })
      .then(
        () => undefined,
        (err) => console.error('Speichern', err),
      );
  }

  private async saveAll(page: string): Promise<void> {
    const list = this.others().get(page) ?? [];
    let saved = false;
    const made: SyncConflict[] = [];
    try {
      for (const { key, copy } of list) {
        try {
          made.push(...((await this.deps.save(copy)) ?? []));
        } catch (err) {
          console.error('Speichern', err);
          continue;
        }
        this.deps.storage()?.removeItem(key);
        saved = true;
      }
    } finally {
      this.watched.delete(page);
    }
    if (saved) this.deps.recovered(made);
  }
}

// Saves a copy over the values it started from, dated when it was typed.
// A change whose note moved on is refused: the companion keeps its text as a
// version, the program as a conflict copy beside the note. On the program a
// copy found moved on here becomes that conflict copy at once, titled with
// the time it was typed. Answers the conflict copies of notes found gone.
export async function saveCopy(api: AppApi, copy: UnsentCopy): Promise<SyncConflict[]> {
  const note = await api.getNote(copy.noteId);
  if (!note) return saveGone(api, copy);
  const patch: UnsentValues = {};
  const base: SaveBase = {};
  let moved = false;
  for (const field of FIELDS) {
    const value = copy[field];
    if (value === undefined || value === note[field]) continue;
    patch[field] = value;
    const from = copy.base?.[field];
    if (from === undefined) continue;
    base[field] = from;
    if (from !== note[field]) moved = true;
  }
  if (Object.keys(patch).length === 0) return [];
  if (moved && api.kind !== 'web') {
    const title = conflictTitle(copy.title ?? note.title, copy.typedAt ?? Date.now());
    const content = copy.content ?? note.content;
    // Made already by a start whose answer did not come.
    const kept = await madeOf(api, copy, title, content);
    if (kept) return [{ id: kept.id, title: kept.title, noteTitle: note.title }];
    try {
      const made = await api.createNote({ notebookId: note.notebookId, title, content, tagIds: note.tagIds });
      return [{ id: made.id, title: made.title, noteTitle: note.title }];
    } catch (err) {
      const made = await madeOf(api, copy, title, content);
      if (!made) throw err;
      return [{ id: made.id, title: made.title, noteTitle: note.title }];
    }
  }
  try {
    await api.updateNote(copy.noteId, patch, base, copy.typedAt);
  } catch (err) {
    if (!isSaveConflict(err)) throw err;
    // On the program the refused text is kept as a conflict copy: named.
    if (err instanceof SaveConflict) return err.copies;
  }
  return [];
}

// The conflict copies of `title` (a copy's title, or the title it is made
// from) the store holds with `content`, made since the text was typed: a
// save or create whose answer did not come may have made one. The newest.
async function madeOf(api: AppApi, copy: UnsentCopy, title: string, content: string): Promise<Note | null> {
  // The title without any copy's time, as conflictTitle makes it.
  const stem = conflictTitle(title, 0).replace(CONFLICT_SUFFIX, '');
  const since = copy.typedAt ?? 0;
  const contents = new Set([content, sanitizeNoteHtml(content)]);
  const listed = await api.listNotes({ sort: 'createdDesc', pinnedFirst: false, limit: MADE_LOOKUP });
  for (const n of listed) {
    if (n.createdAt < since) break;
    const m = CONFLICT_SUFFIX.exec(n.title);
    if (!m || n.title.slice(0, m.index) !== stem) continue;
    const full = await api.getNote(n.id);
    if (full && contents.has(full.content)) return full;
  }
  return null;
}

// How many of the newest notes are looked through for a copy made already.
const MADE_LOOKUP = 50;

// The note the store already made of the copy of a note found gone, named as
// its conflict copy; none when there is none.
export async function keptCopyOf(api: AppApi, copy: UnsentCopy): Promise<SyncConflict[]> {
  const title = shownTitleOf(copy);
  const made = await madeOf(api, copy, title, copy.content ?? '');
  return made ? [{ id: made.id, title: made.title, noteTitle: title }] : [];
}

// The title a copy's note was shown with: the typed one, else the stored
// one it started from.
function shownTitleOf(copy: UnsentCopy): string {
  return copy.title ?? copy.base?.title ?? '';
}

// The copy of a note that is gone goes with its base, so that the store keeps
// it as a new note and names it as a conflict copy. A store that refuses it
// while the note is still gone keeps nothing: the copy becomes a note here.
async function saveGone(api: AppApi, copy: UnsentCopy): Promise<SyncConflict[]> {
  const patch: UnsentValues = {};
  for (const field of FIELDS) if (copy[field] !== undefined) patch[field] = copy[field];
  if (Object.keys(patch).length === 0) return [];
  // Kept already by a save whose answer did not come (this page's before it
  // went, or an earlier start's).
  const kept = await keptCopyOf(api, copy);
  if (kept.length > 0) return kept;
  const title = shownTitleOf(copy);
  try {
    await api.updateNote(copy.noteId, patch, { ...copy.base, shown: { title } }, copy.typedAt);
    return [];
  } catch (err) {
    if (err instanceof SaveConflict) return err.copies;
    const made = await keptCopyOf(api, copy);
    if (made.length > 0) return made;
    if (await api.getNote(copy.noteId)) throw err;
  }
  const made = await api
    .createNote({ title: conflictTitle(title, copy.typedAt ?? Date.now()), content: copy.content ?? '' })
    .catch(async (err: unknown) => {
      const found = await madeOf(api, copy, conflictTitle(title, 0), copy.content ?? '');
      if (!found) throw err;
      return found;
    });
  return [{ id: made.id, title: made.title, noteTitle: title }];
}
