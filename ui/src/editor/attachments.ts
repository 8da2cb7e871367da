// Files of the open note: choosing them, uploading them as attachments,
// inserting their image, audio or file-link nodes and opening them with the
// system.
import type { Editor, JSONContent } from '@tiptap/core';
import { NodeSelection } from '@tiptap/pm/state';
import { attachmentName } from '../api/attachmentName';
import { copyName } from '../api/openCheck';
import { getApi } from '../api/select';
import type { Attachment, OpenAttachmentAnswer } from '../api/types';
import { showConfirm } from '../frame/dialogs';
import { showError } from '../frame/toasts';
import type { AttachmentUrls } from '../note/noteHtml';
import { bumpVersion } from '../state/store';
import { mayRunProgram } from './links';

export const PASTED_NAME = 'Einfügung.png';

// Opens the system's file chooser; resolves with the chosen files. A
// cancelled chooser never answers.
export function pickFiles(accept = '', capture = false): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.style.display = 'none';
    if (accept) input.accept = accept;
    if (capture) input.setAttribute('capture', 'environment');
    else input.multiple = true;
    input.addEventListener('change', () => {
      const files = Array.from(input.files ?? []);
      input.remove();
      if (files.length > 0) resolve(files);
    });
    input.addEventListener('cancel', () => input.remove());
    document.body.appendChild(input);
    input.click();
  });
}

// A photo without a useful name is named after the current local time.
export function namePhoto(file: File, now: Date = new Date()): File {
  if (file.name && file.name !== 'image.jpg') return file;
  const stamp = now.toLocaleString('de-DE').replace(/[/:]/g, '-');
  return new File([file], `Foto ${stamp}.jpg`, { type: file.type || 'image/jpeg' });
}

// The node of an attachment; its image or audio address comes from `urls`
// (the holder that hands it back), or straight from the adapter.
export async function attachmentNode(att: Attachment, urls?: AttachmentUrls): Promise<JSONContent> {
  const api = getApi();
  const image = urls ? urls.image : (id: string) => api.attachmentUrl(id);
  const audio = urls ? (urls.audio ?? urls.image) : (id: string) => api.audioUrl(id);
  if (att.mime.startsWith('image/')) {
    return { type: 'image', attrs: { src: await image(att.id), attachmentId: att.id, alt: att.name } };
  }
  if (att.mime.startsWith('audio/')) {
    return { type: 'audio', attrs: { src: await audio(att.id), attachmentId: att.id } };
  }
  return {
    type: 'paragraph',
    content: [
      {
        type: 'text',
        text: '📎 ' + att.name,
        marks: [{ type: 'link', attrs: { href: 'att:' + att.id, attachmentId: att.id, dataType: 'attachment' } }],
      },
    ],
  };
}

export interface InsertTarget {
  editor: Editor;
  // True while the note is the one shown in the editor.
  isOpen(noteId: string): boolean;
  // Where the addresses of the note's images and audio are held.
  urls?(noteId: string): AttachmentUrls;
}

// Uploads each file in turn and inserts its node, all at one position when
// one is given; files of a note that was left meanwhile stay loose.
export async function insertAttachments(
  target: InsertTarget,
  noteId: string,
  files: readonly File[],
  position: number | null = null,
): Promise<void> {
  const api = getApi();
  for (const file of files) {
    try {
      const att = await api.addAttachment(noteId, file, attachmentName(file.name, PASTED_NAME));
      await placeAttachment(target, noteId, att, position);
    } catch (err) {
      showError(err);
    }
  }
  bumpVersion();
}

// Inserts the node of an uploaded attachment while its note is open.
export async function placeAttachment(
  target: InsertTarget,
  noteId: string,
  att: Attachment,
  position: number | null = null,
): Promise<void> {
  if (!target.isOpen(noteId)) return;
  const node = await attachmentNode(att, target.urls?.(noteId));
  if (!target.isOpen(noteId)) return;
  const { editor } = target;
  if (position !== null) {
    const at = Math.min(Math.max(position, 0), editor.state.doc.content.size);
    editor.chain().focus().insertContentAt(at, node).run();
  } else if (editor.state.selection instanceof NodeSelection) {
    // A selected node is not replaced: the file goes after it.
    editor.chain().focus().insertContentAt(editor.state.selection.to, node).run();
  } else {
    editor.chain().focus().insertContent(node).run();
  }
  cursorAfterNode(editor);
  cursorOutOfLink(editor);
}

// A picture or voice memo just put in is left selected, where the next key
// typed would replace it: the cursor goes after it, into the line that
// follows or a new empty one.
function cursorAfterNode(editor: Editor): void {
  const { selection, doc } = editor.state;
  if (!(selection instanceof NodeSelection)) return;
  const end = selection.to;
  if (doc.resolve(end).nodeAfter?.isTextblock) {
    editor.commands.setTextSelection(end + 1);
  } else {
    editor.chain().insertContentAt(end, { type: 'paragraph' }).setTextSelection(end + 1).run();
  }
}

// The cursor at the end of a file link just put in: what is typed next goes
// beside the link, not into the file's name.
function cursorOutOfLink(editor: Editor): void {
  const { state } = editor;
  const link = state.schema.marks.link;
  const cursor = state.selection.empty ? state.selection.$from : null;
  if (!link || !cursor || !link.isInSet(cursor.marks())) return;
  editor.view.dispatch(state.tr.setStoredMarks(link.removeFromSet(cursor.marks())));
}

export const OPEN_ANYWAY_TITLE = 'Anhang öffnen?';

type OpenQuestion = Extract<OpenAttachmentAnswer, { ask: unknown }>['ask'];

// "type": the name says a type that can run a program (or an unknown one);
// "content": the bytes are not of the type the name says.
export function openAnywayText(name: string | null, reason: OpenQuestion = 'type'): string {
  const named = name ? `„${name}“` : 'Dieser Anhang';
  const why = reason === 'content' ? 'enthält etwas anderes, als sein Name sagt, und kann' : 'kann';
  return `${named} ${why} ein Programm ausführen. Trotzdem öffnen?`;
}

const askToOpen = (name: string | null, reason: OpenQuestion): Promise<boolean> =>
  showConfirm(OPEN_ANYWAY_TITLE, openAnywayText(name, reason), { ok: 'Öffnen', danger: true });

export const NO_PROGRAM_TITLE = 'PDF ansehen?';

// A PDF the system has no program for: its text, and the page's own
// viewer when there is one to show it in.
async function offerViewer(text: string, view?: () => void): Promise<void> {
  if (!view) {
    showError(text);
    return;
  }
  const message = `${text} Die PDF lässt sich hier ansehen.`;
  if (await showConfirm(NO_PROGRAM_TITLE, message, { ok: 'Ansehen & markieren' })) view();
}

// Opens an attachment with the system. One that can run a program by its
// name or type, or one the page does not know (null), is opened only after
// the user agrees; so is one that the adapter finds of no known harmless
// type by the file it wrote, when it answers so. `view` shows a PDF in the
// page's viewer, offered when the system has no program for it.
export async function openAttachmentAsking(
  id: string,
  known: Pick<Attachment, 'name' | 'mime'> | null,
  view?: () => void,
): Promise<void> {
  let confirmed = false;
  if (known === null || mayRunProgram(known.name, known.mime)) {
    if (!(await askToOpen(known ? copyName(known.name) : null, 'type'))) return;
    confirmed = true;
  }
  try {
    let answer = await getApi().openAttachment(id, confirmed);
    if (answer && 'ask' in answer) {
      if (confirmed || !(await askToOpen(answer.name, answer.ask))) return;
      answer = await getApi().openAttachment(id, true);
    }
    if (answer && 'noProgram' in answer) await offerViewer(answer.noProgram, view);
  } catch (err) {
    showError(err);
  }
}
