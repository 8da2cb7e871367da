// The page's one set of unsent note changes, and the flush that the window
// shell and the page's own triggers use. Views that keep unsent text of
// their own (the scratch pad) join that flush.
import { getApi } from '../api/select';
import { isSaveConflict, type Note } from '../api/types';
import { showError } from '../frame/toasts';
import { bumpVersion } from '../state/store';
import { NoteSaver } from './saver';

type SavedListener = (note: Note) => void;

const listeners = new Set<SavedListener>();

export const noteSaver = new NoteSaver({
  send: (id, patch, base) => (base ? getApi().updateNote(id, patch, base) : getApi().updateNote(id, patch)),
  saved: (note) => {
    for (const listener of listeners) listener(note);
    bumpVersion();
  },
  failed: (err) => showError(err),
  exists: async (id) => (await getApi().getNote(id)) !== null,
  // The views reload and let go of the note.
  lost: () => bumpVersion(),
  // The views reload and show the note as it is stored.
  isConflict: isSaveConflict,
  conflicted: () => bumpVersion(),
});

// Called with the answer of every successful save.
export function onNoteSaved(listener: SavedListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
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
}
