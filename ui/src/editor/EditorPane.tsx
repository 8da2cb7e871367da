// The editor pane: opens the selected note, saves title and content by
// itself and sends every other change of the note as a command. The hooks
// beside it each keep one concern; this file puts them together.
import { EditorContent } from '@tiptap/react';
import { getApi } from '../api/select';
import { showError } from '../frame/toasts';
import type { Library } from '../state/hooks';
import { useAppStore } from '../state/store';
import { EditorToolbar, type ToolbarHooks } from './EditorToolbar';
import { AttachmentLists, Backlinks, EmptyState, PaneFooter, PaneHeader, TitleField, TrashBanner } from './PaneParts';
import { PaneDialogs } from './PaneDialogs';
import { paneCommands } from './paneCommands';
import { TagEditor } from './TagEditor';
import { useNoteLinks } from './useNoteLinks';
import { useNoteLoading } from './useNoteLoading';
import { useNoteSaving } from './useNoteSaving';
import { useNoteTags } from './useNoteTags';
import { usePaneAttachments } from './usePaneAttachments';
import { usePaneDialogs } from './usePaneDialogs';
import { useEditorHandlers, usePaneEditor } from './usePaneEditor';
import { usePaneKeys } from './usePaneKeys';
import { usePresence } from './usePresence';
import { useShownNote } from './useShownNote';
import '../styles/editor.css';

export { freshPresence } from './presence';
export { LINKED_NOTE_GONE, openLinkedNote } from './useNoteLinks';

export function EditorPane({ lib }: { lib: Library }) {
  const selectedId = useAppStore((s) => s.selectedId);
  const version = useAppStore((s) => s.version);
  const view = useAppStore((s) => s.view);
  const focusMode = useAppStore((s) => s.focusMode);

  const { editor, handlers } = usePaneEditor();
  const shown = useShownNote(editor);
  const { record, titleField, content } = shown;
  const { note } = record;
  const presence = usePresence(note?.id ?? null);
  const keys = usePaneKeys(titleField, editor);
  const { takeRestored } = useNoteLoading(shown, editor, selectedId, version);
  const saving = useNoteSaving(record, titleField, content, editor);
  const tags = useNoteTags(record);
  const dialogs = usePaneDialogs(record, editor);
  const files = usePaneAttachments(record, content, editor, version, dialogs.close);
  const links = useNoteLinks(note?.id ?? null, content.editorNote, editor, version, dialogs, files.openById);
  const commands = paneCommands(record.noteRef, editor, dialogs, saving.changeFields, focusMode);

  useEditorHandlers(handlers, {
    update: saving.contentChanged,
    textInput: links.textInput,
    paste: files.paste,
    drop: files.drop,
    click: links.click,
    keyDown: keys.keyDown,
  });

  const toolbarHooks: ToolbarHooks = {
    attach: files.attach,
    noteLink: links.pickForSelection,
    photo: files.photo,
    sketch: () => dialogs.open('sketch'),
    voiceMemo: () => dialogs.open('audio'),
    taskDue: dialogs.openTaskDue,
  };

  const trashed = note !== null && note.trashedAt !== null;
  // The trash view shows only notes in the trash.
  const outside = note !== null && !trashed && view.kind === 'trash';

  return (
    <main className="editor-pane" onDragOver={files.paneDragOver} onDrop={files.paneDrop}>
      {(!note || outside) && <EmptyState trashView={view.kind === 'trash'} />}
      <div className="editor-content" hidden={!note || outside} data-note-id={outside ? '' : (note?.id ?? '')}>
        {note && (
          <PaneHeader note={note} lib={lib} presence={presence} focusMode={focusMode} actions={commands.header(note)} />
        )}
        {note && trashed && <TrashBanner onRestore={commands.restore(note)} onDelete={commands.deleteForever(note)} />}
        {note && !trashed && <EditorToolbar editor={editor} hooks={toolbarHooks} />}
        {note && (
          <TitleField
            inputRef={keys.titleInput}
            value={titleField.title}
            readOnly={trashed}
            onChange={saving.titleChanged}
            onKeyDown={keys.titleKeyDown}
          />
        )}
        {note && (
          <TagEditor
            key={note.id}
            note={note}
            lib={lib}
            disabled={trashed}
            onChange={(tagIds) => tags.changeTags(note.tagIds, tagIds)}
            onAdd={tags.addTag}
          />
        )}
        {note && note.sourceUrl && !note.sourceUrl.startsWith('tarvellon:') && (
          <button
            type="button"
            className="source-link"
            title={note.sourceUrl}
            onClick={() => void getApi().openExternal(note.sourceUrl!).catch(showError)}
          >
            {note.sourceUrl}
          </button>
        )}
        <EditorContent editor={editor} className="editor-body" />
        {note && (
          <AttachmentLists
            attachments={files.attachments}
            content={note.content ?? ''}
            readOnly={trashed}
            actions={files.actions}
          />
        )}
        {note && <Backlinks links={links.backlinks} onOpen={links.openBacklink} />}
        {note && <PaneFooter note={note} words={content.words} />}
      </div>
      <PaneDialogs
        note={note}
        lib={lib}
        dialogs={dialogs}
        attachments={files.attachments}
        viewedPdf={files.viewedPdf}
        closePdf={files.closePdf}
        picker={links}
        onRestored={takeRestored}
        saveMadeFile={files.saveMadeFile}
      />
    </main>
  );
}
