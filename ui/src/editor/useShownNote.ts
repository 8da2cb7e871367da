// The note the pane shows, in three parts: its record, its title field, and
// the editor's content with the attachment URLs of that content, which the
// pane replaces without a save.
import { useEffect, useRef, useState, type RefObject } from 'react';
import type { Editor } from '@tiptap/core';
import { EditorState } from '@tiptap/pm/state';
import { UrlLease } from '../api/urlLease';
import type { Note } from '../api/types';
import { toEditorInput } from '../note/noteHtml';
import { NOTE_PARSE_OPTIONS } from './extensions';
import { countWords } from './noteFields';
import { noteSaver } from './pending';

// The open note's record, drawn from `note` and read by handlers from `noteRef`.
export interface NoteRecord {
  note: Note | null;
  noteRef: RefObject<Note | null>;
  setNote(n: Note | null): void;
}

export interface TitleField {
  title: string;
  setTitle(value: string): void;
  // The note whose title the field shows.
  titleOwner: RefObject<string | null>;
  // Raised when the field should take the focus once it is drawn.
  focusTitle: number;
  askTitleFocus(): void;
}

export interface ShownContent {
  // The note whose content the editor shows.
  editorNote: RefObject<string | null>;
  // True while the pane itself replaces the editor's content.
  loading: RefObject<boolean>;
  words: number;
  countShownWords(): void;
  replaceContent(html: string, editable: boolean): void;
  setEditable(editable: boolean): void;
  showUrls(noteId: string | null, lease: UrlLease | null): void;
  urlsOf(noteId: string): UrlLease;
  isOpen(id: string): boolean;
}

export interface ShownNote {
  record: NoteRecord;
  titleField: TitleField;
  content: ShownContent;
  clearNote(): void;
}

function useNoteRecord(): NoteRecord {
  const [note, setNoteState] = useState<Note | null>(null);
  const noteRef = useRef<Note | null>(null);
  const setNote = (n: Note | null) => {
    noteRef.current = n;
    if (n) noteSaver.setTags(n.id, n.tagIds ?? []);
    setNoteState(n);
  };
  return { note, noteRef, setNote };
}

function useTitleField(): TitleField {
  const [title, setTitle] = useState('');
  const titleOwner = useRef<string | null>(null);
  const [focusTitle, setFocusTitle] = useState(0);
  return { title, setTitle, titleOwner, focusTitle, askTitleFocus: () => setFocusTitle((n) => n + 1) };
}

function useShownContent(editor: Editor): ShownContent {
  const editorNote = useRef<string | null>(null);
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

  const countShownWords = () => setWords(countWords(editor.getText()));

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
    editorNote,
    loading,
    words,
    countShownWords,
    replaceContent,
    setEditable,
    showUrls,
    urlsOf,
    isOpen: (id: string) => editorNote.current === id,
  };
}

export function useShownNote(editor: Editor): ShownNote {
  const record = useNoteRecord();
  const titleField = useTitleField();
  const content = useShownContent(editor);

  const clearNote = () => {
    record.setNote(null);
    titleField.titleOwner.current = null;
    content.editorNote.current = null;
    titleField.setTitle('');
    content.showUrls(null, null);
  };

  return { record, titleField, content, clearNote };
}
