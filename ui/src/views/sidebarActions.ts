// Flows and context menus of the sidebar's stacks, notebooks, tags and
// saved searches, and the drops of notes on its entries.
import { createElement } from 'react';
import { Layers, Plus, Trash2, Upload } from 'lucide-react';
import { getApi } from '../api/select';
import type { Notebook, SavedSearch, Stack, Tag } from '../api/types';
import { showConfirm, showPrompt } from '../frame/dialogs';
import type { MenuItem } from '../frame/menu';
import { showError, showToast } from '../frame/toasts';
import type { Library } from '../state/hooks';
import { useAppStore } from '../state/store';
import { forEachNote, runAction } from './actions';
import { flushPending } from '../editor/pending';
import { noteCount } from './format';
import { notebookSpaceEntries } from '../spaces/spaceActions';

export const TAG_MOVE_TARGETS_MAX = 12;

const icon = (Icon: typeof Plus) => createElement(Icon, { size: 15 });

export async function newNotebookFlow(stackId: string | null, spaceId: string | null): Promise<void> {
  const name = await showPrompt('Neues Notizbuch', { label: 'Name', placeholder: 'z. B. Projekte', ok: 'Anlegen' });
  if (name === null) return;
  const api = getApi();
  await runAction(async () => {
    const nb = await api.createNotebook(name, stackId, spaceId);
    useAppStore.getState().setView({ kind: 'notebook', id: nb.id });
    if (spaceId !== null) await api.syncNow().catch(() => undefined);
  });
}

export async function newStackFlow(notebookId: string | null): Promise<void> {
  const name = await showPrompt('Neuer Stapel', { label: 'Name', placeholder: 'z. B. Arbeit', ok: 'Anlegen' });
  if (name === null) return;
  const api = getApi();
  await runAction(async () => {
    const stack = await api.createStack(name);
    if (notebookId !== null) await api.moveNotebookToStack(notebookId, stack.id);
  });
}

export async function newTagFlow(): Promise<void> {
  const name = await showPrompt('Neuer Tag', { label: 'Name', ok: 'Anlegen' });
  if (name === null) return;
  await runAction(() => getApi().createTag(name));
}

export function stackMenu(stack: Stack): MenuItem[] {
  const api = getApi();
  return [
    { label: 'Notizbuch in diesem Stapel anlegen', icon: icon(Plus), onClick: () => void newNotebookFlow(stack.id, null) },
    {
      label: 'Umbenennen',
      onClick: async () => {
        const name = await showPrompt('Stapel umbenennen', { value: stack.name, ok: 'Speichern' });
        if (name !== null) await runAction(() => api.renameStack(stack.id, name));
      },
    },
    {
      label: 'Stapel auflösen',
      danger: true,
      onClick: async () => {
        const yes = await showConfirm('Stapel auflösen?', `Die Notizbücher in „${stack.name}“ bleiben erhalten.`, {
          ok: 'Auflösen',
          danger: true,
        });
        if (yes) await runAction(() => api.deleteStack(stack.id));
      },
    },
  ];
}

// Every note of the notebook that is not in the trash, not only the first
// 5000: the limit comes from the count, and grows while the answer fills it.
export async function notebookNoteIds(notebookId: string, count: number): Promise<string[]> {
  let limit = Math.max(0, Math.floor(count)) + 1;
  for (;;) {
    const notes = await getApi().listNotes({ notebookId, limit });
    if (notes.length < limit) return notes.map((n) => n.id);
    limit *= 2;
  }
}

export async function exportNotebook(nb: Notebook, count: number): Promise<void> {
  // The export includes what was typed in the editor a moment ago.
  await flushPending();
  try {
    const ids = await notebookNoteIds(nb.id, count);
    const exported = await getApi().exportInteractive(ids, 'enex');
    if (exported !== null && exported !== undefined && exported > 0) showToast(`${noteCount(exported)} exportiert`, 'success');
  } catch (err) {
    showError(err);
  }
}

export interface NotebookMenuDeps {
  lib: Library;
  onNewNote: (templateId?: string) => void;
}

export function notebookMenu(nb: Notebook, { lib, onNewNote }: NotebookMenuDeps): MenuItem[] {
  const api = getApi();
  const count = lib.counts.perNotebook[nb.id] ?? 0;
  const items: MenuItem[] = [
    {
      label: 'Neue Notiz hier',
      icon: icon(Plus),
      onClick: () => {
        // The store changes at once, so the new note lands in this notebook.
        useAppStore.getState().setView({ kind: 'notebook', id: nb.id });
        onNewNote();
      },
    },
    {
      label: 'Umbenennen',
      onClick: async () => {
        const name = await showPrompt('Notizbuch umbenennen', { value: nb.name, ok: 'Speichern' });
        if (name !== null) await runAction(() => api.renameNotebook(nb.id, name));
      },
    },
    {
      label: 'Als Standard festlegen',
      checked: nb.isDefault,
      onClick: () => void runAction(() => api.setDefaultNotebook(nb.id), `„${nb.name}“ ist jetzt Standard`),
    },
    { separator: true },
  ];
  if (nb.spaceId === null) {
    items.push({ label: 'Neuer Stapel mit diesem Notizbuch', icon: icon(Layers), onClick: () => void newStackFlow(nb.id) });
    for (const stack of lib.stacks) {
      if (stack.id === nb.stackId) continue;
      items.push({
        label: `In Stapel „${stack.name}“`,
        onClick: () => void runAction(() => api.moveNotebookToStack(nb.id, stack.id)),
      });
    }
    if (nb.stackId !== null) {
      items.push({ label: 'Aus Stapel entfernen', onClick: () => void runAction(() => api.moveNotebookToStack(nb.id, null)) });
    }
  }
  const spaceEntries = notebookSpaceEntries(nb, useAppStore.getState().spaces);
  if (spaceEntries.length > 0) items.push({ separator: true }, ...spaceEntries);
  items.push(
    { separator: true },
    { label: 'Alle Notizen exportieren (ENEX)', icon: icon(Upload), onClick: () => void exportNotebook(nb, count) },
    { separator: true },
    {
      label: 'Löschen',
      icon: icon(Trash2),
      danger: true,
      onClick: async () => {
        const yes = await showConfirm(
          'Notizbuch löschen?',
          `„${nb.name}“ wird gelöscht. Die ${noteCount(count)} darin ${count === 1 ? 'landet' : 'landen'} im Papierkorb.`,
          { ok: 'Löschen', danger: true },
        );
        if (!yes) return;
        await runAction(async () => {
          await api.deleteNotebook(nb.id);
          useAppStore.getState().setView({ kind: 'all' });
        }, 'Notizbuch gelöscht');
      },
    },
  );
  return items;
}

export function tagMenu(tag: Tag, tags: readonly Tag[]): MenuItem[] {
  const api = getApi();
  const items: MenuItem[] = [
    {
      label: 'Umbenennen',
      onClick: async () => {
        const name = await showPrompt('Tag umbenennen', { value: tag.name, ok: 'Speichern' });
        if (name !== null) await runAction(() => api.renameTag(tag.id, name));
      },
    },
    {
      label: 'Unter-Tag anlegen',
      onClick: async () => {
        const name = await showPrompt('Neuer Unter-Tag', { label: `unter „${tag.name}“`, ok: 'Anlegen' });
        if (name === null) return;
        await runAction(async () => {
          const child = await api.createTag(name);
          await api.setTagParent(child.id, tag.id);
        });
      },
    },
  ];
  if (tag.parentId !== null) {
    items.push({ label: 'Auf oberste Ebene', onClick: () => void runAction(() => api.setTagParent(tag.id, null)) });
  }
  const targets = tags.filter((t) => t.id !== tag.id && t.id !== tag.parentId).slice(0, TAG_MOVE_TARGETS_MAX);
  for (const other of targets) {
    items.push({
      label: `Verschieben unter „${other.name}“`,
      onClick: () => void runAction(() => api.setTagParent(tag.id, other.id)),
    });
  }
  items.push(
    { separator: true },
    {
      label: 'Tag löschen',
      icon: icon(Trash2),
      danger: true,
      onClick: async () => {
        const yes = await showConfirm(
          'Tag löschen?',
          `„${tag.name}“ wird von allen Notizen entfernt. Die Notizen bleiben erhalten.`,
          { ok: 'Löschen', danger: true },
        );
        if (yes) await runAction(() => api.deleteTag(tag.id), 'Tag gelöscht');
      },
    },
  );
  return items;
}

export function savedSearchMenu(saved: SavedSearch): MenuItem[] {
  return [
    {
      label: 'Löschen',
      icon: icon(Trash2),
      danger: true,
      onClick: () => void runAction(() => getApi().deleteSavedSearch(saved.id)),
    },
  ];
}

export function dropOnNotebook(nb: Notebook, ids: string[]): Promise<boolean> {
  const api = getApi();
  return runAction(
    () => forEachNote(ids, (id) => api.updateNote(id, { notebookId: nb.id })),
    ids.length === 1 ? 'Notiz verschoben' : `${noteCount(ids.length)} verschoben`,
  );
}

export function dropOnTag(tag: Tag, ids: string[]): Promise<boolean> {
  const api = getApi();
  return runAction(() => forEachNote(ids, (id) => api.addTagToNote(id, tag.name)), `Tag „${tag.name}“ hinzugefügt`);
}

export function dropOnTrash(ids: string[]): Promise<boolean> {
  const api = getApi();
  return runAction(() => forEachNote(ids, (id) => api.trashNote(id)), 'In den Papierkorb verschoben');
}
