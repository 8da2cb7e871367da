// The file phase of a round: the attachment files the server asks for go
// up, the missing images come down. A file refused for good is not sent
// again while it stays the same.
import type { StoredAttachment } from '../db';
import { shownText } from './apply';
import { errorText, seg, SessionExpiredError, type SyncConnection } from './connection';
import type { RoundContext } from './round';

// Images below this size are fetched by the round; other files on demand.
export const IMAGE_DOWNLOAD_LIMIT = 8_388_608;

// An upload answered so is refused for good (too large, invalid): it is not
// sent again while the file stays the same.
const PERMANENT_UPLOAD_STATUSES = new Set([400, 403, 413, 415, 422]);

// What tells a changed file from the one refused.
const fileMark = (att: { hash: string; size: number }) => `${att.hash}:${att.size}`;

// A file refused for good as it is now is not sent again, but named every
// round while the server still lacks it.
const refusedBefore = (a: StoredAttachment) => a.uploadRefused === fileMark(a);

// Why received bytes cannot be the file of the record; null when they can.
// The MD5 decides where the record has one; an empty body is a file only
// when the record's size is 0.
async function refusedDownload(att: { id: string; name: string; size: number; hash: string }, bytes: Uint8Array) {
  const file = `Datei „${shownText(att.name)}“ (Anhang ${att.id})`;
  const later = ' und wurde nicht gespeichert; sie wird beim nächsten Synchronisieren erneut geladen';
  if (att.hash) {
    const { md5Hex } = await import('../../importGeneric');
    if (md5Hex(bytes) !== att.hash.toLowerCase()) return file + ' passt nicht zu ihrer Prüfsumme' + later;
    if (bytes.length === 0 && att.size !== 0) return file + ' kam leer an' + later;
    return null;
  }
  if (bytes.length !== att.size) {
    return file + (bytes.length === 0 ? ' kam leer an' : ' hat nicht die erwartete Größe') + later;
  }
  return null;
}

// The files of the round: those not yet uploaded, the images missing here,
// which of them the server asks for, and the names of those it refused.
export interface FilePlan {
  missing: Set<string>;
  toUpload: StoredAttachment[];
  toDownload: StoredAttachment[];
  refused: string[];
}

// Decides which files go up and which come down and counts them for the
// progress.
export async function planFiles(round: RoundContext): Promise<FilePlan> {
  const { db } = round.conn;
  const { progress } = round;
  const missing = new Set(round.missingBlobs);
  const toUpload = (await db.getAllFromIndex('attachments', 'uploaded', 0)).filter((a) => !a.deleted && a.blob);
  const toDownload = (await db.getAll('attachments')).filter(
    (a) => !a.deleted && !a.blob && a.mime.startsWith('image/') && a.size < IMAGE_DOWNLOAD_LIMIT,
  );
  progress.phase = 'files';
  progress.files = toUpload.filter((a) => missing.has(a.id) && !refusedBefore(a)).length + toDownload.length;
  round.report();
  return { missing, toUpload, toDownload, refused: [] };
}

// Sends the files the server asked for; the others pending are marked
// uploaded, as is a sent file once the server took it.
export async function uploadFiles(round: RoundContext, plan: FilePlan): Promise<void> {
  const { conn, summary, progress } = round;
  for (const att of plan.toUpload) {
    if (plan.missing.has(att.id)) {
      if (refusedBefore(att)) {
        plan.refused.push(att.name);
        continue;
      }
      progress.file += 1;
      round.report();
      const res = await uploadFile(conn, att);
      if (res === 'refused') {
        plan.refused.push(att.name);
        continue;
      }
      if (res === 'skipped') continue;
      summary.uploaded += 1;
    }
    const fresh = await conn.db.get('attachments', att.id);
    if (fresh) {
      const { uploadRefused: _, ...rest } = fresh;
      await conn.db.put('attachments', { ...rest, uploaded: 1 });
    }
  }
}

// 'refused': the server will not take this file as it is; it is marked
// so. 'skipped': not now (unknown to the server yet, or a failure that
// may pass); the next round tries again.
export async function uploadFile(conn: SyncConnection, att: StoredAttachment): Promise<'ok' | 'refused' | 'skipped'> {
  const token = await conn.token();
  if (!token) throw new Error('Nicht angemeldet');
  const res = await conn.reach((await conn.serverAddress()) + '/api/blobs/' + seg(att.id), {
    method: 'PUT',
    body: att.blob,
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': att.mime || 'application/octet-stream' },
    redirect: 'error',
  });
  if (res.ok) return 'ok';
  if (res.status === 401) await conn.expire();
  if (!PERMANENT_UPLOAD_STATUSES.has(res.status)) return 'skipped';
  const fresh = await conn.db.get('attachments', att.id);
  if (fresh) await conn.db.put('attachments', { ...fresh, uploadRefused: fileMark(att) });
  console.warn('Upload abgelehnt', att.id, await errorText(res));
  return 'refused';
}

// Fetches the missing images; a failed one waits for the next round.
export async function downloadFiles(round: RoundContext, plan: FilePlan): Promise<void> {
  const { conn, summary, progress } = round;
  for (const att of plan.toDownload) {
    progress.file += 1;
    round.report();
    let blob: Blob;
    try {
      blob = await downloadBlob(conn, att.id);
    } catch (err) {
      if (err instanceof SessionExpiredError) throw err;
      continue;
    }
    // Bytes that are not the record's file are not kept; the file stays
    // missing, so the next round fetches it again.
    const wrong = await refusedDownload(att, new Uint8Array(await blob.arrayBuffer()));
    if (wrong) {
      summary.errors.push(wrong);
      continue;
    }
    const fresh = await conn.db.get('attachments', att.id);
    if (fresh && !fresh.deleted) await conn.db.put('attachments', { ...fresh, blob });
    summary.downloaded += 1;
  }
}

export async function downloadBlob(conn: SyncConnection, id: string): Promise<Blob> {
  const res = await conn.authorisedFetch('/api/blobs/' + seg(id));
  return res.blob();
}
