// Opening the selected note, taking over the stored changes of the open
// note after each change of the data version (pulled ones among them),
// showing its conflict copy in its place once its typing goes there, and
// showing a restored version.
import { useEffect, useRef } from 'react';
import type { Editor } from '@tiptap/core';
import { getApi } from '../api/select';
import { UrlLease } from '../api/urlLease';
import type { Note } from '../api/types';
import { releaseKeyHold } from '../frame/keyHold';
import { showError } from '../frame/toasts';
import { toDisplayHtml } from '../note/noteHtml';
import { bumpVersion, useAppStore } from '../state/store';
import { movedFields } from './noteFields';
import { flushPending, noteSaver, onNoteMoved } from './pending';
import type { ShownNote } from './useShownNote';

// Has the editor read the keys the page shows in it that it has not taken
// in yet (it sets changes aside while it redraws): they reach the saver now.
function readTyped(editor: Editor): void {
  if (editor.view.composing) return;
  const observer = (editor.view as unknown as { domObserver?: { forceFlush(always: boolean): void } }).domObserver;
  observer?.forceFlush(true);
}

export function useNoteLoading(shown: ShownNote, editor: Editor, selectedId: string | null, version: number) {
  const { noteRef, setNote } = shown.record;
  const { setTitle, titleOwner, askTitleFocus } = shown.titleField;
  const { editorNote, replaceContent, setEditable, showUrls, urlsOf } = shown.content;
  const { clearNote } = shown;
  // The copy the pane took over in place of the open note: selecting it opens nothing.
  const adopted = useRef<string | null>(null);

  // Opening a note whenever the selection changes. The note is read only
  // once no save of it is under way, and read again when one began or ended
  // meanwhile, so a load never shows text older than a save of it. Changes
  // that still wait (a failed save, or keys typed into this very note while
  // it loads) are shown over the stored values, as they will be sent.
  useEffect(() => {
    let stale = false;
    const taken = adopted.current;
    adopted.current = null;
    if (selectedId !== null && selectedId === taken && editorNote.current === taken) return;
    void flushPending();
    if (!selectedId) {
      clearNote();
      return;
    }
    const id = selectedId;
    void (async () => {
      for (;;) {
        await noteSaver.settled(id);
        if (stale) return;
        const epoch = noteSaver.epoch(id);
        let answer: Note | null;
        try {
          answer = await getApi().getNote(id);
        } catch (err) {
          if (!stale) showError(err);
          return;
        }
        if (stale) return;
        if (noteSaver.epoch(id) !== epoch) continue;
        if (!answer) {
          releaseKeyHold(id);
          clearNote();
          return;
        }
        const waiting = noteSaver.peek(id);
        const lease = new UrlLease();
        const html = await toDisplayHtml(waiting.content ?? answer.content ?? '', lease);
        if (stale || noteSaver.epoch(id) !== epoch) lease.end();
        if (stale) return;
        if (noteSaver.epoch(id) !== epoch) continue;
        setNote(answer);
        setTitle(waiting.title ?? answer.title ?? '');
        titleOwner.current = answer.id;
        replaceContent(html, answer.trashedAt === null);
        editorNote.current = answer.id;
        showUrls(answer.id, lease);
        noteSaver.setBase(answer.id, { title: answer.title ?? '', content: answer.content ?? '' });
        if (!answer.title && !(answer.text ?? '').trim()) askTitleFocus();
        else releaseKeyHold(answer.id);
        return;
      }
    })();
    return () => {
      stale = true;
    };
  }, [selectedId]);

  // Reloading the open note after every change of the data version.
  useEffect(() => {
    const open = noteRef.current;
    if (!open) return;
    const id = open.id;
    let stale = false;
    const current = () => !stale && noteRef.current?.id === id && useAppStore.getState().selectedId === id;
    const epoch = noteSaver.epoch(id);
    void (async () => {
      let answer: Note | null;
      try {
        answer = await getApi().getNote(id);
      } catch (err) {
        if (!stale) showError(err);
        return;
      }
      if (!current()) return;
      // Text that waits or is being saved is kept by the store as a copy of
      // the note, which the pane then shows in its place (see below).
      if (!answer) {
        if (noteSaver.busy(id)) {
          void noteSaver.flush();
          return;
        }
        // Keys may be on their way while the note has the focus: it stays
        // shown, and what is typed next is kept as its copy.
        if (document.activeElement?.closest('.editor-content') != null) return;
        clearNote();
        useAppStore.getState().select(null);
        return;
      }
      if (answer.id !== id) return;
      // An answer read before a save of the note began or ended may be older
      // than the text the editor shows; while a change waits or is being
      // sent (or typed through an input method, or shown and not yet read
      // by the editor) the shown text stays, and the save's own change event
      // reads the note again.
      const busy = () => {
        readTyped(editor);
        return noteSaver.busy(id) || noteSaver.epoch(id) !== epoch || editor.view.composing;
      };
      const { title, content, titleMoved, contentMoved } = movedFields(answer, noteSaver.base(id));
      setNote(answer);
      setEditable(answer.trashedAt === null);
      if (busy() || (!contentMoved && !titleMoved)) return;
      const html = contentMoved ? await toDisplayHtml(content, urlsOf(id)) : null;
      if (!current() || busy()) return;
      if (html !== null) replaceContent(html, answer.trashedAt === null);
      if (titleMoved) setTitle(title);
      noteSaver.setBase(id, { title, content });
    })();
    return () => {
      stale = true;
    };
  }, [version]);

  // A refused save of the open note kept its text in a copy, and the typing
  // goes on there: the pane shows the copy in the note's place, with the
  // text, the caret and the focus as they are.
  useEffect(
    () =>
      onNoteMoved((_from, copy) => {
        const open = noteRef.current;
        if (!open || open.id === copy.id || noteSaver.target(open.id) !== copy.id) return;
        setNote(copy);
        if (titleOwner.current === open.id) {
          titleOwner.current = copy.id;
          if (!noteSaver.pendingFields(copy.id).includes('title')) setTitle(copy.title ?? '');
        }
        if (editorNote.current === open.id) {
          showUrls(copy.id, urlsOf(open.id));
          editorNote.current = copy.id;
        }
        if (useAppStore.getState().selectedId === open.id) {
          adopted.current = copy.id;
          useAppStore.getState().select(copy.id);
        }
      }),
    [],
  );

  // A version from the history replaces the open note's title and content.
  const takeRestored = (restored: Note) => {
    if (noteRef.current?.id !== restored.id) return;
    setNote(restored);
    setTitle(restored.title ?? '');
    titleOwner.current = restored.id;
    noteSaver.setBase(restored.id, { title: restored.title ?? '' });
    void toDisplayHtml(restored.content ?? '', urlsOf(restored.id)).then((html) => {
      if (noteRef.current?.id !== restored.id) return;
      replaceContent(html, restored.trashedAt === null);
      editorNote.current = restored.id;
      noteSaver.setBase(restored.id, { content: restored.content ?? '' });
      bumpVersion();
    });
  };

  return { takeRestored };
}
