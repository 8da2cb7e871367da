// The commands of the header, its menu and the trash banner on the open
// note, each after the pending changes are sent.
import type { RefObject } from 'react';
import type { Editor } from '@tiptap/core';
import { getApi } from '../api/select';
import type { Note } from '../api/types';
import { showConfirm, showPrompt } from '../frame/dialogs';
import { showError, showToast } from '../frame/toasts';
import { toStoredHtml } from '../note/noteHtml';
import { bumpVersion, useAppStore } from '../state/store';
import { showTrashed } from '../views/actions';
import { actionMenu, type HeaderActions } from './PaneParts';
import { noteSaver } from './pending';
import type { PaneDialogs } from './usePaneDialogs';
import { act, soon, type ChangeFields } from './useNoteSaving';

const store = () => useAppStore.getState();

export function paneCommands(
  noteRef: RefObject<Note | null>,
  editor: Editor,
  dialogs: PaneDialogs,
  changeFields: ChangeFields,
  focusMode: boolean,
) {
  const menu = (note: Note) => () =>
    actionMenu({
      duplicate: act(async () => {
        const copy = await getApi().duplicateNote(note.id);
        store().select(copy.id);
        bumpVersion();
        showToast('Notiz dupliziert', 'success');
      }),
      history: act(async () => dialogs.open('history')),
      saveTemplate: act(async () => {
        const name = await showPrompt('Als Vorlage speichern', {
          label: 'Name der Vorlage',
          value: noteRef.current?.title ?? '',
          ok: 'Speichern',
        });
        if (name === null || name.trim() === '') return;
        await getApi().createTemplate(name, toStoredHtml(editor.getHTML()));
        bumpVersion();
        showToast('Vorlage gespeichert', 'success');
      }),
      exportAs: (format) =>
        act(async () => {
          const count = await getApi().exportInteractive([note.id], format);
          if (count !== null && count > 0) showToast('Exportiert', 'success');
        })(),
      print: act(async () => window.print()),
      info: act(async () => dialogs.open('info')),
      trash: act(async () => {
        await getApi().trashNote(note.id);
        store().select(null);
        bumpVersion();
        showTrashed([{ id: note.id, pinned: note.pinned }]);
      }),
    });

  const header = (note: Note): HeaderActions => ({
    back: soon(() => store().setMobileEditor(false)),
    moveTo: (notebookId) => void changeFields({ notebookId }, 'Notiz verschoben'),
    reminder: soon(() => dialogs.open('reminder')),
    togglePin: () => void changeFields({ pinned: !note.pinned }, note.pinned ? 'Gelöst' : 'Angeheftet'),
    share: act(async () => dialogs.open('share')),
    toggleFocus: soon(() => store().setFocusMode(!focusMode)),
    menu: menu(note),
  });

  const restore = (note: Note) =>
    act(async () => {
      await getApi().restoreNote(note.id);
      bumpVersion();
      showToast('Wiederhergestellt', 'success');
    });

  const deleteForever = (note: Note) => () =>
    void (async () => {
      const yes = await showConfirm(
        'Endgültig löschen?',
        'Die Notiz und ihre Anhänge werden unwiderruflich gelöscht.',
        { ok: 'Löschen', danger: true },
      );
      if (!yes) return;
      // Unsent changes of a note deleted for good are not sent.
      noteSaver.discard(note.id);
      try {
        await getApi().deleteNoteForever(note.id);
        store().select(null);
        bumpVersion();
      } catch (err) {
        showError(err);
      }
    })();

  return { header, restore, deleteForever };
}
