// Keys in the pane: the task list shortcut in the text, Enter and Down in
// the title, and the keys typed for a new note while it was being made.
import { useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import type { Editor } from '@tiptap/core';
import type { EditorView } from '@tiptap/pm/view';
import { releaseKeyHold } from '../frame/keyHold';
import { focusTextStart } from './cursor';
import { isTaskListKey, leavesTitle } from './keys';
import { noteSaver } from './pending';
import type { TitleField } from './useShownNote';

export function usePaneKeys(titleField: TitleField, editor: Editor) {
  const titleInput = useRef<HTMLTextAreaElement>(null);

  // The title field takes the focus once it is drawn. Keys typed since this
  // note was asked for (Ctrl+N) go in at that moment: into the title, and
  // what came after Enter into the text.
  useEffect(() => {
    const field = titleInput.current;
    const id = titleField.titleOwner.current;
    if (titleField.focusTitle === 0 || !field || !id) return;
    field.focus();
    const held = releaseKeyHold(id);
    if (!held) return;
    if (held.title !== '') {
      const value = field.value + held.title;
      field.value = value;
      titleField.setTitle(value);
      noteSaver.change(id, 'title', value);
    }
    field.setSelectionRange(field.value.length, field.value.length);
    if (held.body === null) return;
    focusTextStart(editor.view);
    if (held.body !== '') editor.commands.insertContent({ type: 'text', text: held.body });
  }, [titleField.focusTitle]);

  const keyDown = (_v: EditorView, event: KeyboardEvent): boolean => {
    if (!isTaskListKey(event)) return false;
    editor.chain().focus().toggleTaskList().run();
    return true;
  };

  const titleKeyDown = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (!leavesTitle(e)) return;
    e.preventDefault();
    focusTextStart(editor.view);
  };

  return { titleInput, keyDown, titleKeyDown };
}
