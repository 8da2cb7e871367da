// Sending the pane's edits: typed title and text go to the saver, a save's
// answer becomes the open note, and the pane's store actions run after the
// pending changes.
import { useEffect } from 'react';
import { getHTMLFromFragment, type Editor } from '@tiptap/core';
import { getApi } from '../api/select';
import { isSaveConflict, type NotePatch } from '../api/types';
import { showError, showToast } from '../frame/toasts';
import { toStoredHtml } from '../note/noteHtml';
import { bumpVersion } from '../state/store';
import { baseOf, flushPending, noteSaver, onNoteSaved, showSaveFailure } from './pending';
import type { NoteRecord, ShownContent, TitleField } from './useShownNote';

// The stored form of the editor's document as it is now.
function storedContent(editor: Editor): () => string {
  const doc = editor.state.doc;
  return () => toStoredHtml(getHTMLFromFragment(doc.content, doc.type.schema));
}

// Runs a store action after the pending changes; failures are shown.
export const act = (run: () => Promise<void>) => () =>
  void (async () => {
    await flushPending();
    try {
      await run();
    } catch (err) {
      showError(err);
    }
  })();

// Starts sending the pending changes and acts at once, for actions that
// only change what the page shows.
export const soon = (run: () => void) => () => {
  void flushPending();
  run();
};

export type ChangeFields = (patch: NotePatch, toast?: string) => Promise<void>;

export function useNoteSaving(record: NoteRecord, titleField: TitleField, content: ShownContent, editor: Editor) {
  const { noteRef, setNote } = record;
  const { editorNote } = content;

  // A save's answer becomes the open note while that note is open and shown.
  useEffect(
    () =>
      onNoteSaved((saved) => {
        if (noteRef.current?.id === saved.id && editorNote.current === saved.id) setNote(saved);
      }),
    [],
  );

  const contentChanged = () => {
    if (content.loading.current) return;
    const id = editorNote.current;
    if (!id) return;
    content.countShownWords();
    noteSaver.change(id, 'content', storedContent(editor));
  };

  const titleChanged = (value: string) => {
    titleField.setTitle(value);
    if (titleField.titleOwner.current) noteSaver.change(titleField.titleOwner.current, 'title', value);
  };

  // Sends the given fields after the pending changes; the answer becomes the open note.
  const changeFields: ChangeFields = async (patch, toast) => {
    const id = noteRef.current?.id;
    if (!id) return;
    await flushPending();
    try {
      const base = baseOf(id, patch);
      const answer = await (base ? getApi().updateNote(id, patch, base) : getApi().updateNote(id, patch));
      if (noteRef.current?.id === answer.id) setNote(answer);
      bumpVersion();
      if (toast) showToast(toast, 'success');
    } catch (err) {
      if (isSaveConflict(err)) bumpVersion();
      showSaveFailure(err, id);
    }
  };

  return { contentChanged, titleChanged, changeFields };
}
