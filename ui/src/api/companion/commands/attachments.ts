// Attachments: their records, bytes, URLs and recognition.
import { checkFileToOpen, copyName, harmlessType } from '../../openCheck';
import type { AppApi } from '../../types';
import type { CompanionContext } from '../context';
import { attachmentTombstone, dirtied, publicRecord, type StoredAttachment } from '../db';
import { blobBytes, downloadFile } from '../files';
import { storeAttachment, updateAttachment } from '../records';
import { fail } from '../summary';

// How long a URL handed to a new tab stays valid: the tab reads it at once.
export const OPENED_URL_MS = 60_000;

// The stored bytes, or those the server holds, kept once fetched.
export const attachmentBlob = async (ctx: CompanionContext, id: string): Promise<Blob> => {
  const { db } = ctx;
  const rec = await db.get('attachments', id);
  if (!rec || rec.deleted) fail('Anhang nicht gefunden');
  if (rec.blob) return rec.blob;
  const blob = await ctx.sync.downloadBlob(id);
  const fresh = await db.get('attachments', id);
  if (fresh && !fresh.deleted) await db.put('attachments', { ...fresh, blob });
  return blob;
};

type AttachmentCommands = Pick<
  AppApi,
  | 'listAttachments'
  | 'addAttachment'
  | 'removeAttachment'
  | 'setAttachmentRecognition'
  | 'setAttachmentRecognitionFailure'
  | 'setAttachmentAnnotations'
  | 'pendingRecognition'
  | 'attachmentUrl'
  | 'audioUrl'
  | 'releaseUrl'
  | 'openAttachment'
  | 'saveAttachment'
>;

export function attachmentCommands(ctx: CompanionContext): AttachmentCommands {
  const { db, now, objectUrls } = ctx;
  // Every answer is one use of the URL, given back through releaseUrl.
  const attachmentUrl = (id: string): Promise<string> => objectUrls.acquire(id, () => attachmentBlob(ctx, id));
  return {
    listAttachments: async (noteId) =>
      (await db.getAllFromIndex('attachments', 'noteId', noteId)).filter((a) => !a.deleted).map((a) => publicRecord(a)),
    addAttachment: (noteId, file, name) => storeAttachment(ctx, noteId, file, name),
    removeAttachment: (id) => updateAttachment(ctx, id, attachmentTombstone(), true),
    setAttachmentRecognition: async (id, text) => {
      const rec = await db.get('attachments', id);
      if (!rec) return;
      const next: StoredAttachment = dirtied(rec, { recognition: text, updatedAt: now() });
      delete next.recognitionFailure;
      await db.put('attachments', next);
    },
    // Local only: the record's time and sync state stay.
    setAttachmentRecognitionFailure: async (id, reason) => {
      const rec = await db.get('attachments', id);
      if (!rec || (rec.recognition !== null && rec.recognition !== undefined)) return;
      await db.put('attachments', { ...rec, recognitionFailure: reason });
    },
    setAttachmentAnnotations: (id, json) => updateAttachment(ctx, id, { annotations: json }),
    pendingRecognition: async () =>
      (await db.getAll('attachments'))
        .filter(
          (a) => !a.deleted && (a.recognition === null || a.recognition === undefined) && !!a.blob &&
            a.recognitionFailure === undefined && (a.mime.startsWith('image/') || a.mime === 'application/pdf'),
        ) // prettier-ignore
        .map((a) => publicRecord(a)),
    attachmentUrl,
    audioUrl: attachmentUrl,
    releaseUrl: (url) => objectUrls.release(url),
    // A harmless file (by its name and bytes, as the program decides) opens
    // in a tab of this origin under the type its name says, never the
    // declared one; any other is downloaded once the user confirmed, as
    // bytes without a type, so it never runs here.
    openAttachment: async (id, confirmed = false) => {
      const rec = await db.get('attachments', id);
      if (!rec || rec.deleted) fail('Anhang nicht gefunden');
      const name = copyName(rec.name);
      const blob = await attachmentBlob(ctx, id);
      const check = checkFileToOpen(name, await blobBytes(blob));
      if (check !== 'harmless') {
        if (!confirmed) return { ask: check, name };
        downloadFile(name, blob, 'application/octet-stream');
        return null;
      }
      const type = harmlessType(name)!;
      const url = await objectUrls.acquire(`${id} ${type}`, async () => new Blob([blob], { type }));
      window.open(url, '_blank', 'noopener');
      setTimeout(() => objectUrls.release(url), OPENED_URL_MS);
      return null;
    },
    // Saved under the name without invisible characters; a file of no
    // known harmless type goes without a type.
    saveAttachment: async (id) => {
      const rec = await db.get('attachments', id);
      if (!rec) return;
      const name = copyName(rec.name);
      const blob = await attachmentBlob(ctx, id);
      const harmless = checkFileToOpen(name, await blobBytes(blob)) === 'harmless';
      downloadFile(name, blob, harmless ? harmlessType(name)! : 'application/octet-stream');
    },
  };
}
