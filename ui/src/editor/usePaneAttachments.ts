// The open note's attachments: their list, files pasted, dropped or chosen,
// the actions of the list, sketches and voice memos, and the PDF viewer.
import { useEffect, useState, type DragEvent as ReactDragEvent } from 'react';
import type { Editor } from '@tiptap/core';
import type { EditorView } from '@tiptap/pm/view';
import { getApi } from '../api/select';
import type { Attachment } from '../api/types';
import { showConfirm } from '../frame/dialogs';
import { showError } from '../frame/toasts';
import { bumpVersion } from '../state/store';
import { insertAttachments, namePhoto, openAttachmentAsking, pickFiles, placeAttachment } from './attachments';
import type { AttachmentActions } from './PaneParts';
import { flushPending } from './pending';
import type { NoteRecord, ShownContent } from './useShownNote';

export function usePaneAttachments(
  record: NoteRecord,
  content: ShownContent,
  editor: Editor,
  version: number,
  closeDialog: () => void,
) {
  const { noteRef } = record;
  const { editorNote } = content;
  const noteId = record.note?.id ?? null;
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  // The PDF viewer shows this attachment once it exists.
  const [viewedPdf, setViewedPdf] = useState<{ att: Attachment; readOnly: boolean } | null>(null);

  // The list read again after every change of the data version.
  useEffect(() => {
    const id = noteRef.current?.id;
    if (!id) return;
    getApi()
      .listAttachments(id)
      .then(
        (list) => {
          if (noteRef.current?.id === id) setAttachments(list);
        },
        (err) => showError(err),
      );
  }, [version]);

  useEffect(() => {
    setAttachments([]);
    if (!noteId) return;
    let stale = false;
    getApi()
      .listAttachments(noteId)
      .then(
        (list) => {
          if (!stale) setAttachments(list);
        },
        (err) => {
          if (!stale) showError(err);
        },
      );
    return () => {
      stale = true;
    };
  }, [noteId]);

  const target = { editor, isOpen: content.isOpen, urls: (id: string) => content.urlsOf(id) };

  const insertFiles = (files: readonly File[], position: number | null = null) => {
    const id = editorNote.current;
    if (!id || files.length === 0) return;
    void insertAttachments(target, id, files, position);
  };

  const paste = (v: EditorView, event: ClipboardEvent): boolean => {
    if (!v.editable || !noteRef.current) return false;
    const files = Array.from(event.clipboardData?.files ?? []);
    if (files.length === 0) return false;
    event.preventDefault();
    insertFiles(files, v.state.selection.from);
    return true;
  };

  const drop = (v: EditorView, event: DragEvent): boolean => {
    const files = Array.from(event.dataTransfer?.files ?? []);
    if (files.length === 0) return false;
    event.preventDefault();
    event.stopPropagation();
    if (!v.editable || !noteRef.current) return true;
    const at = v.posAtCoords({ left: event.clientX, top: event.clientY });
    insertFiles(files, at ? at.pos : null);
    return true;
  };

  // Files dragged over the pane outside the text go in at its end.
  const paneDragOver = (e: ReactDragEvent) => {
    if (!Array.from(e.dataTransfer?.types ?? []).includes('Files')) return;
    e.preventDefault();
    if (!noteRef.current || noteRef.current.trashedAt !== null) e.dataTransfer.dropEffect = 'none';
  };

  const paneDrop = (e: ReactDragEvent) => {
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (files.length === 0) return;
    e.preventDefault();
    if (!noteRef.current || noteRef.current.trashedAt !== null) return;
    insertFiles(files, editor.state.doc.content.size);
  };

  const attach = () => void pickFiles().then((files) => insertFiles(files));
  const photo = () => void pickFiles('image/*', true).then((files) => insertFiles(files.map((f) => namePhoto(f))));

  // The record of an attachment of the open note; the list is asked afresh
  // when the pane's copy does not have it (yet).
  const knownAttachment = async (id: string): Promise<Attachment | null> => {
    const listed = attachments.find((a) => a.id === id);
    if (listed) return listed;
    const openId = noteRef.current?.id;
    if (!openId) return null;
    try {
      return (await getApi().listAttachments(openId)).find((a) => a.id === id) ?? null;
    } catch {
      return null;
    }
  };

  const view = (att: Attachment) => setViewedPdf({ att, readOnly: noteRef.current?.trashedAt != null });
  // Opens with the system; a PDF it has no program for is offered to the viewer.
  const open = (id: string, att: Attachment | null) =>
    openAttachmentAsking(id, att, att?.mime === 'application/pdf' ? () => view(att) : undefined);
  // An attachment named by a link of the note.
  const openById = async (id: string) => open(id, await knownAttachment(id));
  const actions: AttachmentActions = {
    open: (att) => void open(att.id, att),
    view,
    save: (att) => void getApi().saveAttachment(att.id).catch(showError),
    remove: (att) =>
      void (async () => {
        const yes = await showConfirm('Anhang entfernen?', `„${att.name}“ wird gelöscht.`, { ok: 'Entfernen', danger: true });
        if (!yes) return;
        try {
          await getApi().removeAttachment(att.id);
          bumpVersion();
        } catch (err) {
          showError(err);
        }
      })(),
  };

  // A sketch or voice memo: uploaded first, so a failure keeps the dialog
  // open with its drawing or recording; then the dialog closes and the
  // node goes in at the cursor.
  const saveMadeFile = async (made: { bytes: Blob; name: string; mime: string }) => {
    const id = editorNote.current;
    if (!id) return;
    await flushPending();
    const file = new File([made.bytes], made.name, { type: made.mime });
    const att = await getApi().addAttachment(id, file, made.name);
    closeDialog();
    await placeAttachment(target, id, att);
    bumpVersion();
  };

  return {
    attachments,
    viewedPdf,
    closePdf: () => setViewedPdf(null),
    paste,
    drop,
    paneDragOver,
    paneDrop,
    attach,
    photo,
    openById,
    actions,
    saveMadeFile,
  };
}
