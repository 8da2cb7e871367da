// The pane's Tiptap editor: its callbacks are fixed at creation and call
// the handlers of the pane as it was drawn last.
import { useLayoutEffect, useMemo, useRef, type RefObject } from 'react';
import type { EditorProps, EditorView } from '@tiptap/pm/view';
import { useEditor } from '@tiptap/react';
import { editorExtensions } from './extensions';

export const PLACEHOLDER = 'Schreib los… Bilder und Dateien kannst du einfach hineinziehen.';

export interface EditorHandlers {
  update(): void;
  textInput(view: EditorView, from: number, to: number, text: string): boolean;
  paste(view: EditorView, event: ClipboardEvent): boolean;
  drop(view: EditorView, event: DragEvent): boolean;
  click(view: EditorView, event: MouseEvent): boolean;
  keyDown(view: EditorView, event: KeyboardEvent): boolean;
}

export function usePaneEditor() {
  const handlers = useRef<EditorHandlers | null>(null);
  const extensions = useMemo(() => editorExtensions(PLACEHOLDER), []);
  // Kept identical across redraws, so the editor's options are set once.
  const editorProps = useMemo<EditorProps>(
    () => ({
      attributes: { class: 'prose note-content', spellcheck: 'true' },
      handleTextInput: (v, from, to, text) => handlers.current?.textInput(v, from, to, text) ?? false,
      handlePaste: (v, event) => handlers.current?.paste(v, event) ?? false,
      handleKeyDown: (v, event) => handlers.current?.keyDown(v, event) ?? false,
      handleDOMEvents: {
        drop: (v, event) => handlers.current?.drop(v, event) ?? false,
        click: (v, event) => handlers.current?.click(v, event) ?? false,
      },
    }),
    [],
  );
  const editor = useEditor({
    extensions,
    content: '',
    shouldRerenderOnTransaction: true,
    editorProps,
    onUpdate: () => handlers.current?.update(),
  });
  return { editor, handlers };
}

// Hands the editor the handlers of this drawing once it is on the screen.
export function useEditorHandlers(target: RefObject<EditorHandlers | null>, handlers: EditorHandlers): void {
  useLayoutEffect(() => {
    target.current = handlers;
  });
}
