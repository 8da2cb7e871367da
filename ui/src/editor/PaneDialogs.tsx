// The dialogs the pane opens over the open note, and the PDF viewer.
import type { Attachment, Note, NoteSummary } from '../api/types';
import { NoteInfoDialog, ReminderDialog, ShareDialog, TaskDueDialog, VersionHistoryDialog } from '../dialogs/NoteDialogs';
import { SketchDialog } from '../dialogs/SketchDialog';
import { VoiceMemoDialog } from '../dialogs/VoiceMemoDialog';
import { PdfViewer } from '../pdf/PdfViewer';
import type { Library } from '../state/hooks';
import { bumpVersion } from '../state/store';
import { NoteLinkPicker } from './NoteLinkPicker';
import type { PaneDialogs as Dialogs } from './usePaneDialogs';

export interface PaneDialogsProps {
  note: Note | null;
  lib: Library;
  dialogs: Dialogs;
  attachments: Attachment[];
  viewedPdf: { att: Attachment; readOnly: boolean } | null;
  closePdf(): void;
  picker: { initial: string; pick(picked: NoteSummary): void; closePicker(): void };
  onRestored(restored: Note): void;
  saveMadeFile(made: { bytes: Blob; name: string; mime: string }): Promise<void>;
}

export function PaneDialogs(props: PaneDialogsProps) {
  const { note, lib, dialogs, attachments, viewedPdf, closePdf, picker, onRestored, saveMadeFile } = props;
  const { dialog, close } = dialogs;
  return (
    <>
      {note && dialog === 'noteLink' && (
        <NoteLinkPicker exclude={note.id} initial={picker.initial} onPick={picker.pick} onClose={picker.closePicker} />
      )}
      {note && dialog === 'reminder' && <ReminderDialog note={note} onSave={dialogs.saveReminder} onClose={close} />}
      {note && dialog === 'history' && <VersionHistoryDialog note={note} onRestored={onRestored} onClose={close} />}
      {note && dialog === 'share' && <ShareDialog note={note} onChanged={dialogs.shareChanged} onClose={close} />}
      {note && dialog === 'info' && <NoteInfoDialog note={note} lib={lib} attachments={attachments} onClose={close} />}
      {note && dialog === 'taskDue' && (
        <TaskDueDialog due={dialogs.taskDueAtOpen} onSave={dialogs.saveTaskDue} onClose={close} />
      )}
      {note && dialog === 'sketch' && <SketchDialog onSave={saveMadeFile} onClose={close} />}
      {note && dialog === 'audio' && <VoiceMemoDialog onSave={saveMadeFile} onClose={close} />}
      {viewedPdf && (
        <PdfViewer
          attachment={viewedPdf.att}
          noteId={viewedPdf.att.noteId}
          readOnly={viewedPdf.readOnly}
          onClose={closePdf}
          onSaved={bumpVersion}
        />
      )}
    </>
  );
}
