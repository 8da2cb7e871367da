// Links in the note: the note link picker opened by "[[" or the toolbar,
// clicks on links, and the notes that link to the open note.
import { useEffect, useRef, useState, type RefObject } from 'react';
import type { Editor } from '@tiptap/core';
import type { EditorView } from '@tiptap/pm/view';
import { getApi } from '../api/select';
import type { Backlink, NoteSummary } from '../api/types';
import { showError, showToast } from '../frame/toasts';
import { useAppStore } from '../state/store';
import { linkTrigger, noteHref, noteLinkContent, pickerInitial, type LinkRange } from './linkInput';
import { linkAction } from './links';
import { flushPending } from './pending';
import type { PaneDialogs } from './usePaneDialogs';

export const LINKED_NOTE_GONE = 'Die verlinkte Notiz gibt es nicht mehr.';

// Opens another note, switching to the trash first for a trashed one.
export async function openLinkedNote(id: string): Promise<void> {
  try {
    const target = await getApi().getNote(id);
    if (!target) {
      showToast(LINKED_NOTE_GONE, 'error');
      return;
    }
    const s = useAppStore.getState();
    if (target.trashedAt !== null && s.view.kind !== 'trash') {
      s.setView({ kind: 'trash' });
      // Where the open note takes the list's place, the linked one does too.
      s.setMobileEditor(s.mobileEditor);
    }
    useAppStore.getState().select(id);
  } catch (err) {
    showError(err);
  }
}

// `noteId` is the open note, `editorNote` the note whose text the editor shows.
export function useNoteLinks(
  noteId: string | null,
  editorNote: RefObject<string | null>,
  editor: Editor,
  version: number,
  dialogs: PaneDialogs,
  openAttachment: (id: string) => Promise<void>,
) {
  const [backlinks, setBacklinks] = useState<Backlink[]>([]);
  const [initial, setInitial] = useState('');
  // The typed brackets a picked link replaces.
  const linkRange = useRef<LinkRange | null>(null);

  useEffect(() => {
    if (!noteId) {
      setBacklinks([]);
      return;
    }
    let stale = false;
    getApi()
      .backlinks(noteId)
      .then(
        (list) => {
          if (!stale) setBacklinks(list);
        },
        () => {
          if (!stale) setBacklinks([]);
        },
      );
    return () => {
      stale = true;
    };
  }, [noteId, version]);

  const openPicker = (range: LinkRange | null, text: string) => {
    linkRange.current = range;
    setInitial(pickerInitial(text));
    dialogs.open('noteLink');
  };

  const pick = (picked: NoteSummary) => {
    dialogs.close();
    const range = linkRange.current;
    linkRange.current = null;
    const titled = noteLinkContent(picked);
    if (range) {
      editor.chain().focus().deleteRange(range).insertContent(titled).run();
    } else if (!editor.state.selection.empty) {
      editor.chain().focus().extendMarkRange('link').setLink({ href: noteHref(picked.id) }).run();
    } else {
      editor.chain().focus().insertContent(titled).run();
    }
  };

  // A picker closed without a pick gives back the second bracket it took.
  const closePicker = () => {
    dialogs.close();
    const range = linkRange.current;
    linkRange.current = null;
    if (range) {
      editor
        .chain()
        .focus()
        .insertContentAt(range.from + 1, '[')
        .setTextSelection(range.from + 2)
        .run();
    } else {
      editor.commands.focus();
    }
  };

  // The toolbar's link button: the selected text is the first search.
  const pickForSelection = () => {
    const { from, to } = editor.state.selection;
    openPicker(null, editor.state.doc.textBetween(from, to, ' ', ' '));
  };

  const textInput = (v: EditorView, from: number, to: number, text: string): boolean => {
    if (!v.editable || !editorNote.current) return false;
    const trigger = linkTrigger(text, from, to, () => v.state.doc.textBetween(from - 1, from, '\n', '\n'));
    if (!trigger) return false;
    if (trigger.insert === null) {
      openPicker(trigger.range, v.state.doc.textBetween(from, to, ' ', ' '));
    } else {
      // Both brackets arrived in one input: the text goes in without the second.
      v.dispatch(v.state.tr.insertText(trigger.insert, from, to));
      openPicker(trigger.range, '');
    }
    return true;
  };

  const click = (v: EditorView, event: MouseEvent): boolean => {
    const el = event.target instanceof Element ? event.target : null;
    const link = el?.closest('a');
    if (!link || !v.dom.contains(link)) return false;
    // The window never follows a link of the note.
    event.preventDefault();
    const action = linkAction({
      href: link.getAttribute('href'),
      attachmentId: link.getAttribute('data-attachment-id'),
      ctrlKey: event.ctrlKey,
      metaKey: event.metaKey,
    });
    switch (action.kind) {
      case 'attachment':
        void openAttachment(action.id);
        return true;
      case 'note':
        void flushPending();
        void openLinkedNote(action.id);
        return true;
      case 'external':
        getApi().openExternal(action.url).catch(showError);
        return true;
      default:
        return false;
    }
  };

  const openBacklink = (id: string) =>
    void (async () => {
      await flushPending();
      await openLinkedNote(id);
    })();

  return { backlinks, initial, pick, closePicker, pickForSelection, textInput, click, openBacklink };
}
