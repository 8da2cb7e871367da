// The note the pane shows: its record, title and word count, the
// attachment URLs of its content, and the editor's content replaced
// without a save.
import { useEffect, useRef, useState } from 'react';
import type { Editor } from '@tiptap/core';
import { EditorState } from '@tiptap/pm/state';
import { UrlLease } from '../api/urlLease';
import type { Note } from '../api/types';
import { toEditorInput } from '../note/noteHtml';
import { NOTE_PARSE_OPTIONS } from './extensions';
import { countWords } from './noteFields';

export type ShownNote = ReturnType<typeof useShownNote>;

export function useShownNote(editor: Editor) {
  const [note, setNoteState] = useState<Note | null>(null);
  const noteRef = useRef<Note | null>(null);
  const setNote = (n: Note | null) => {
    noteRef.current = n;
    setNoteState(n);
  };

  const [title, setTitle] = useState('');
  // The note whose title the title field shows, and whose content the editor shows.
  const titleOwner = useRef<string | null>(null);
  const editorNote = useRef<string | null>(null);
  // True while the pane itself replaces the editor's content.
  const loading = useRef(false);
  // The attachment URLs of the note the editor shows, handed back when the
  // editor shows another note or the pane goes away.
  const noteUrls = useRef<{ noteId: string; lease: UrlLease } | null>(null);
  const showUrls = (noteId: string | null, lease: UrlLease | null) => {
    const old = noteUrls.current;
    noteUrls.current = noteId !== null && lease ? { noteId, lease } : null;
    if (old && old.lease !== lease) old.lease.end();
  };
  const urlsOf = (noteId: string): UrlLease => {
    const held = noteUrls.current;
    if (held && held.noteId === noteId) return held.lease;
    // A note no longer shown: what arrives for it is handed back at once.
    const lease = new UrlLease();
    lease.end();
    return lease;
  };
  useEffect(() => () => showUrls(null, null), []);

  const [words, setWords] = useState(0);
  const [, redraw] = useState(0);
  // Raised when the title field should take the focus once it is drawn.
  const [focusTitle, setFocusTitle] = useState(0);

  const countShownWords = () => setWords(countWords(editor.getText()));

  const clearNote = () => {
    setNote(null);
    titleOwner.current = null;
    editorNote.current = null;
    setTitle('');
    showUrls(null, null);
  };

  // Replaces the content without a save and without an undo step; the
  // undo history starts afresh.
  const replaceContent = (html: string, editable: boolean) => {
    loading.current = true;
    try {
      editor.setEditable(editable, false);
      editor
        .chain()
        .setMeta('addToHistory', false)
        .setMeta('preventAutolink', true)
        .setContent(toEditorInput(html), { emitUpdate: false, parseOptions: NOTE_PARSE_OPTIONS })
        .run();
      const s = editor.state;
      editor.view.updateState(EditorState.create({ doc: s.doc, plugins: s.plugins, selection: s.selection }));
    } finally {
      loading.current = false;
    }
    countShownWords();
    redraw((n) => n + 1);
  };

  const setEditable = (editable: boolean) => {
    if (editor.isEditable === editable) return;
    editor.setEditable(editable, false);
    redraw((n) => n + 1);
  };

  return {
    note,
    noteRef,
    setNote,
    title,
    setTitle,
    titleOwner,
    editorNote,
    loading,
    words,
    countShownWords,
    focusTitle,
    askTitleFocus: () => setFocusTitle((n) => n + 1),
    showUrls,
    urlsOf,
    isOpen: (id: string) => editorNote.current === id,
    clearNote,
    replaceContent,
    setEditable,
  };
}
