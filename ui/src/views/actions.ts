// The action wrapper of the list and the sidebar, and the note actions menu.
import { createElement } from 'react';
import { BookOpen, Copy, Star, Tag, Trash2, Undo2, Upload } from 'lucide-react';
import { getApi } from '../api/select';
import type { ExportFormat, NoteSummary } from '../api/types';
import { flushPending } from '../editor/pending';
import { showConfirm, showPrompt } from '../frame/dialogs';
import type { MenuItem } from '../frame/menu';
import { showError, showToast } from '../frame/toasts';
import type { Library } from '../state/hooks';
import { bumpVersion, useAppStore } from '../state/store';
import { noteCount } from './format';

// Runs an action; on success reloads through the version and shows the
// success text, on failure shows the error and reloads nothing.
export async function runAction(action: () => Promise<unknown>, success?: string | null): Promise<boolean> {
  try {
    await action();
  } catch (err) {
    showError(err);
    return false;
  }
  bumpVersion();
  if (success) showToast(success, 'success');
  return true;
}

// A note sent to the trash, and whether it was pinned: the trash takes the pin.
export interface Trashed {
  id: string;
  pinned: boolean;
}

// Says that notes went to the trash; "Rückgängig" brings them back,
// pinned ones with their pin.
export function showTrashed(done: readonly Trashed[]): void {
  const text = done.length === 1 ? 'Notiz im Papierkorb' : `${noteCount(done.length)} im Papierkorb`;
  showToast(text, 'info', {
    label: 'Rückgängig',
    run: () => {
      void (async () => {
        const api = getApi();
        try {
          for (const n of done) {
            await api.restoreNote(n.id);
            if (n.pinned) await api.updateNote(n.id, { pinned: true });
          }
        } catch (err) {
          showError(err);
        }
        bumpVersion();
      })();
    },
  });
}

// One command per note, in order, stopping at the first failure.
export async function forEachNote(ids: readonly string[], run: (id: string) => Promise<unknown>): Promise<void> {
  for (const id of ids) await run(id);
}

const icon = (Icon: typeof Star) => createElement(Icon, { size: 15 });

export const MOVE_TARGETS_MAX = 15;

// Exports outside the wrapper: a count above 0 is reported, a cancelled
// dialog shows nothing, nothing reloads.
export async function exportNotes(ids: string[], format: ExportFormat, text: (count: number) => string): Promise<void> {
  // The copy includes what was typed in the editor a moment ago.
  await flushPending();
  try {
    const count = await getApi().exportInteractive(ids, format);
    if (count !== null && count !== undefined && count > 0) showToast(text(count), 'success');
  } catch (err) {
    showError(err);
  }
}

export interface NoteActionContext {
  ids: string[];
  lib: Library;
  trashView: boolean;
  // The notes of the current list.
  notes: readonly NoteSummary[];
}

export function noteActions({ ids, lib, trashView, notes }: NoteActionContext): MenuItem[] {
  const api = getApi();
  const n = ids.length;
  const store = () => useAppStore.getState();

  if (trashView) {
    return [
      {
        label: n > 1 ? `${noteCount(n)} wiederherstellen` : 'Wiederherstellen',
        icon: icon(Undo2),
        onClick: () => void runAction(() => forEachNote(ids, (id) => api.restoreNote(id)), 'Wiederhergestellt'),
      },
      {
        label: 'Endgültig löschen',
        icon: icon(Trash2),
        danger: true,
        onClick: async () => {
          const yes = await showConfirm('Endgültig löschen?', `${noteCount(n)} ${n === 1 ? 'wird' : 'werden'} unwiderruflich gelöscht.`, {
            ok: 'Löschen',
            danger: true,
          });
          if (!yes) return;
          await runAction(async () => {
            await forEachNote(ids, (id) => api.deleteNoteForever(id));
            store().select(null);
          });
        },
      },
    ];
  }

  const items: MenuItem[] = [];
  if (n === 1) {
    items.push({
      label: 'Duplizieren',
      icon: icon(Copy),
      onClick: () =>
        void runAction(async () => {
          await flushPending();
          const copy = await api.duplicateNote(ids[0]);
          store().select(copy.id);
        }, 'Notiz dupliziert'),
    });
  }
  items.push({
    label: 'Anheften / Lösen',
    icon: icon(Star),
    onClick: () => {
      const wanted = new Set(ids);
      const pin = notes.some((note) => wanted.has(note.id) && !note.pinned);
      void runAction(() => forEachNote(ids, (id) => api.updateNote(id, { pinned: pin })));
    },
  });
  items.push({
    label: 'Tag hinzufügen…',
    icon: icon(Tag),
    onClick: async () => {
      const name = await showPrompt('Tag hinzufügen', { label: `zu ${noteCount(n)}`, ok: 'Hinzufügen' });
      if (name === null) return;
      await runAction(() => forEachNote(ids, (id) => api.addTagToNote(id, name)), 'Tag hinzugefügt');
    },
  });
  items.push({ separator: true });
  for (const nb of lib.notebooks.slice(0, MOVE_TARGETS_MAX)) {
    items.push({
      label: `Verschieben nach „${nb.name}“`,
      icon: icon(BookOpen),
      onClick: () => void runAction(() => forEachNote(ids, (id) => api.updateNote(id, { notebookId: nb.id })), 'Verschoben'),
    });
  }
  items.push({ separator: true });
  const exported = (count: number) => `${noteCount(count)} exportiert`;
  items.push(
    { label: 'Exportieren als ENEX', icon: icon(Upload), onClick: () => void exportNotes(ids, 'enex', exported) },
    { label: 'Exportieren als Markdown', icon: icon(Upload), onClick: () => void exportNotes(ids, 'markdown', exported) },
    { label: 'Exportieren als HTML', icon: icon(Upload), onClick: () => void exportNotes(ids, 'html', exported) },
  );
  items.push({ separator: true });
  items.push({
    label: 'In den Papierkorb',
    icon: icon(Trash2),
    danger: true,
    onClick: async () => {
      const pinned = new Set(notes.filter((note) => note.pinned).map((note) => note.id));
      const trashed = await runAction(async () => {
        await forEachNote(ids, (id) => api.trashNote(id));
        const open = store().selectedId;
        if (open !== null && ids.includes(open)) store().select(null);
      });
      if (trashed) showTrashed(ids.map((id) => ({ id, pinned: pinned.has(id) })));
    },
  });
  return items;
}
