// The page's one set of unsent note changes, and the flush that the window
// shell and the page's own triggers use. Views that keep unsent text of
// their own (the scratch pad) join that flush.
import { getApi } from '../api/select';
import { isSaveConflict, SaveConflict, type Note, type NotePatch, type SaveBase, type SyncConflict } from '../api/types';
import { showOwnTextCopies } from '../frame/sync';
import { isToastShown, showError, showToast } from '../frame/toasts';
import { bumpVersion } from '../state/store';
import { NoteSaver } from './saver';
import { keptCopyOf, saveCopy, UnsentCopies } from './unsent';

type SavedListener = (note: Note) => void;
type MovedListener = (noteId: string, copy: Note) => void;

const listeners = new Set<SavedListener>();
const movedListeners = new Set<MovedListener>();

// Conflict copies of refused saves not announced yet: a save refused while
// more text waits is followed by that text's save before the notice.
const refusedCopies: SyncConflict[] = [];

// The copies of each note's refused saves since its last save that went
// through, and their notice: typing on after a refusal updates that notice,
// while it is shown, rather than adding another.
const stretches = new Map<string, { copies: SyncConflict[]; notice: number | null }>();

// Said when a save finds its note gone and the store did not keep the text.
export const GONE_NOTE_TEXT =
  'Die Notiz gibt es nicht mehr (an anderer Stelle gelöscht oder nicht mehr geteilt). ' +
  'Dein Text ist auf diesem Gerät gesichert und wird beim nächsten Start als eigene Notiz gespeichert.';

export const noteSaver = new NoteSaver({
  send: (id, patch, base) => (base ? getApi().updateNote(id, patch, base) : getApi().updateNote(id, patch)),
  saved: (note) => {
    stretches.delete(note.id);
    for (const listener of listeners) listener(note);
    bumpVersion();
  },
  // A refused save whose text the program kept as a conflict copy is
  // announced as a sync round's copies are, once with every copy made
  // since the last notice.
  failed: (err, id) => showSaveFailure(err, id),
  exists: async (id) => (await getApi().getNote(id)) !== null,
  // The views reload and let go of the note; its text stays in the page's
  // storage until the next start saves it, unless the store kept it as a
  // note all the same (the answer did not come): that note is named.
  lost: (id) => {
    void unsent
      .settleStranded(id, (copy) => keptCopyOf(getApi(), copy))
      .catch(() => [])
      .then((made) => {
        if (made.length > 0) showOwnTextCopies(made);
        else showToast(GONE_NOTE_TEXT, 'error');
        bumpVersion();
      });
  },
  kept: (id, values) => unsent.strand(id, values),
  discarded: (id) => unsent.drop(id),
  // The views reload and show the note as it is stored.
  isConflict: (err) => {
    if (!(err instanceof SaveConflict)) return isSaveConflict(err);
    refusedCopies.push(...takeCopies(err));
    return true;
  },
  conflicted: () => bumpVersion(),
  // The newest copy a refusal names keeps the text; what is typed on goes there.
  copyOf: (err) => (err instanceof SaveConflict ? err.copies.at(-1)?.id : undefined),
  keepsGoneText: () => getApi().kind !== 'web',
  read: (id) => getApi().getNote(id),
  moved: (id, copy) => {
    for (const listener of movedListeners) listener(id, copy);
  },
  // A copy of what waits survives the page; it goes once the store holds it.
  changed: (id) => unsent.keep(id, noteSaver.peek(id), noteSaver.base(id)),
  answered: (id) => unsent.settle(id, noteSaver.busy(id), noteSaver.peek(id), noteSaver.base(id)),
});

// Shows why a save of the note failed; a refused save whose text the
// program kept as a conflict copy names that copy, once with every copy
// made since the last notice, in the notice of the same stretch of typing
// while that is shown.
export function showSaveFailure(err: unknown, noteId?: string): void {
  if (err instanceof SaveConflict) refusedCopies.push(...takeCopies(err));
  // A copy a sync round made is named by that round.
  if (err instanceof SaveConflict && refusedCopies.length === 0 && err.copies.some((c) => c.byRound)) return;
  if (!(err instanceof SaveConflict) || refusedCopies.length === 0) {
    showError(err);
    return;
  }
  const made = refusedCopies.splice(0);
  if (noteId === undefined) {
    showOwnTextCopies(made);
    return;
  }
  const stretch = stretches.get(noteId);
  const going = stretch !== undefined && stretch.notice !== null && isToastShown(stretch.notice);
  const copies = [...(going ? stretch.copies : []), ...made];
  stretches.set(noteId, { copies, notice: showOwnTextCopies(copies, going ? stretch.notice! : undefined) });
}

// The copies a refusal names, taken once; those a sync round made are
// named by the round.
const taken = new WeakSet<SaveConflict>();
function takeCopies(err: SaveConflict): SyncConflict[] {
  if (taken.has(err)) return [];
  taken.add(err);
  return err.copies.filter((c) => !c.byRound);
}

// The base of the title and content a patch of the open note changes: what
// the store held when the editor read them.
export function baseOf(id: string, patch: NotePatch): SaveBase | undefined {
  const known = noteSaver.base(id);
  if (!known) return undefined;
  const base: SaveBase = {};
  if (typeof patch.title === 'string' && known.title !== undefined) base.title = known.title;
  if (typeof patch.content === 'string' && known.content !== undefined) base.content = known.content;
  return Object.keys(base).length > 0 ? base : undefined;
}

function pageStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export const unsent = new UnsentCopies({
  storage: pageStorage,
  locks: () => (typeof navigator !== 'undefined' && navigator.locks) || null,
  save: (copy) => saveCopy(getApi(), copy),
  recovered: (made) => {
    bumpVersion();
    showOwnTextCopies(made);
  },
});

// At the start: saves what pages that are gone (this one before a reload
// among them) left unsent; resolves once those are answered. Never rejects.
export async function recoverUnsent(): Promise<void> {
  try {
    await unsent.recover();
  } catch (err) {
    console.error('Speichern', err);
  }
}

// Called with the answer of every successful save.
export function onNoteSaved(listener: SavedListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Called when the changes of a note go into its conflict copy from now on.
export function onNoteMoved(listener: MovedListener): () => void {
  movedListeners.add(listener);
  return () => movedListeners.delete(listener);
}

type Flush = () => Promise<void>;

const flushes = new Set<Flush>();

// Adds a flush of a view's own unsent text to flushPending; answers the
// function that takes it out again.
export function joinFlush(flush: Flush): () => void {
  flushes.add(flush);
  return () => flushes.delete(flush);
}

// Sends all pending changes at once; resolves when they are answered.
export async function flushPending(): Promise<void> {
  const own = [...flushes].map((flush) => Promise.resolve().then(flush).catch((err) => console.error('Speichern', err)));
  await Promise.all([noteSaver.flush(), ...own]);
}

declare global {
  interface Window {
    // Called by the window shell before it quits: sends every pending note
    // change and resolves once the program has answered. Never rejects.
    __pelvarixFlush?: () => Promise<void>;
  }
}

if (typeof window !== 'undefined') {
  window.__pelvarixFlush = () => flushPending();
  window.addEventListener('beforeunload', () => void flushPending());
  document.addEventListener('visibilitychange', () => void flushPending());
  window.addEventListener('storage', (event) => {
    if (event.storageArea === pageStorage()) unsent.noticed(event.key, event.newValue);
  });
  unsent.hold();
}
