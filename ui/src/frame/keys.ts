// The window-wide keyboard commands.
import { getApi } from '../api/select';
import { queryKey, shownNoteList } from '../state/hooks';
import { buildNoteQuery } from '../state/query';
import { bumpVersion, useAppStore } from '../state/store';
import { showTrashed, type Trashed } from '../views/actions';
import { isDialogOpen } from './Modal';

export interface KeyDeps {
  newNote: () => void;
}

function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  return target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]') !== null;
}

function inEditorText(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  return target.closest('.ProseMirror, [contenteditable=""], [contenteditable="true"]') !== null;
}

export function focusSearchSoon(): void {
  setTimeout(() => document.getElementById('global-search')?.focus(), 0);
}

// Steps through the notes the list shows; asks for the list only when the
// pane shows none for the current view, search and sort.
async function moveSelection(step: 1 | -1): Promise<void> {
  const { view, search, sort, selectedId, select } = useAppStore.getState();
  const listed = shownNoteList();
  let notes = listed !== null && listed.query === queryKey(view, search, sort) ? listed.notes : null;
  if (notes !== null && !listed?.complete) {
    // Only the first rows are there: enough unless the step leaves them.
    const at = notes.findIndex((n) => n.id === selectedId);
    if (at < 0 || at + step >= notes.length) notes = null;
  }
  notes ??= await getApi().listNotes(buildNoteQuery(view, search, sort));
  if (notes.length === 0) return;
  const at = notes.findIndex((n) => n.id === selectedId);
  if (at < 0) {
    select(notes[0].id);
    return;
  }
  const next = Math.min(Math.max(at + step, 0), notes.length - 1);
  select(notes[next].id);
}

// Trashes one note after the other; pinned notes come back with their pin.
export async function trashSelection(ids: string[]): Promise<void> {
  const api = getApi();
  const done: Trashed[] = [];
  try {
    for (const id of ids) {
      const note = await api.getNote(id);
      await api.trashNote(id);
      done.push({ id, pinned: note?.pinned === true });
    }
  } catch (err) {
    console.error('Löschen', err);
  }
  if (done.length === 0) return;
  useAppStore.getState().select(null);
  bumpVersion();
  showTrashed(done);
}

export function createKeyHandler(deps: KeyDeps): (e: KeyboardEvent) => void {
  return (e) => {
    // A dialog or the PDF viewer has the keys to itself.
    if (isDialogOpen()) return;
    const ctrl = e.ctrlKey || e.metaKey;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    const state = useAppStore.getState();

    if (ctrl && !e.shiftKey && key === 'n') {
      e.preventDefault();
      deps.newNote();
      return;
    }
    if (ctrl && !e.shiftKey && key === 'k' && !inEditorText(e.target)) {
      e.preventDefault();
      if (state.sidebarCollapsed) state.toggleSidebar();
      focusSearchSoon();
      return;
    }
    if (ctrl && e.shiftKey && key === 'f') {
      e.preventDefault();
      state.setFocusMode(!state.focusMode);
      return;
    }
    if (key === 'Escape' && state.focusMode) {
      state.setFocusMode(false);
      return;
    }
    if ((key === 'ArrowDown' || key === 'ArrowUp') && !isTextField(e.target)) {
      e.preventDefault();
      moveSelection(key === 'ArrowDown' ? 1 : -1).catch(() => undefined);
      return;
    }
    if (key === 'Delete' && !isTextField(e.target) && state.view.kind !== 'trash') {
      const ids = state.selectedIds.length > 0 ? state.selectedIds : state.selectedId ? [state.selectedId] : [];
      if (ids.length > 0) void trashSelection([...ids]);
    }
  };
}
