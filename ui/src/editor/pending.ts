// The page's one set of unsent note changes, and the flush that the window
// shell and the page's own triggers use.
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

// Sends all pending changes at once; resolves when they are answered.
export function flushPending(): Promise<void> {
  return noteSaver.flush();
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
