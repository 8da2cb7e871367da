// The dialog the pane shows over the open note, closed when another note
// opens, and what the reminder, task due date and share dialogs change.
import { useEffect, useRef, useState } from 'react';
import type { Editor } from '@tiptap/core';
import { getApi } from '../api/select';
import type { Note, NotePatch } from '../api/types';
import { bumpVersion } from '../state/store';
import { baseOf, flushPending } from './pending';
import type { NoteRecord } from './useShownNote';

export type PaneDialog = 'reminder' | 'history' | 'share' | 'noteLink' | 'sketch' | 'audio' | 'taskDue' | 'info';

export type PaneDialogs = ReturnType<typeof usePaneDialogs>;

export function usePaneDialogs(record: NoteRecord, editor: Editor) {
  const { noteRef, setNote } = record;
  const [dialog, setDialog] = useState<PaneDialog | null>(null);
  const taskDueAtOpen = useRef<string | null>(null);

  // Leaving the note drops the dialogs.
  const noteId = record.note?.id ?? null;
  useEffect(() => setDialog(null), [noteId]);

  const close = () => setDialog(null);

  const openTaskDue = () => {
    taskDueAtOpen.current = (editor.getAttributes('taskItem').due as string | null | undefined) ?? null;
    setDialog('taskDue');
  };

  const saveTaskDue = (due: string | null) => {
    setDialog(null);
    editor.chain().focus().updateAttributes('taskItem', { due }).run();
  };

  // The reminder dialog's changes; a failure rejects, so the dialog stays open.
  const saveReminder = async (patch: NotePatch) => {
    const id = noteRef.current?.id;
    if (!id) return;
    await flushPending();
    const base = baseOf(id, patch);
    const answer = await (base ? getApi().updateNote(id, patch, base) : getApi().updateNote(id, patch));
    if (noteRef.current?.id === answer.id) setNote(answer);
    bumpVersion();
  };

  const shareChanged = (changed: Note | null) => {
    if (changed && noteRef.current?.id === changed.id) setNote(changed);
    bumpVersion();
  };

  return {
    dialog,
    open: (d: PaneDialog) => setDialog(d),
    close,
    taskDueAtOpen: taskDueAtOpen.current,
    openTaskDue,
    saveTaskDue,
    saveReminder,
    shareChanged,
  };
}
