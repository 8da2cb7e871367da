// The companion's side of the sync server: sign-in, the sync round with the
// attachment files, sharing, spaces, the calendar link and the live address.
import type { AccountStatus, Note, Space, SyncProgress, SyncSummary } from '../types';
import {
  SYNCED_STORES,
  attachmentForm,
  notebookForm,
  noteForm,
  publicRecord,
  savedSearchForm,
  stackForm,
  tagForm,
  templateForm,
  type StoredAttachment,
  type StoredNote,
  type SyncedStoreName,
} from './db';
import { sanitizeNoteHtml } from '../../editor/sanitize';
import type { CompanionCore } from './web';
import { RoundErrors } from '../roundErrors';

export { RoundErrors };

// The server no longer knows the token (401): the token is gone and every
// step of the round stops.
export class SessionExpiredError extends Error {
  constructor() {
    super('Sitzung abgelaufen, bitte neu anmelden');
    this.name = 'SessionExpiredError';
  }
}


export const FALLBACK_SERVER = 'https://sync.pelvarix.app';
// Meta key of the spaces list last read from the server.
const KNOWN_SPACES = 'knownSpaces';
export const IMAGE_DOWNLOAD_LIMIT = 8_388_608;
// Records per reply of a pull; each page is applied and its rev stored
// before the next is asked for.
export const SYNC_PAGE_LIMIT = 1000;
// One push request carries at most this many records or about this many
// bytes of them, as the program's own sync does.
export const PUSH_BATCH_RECORDS = 2000;
export const PUSH_BATCH_BYTES = 16 * 1024 * 1024;
const WELCOME_TITLES = ['Willkommen bei Pelvarix', 'Willkommen bei Tarvellon'];

export type ChangeSet = Record<SyncedStoreName, Record<string, unknown>[]>;

export interface SyncClient {
  accountStatus(): Promise<AccountStatus>;
  login(server: string, email: string, password: string, register: boolean): Promise<AccountStatus>;
  logout(): Promise<void>;
  syncNow(): Promise<SyncSummary>;
  backgroundSync(): Promise<void>;
  downloadBlob(id: string): Promise<Blob>;
  shareNote(id: string): Promise<string>;
  unshareNote(id: string): Promise<void>;
  liveUrl(): Promise<string | null>;
  listSpaces(): Promise<Space[]>;
  createSpace(name: string): Promise<Space>;
  renameSpace(id: string, name: string): Promise<void>;
  deleteSpace(id: string): Promise<void>;
  addSpaceMember(id: string, email: string): Promise<void>;
  removeSpaceMember(id: string, email: string): Promise<void>;
  calendarUrl(reset: boolean): Promise<string>;
  // The running round's progress, as the program reports its own.
  onProgress(callback: (progress: SyncProgress) => void): () => void;
  stop(): void;
}

interface PageLocation {
  protocol: string;
  hostname: string;
  origin: string;
}

// A companion served over the web comes from its sync server (also one on
// this machine), so its own origin is the address proposed first.
export function defaultServerAddress(loc: PageLocation | undefined): string {
  if (!loc) return FALLBACK_SERVER;
  const web = loc.protocol === 'http:' || loc.protocol === 'https:';
  return web ? loc.origin : FALLBACK_SERVER;
}

// The sign-in did not reach the server at `address`.
export function unreachableAtLogin(address: string): string {
  return `Server nicht erreichbar: bitte die Server-Adresse prüfen (${address})`;
}

export function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h === '[::1]' || h === '::1') return true;
  return /^127\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.test(h) && h.split('.').every((p) => Number(p) <= 255);
}

// A request that never reached the server, and an address that is none.
export const UNREACHABLE = 'Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung prüfen.';
export const BAD_ADDRESS = 'Die Adresse ist ungültig. Bitte die Serveradresse prüfen.';
export const PLAIN_HTTP_REFUSED =
  'Unverschlüsselte Verbindung abgelehnt: http:// ist nur für diesen Rechner erlaubt, bitte eine https://-Adresse verwenden';

// Login address: trimmed, no trailing "/", "https://" when no scheme is given.
export function completeServerAddress(text: string, fallback: string): string {
  let address = text.trim().replace(/\/+$/, '');
  if (!address) address = fallback;
  if (!/^https?:\/\//i.test(address)) address = 'https://' + address;
  return address;
}

// One path segment: ids and tokens from synced data never reach other paths.
export const seg = (value: string) => encodeURIComponent(value);

async function errorText(res: Response): Promise<string> {
  try {
    const body = (await res.json()) as { error?: unknown };
    if (body && typeof body.error === 'string' && body.error) return body.error;
  } catch {
    // Not JSON.
  }
  return 'Server antwortet mit ' + res.status;
}

// An upload answered so is refused for good (too large, invalid): it is not
// sent again while the file stays the same.
const PERMANENT_UPLOAD_STATUSES = new Set([400, 403, 413, 415, 422]);

// Ids that may name a file, as the program's own sync requires of every
// record and file it takes.
const SAFE_ID = /^[0-9A-Za-z-]{1,64}$/;
// At most this many left-out ids are named one by one; the rest are counted.
const NAMED_SKIPS = 20;

// An id or name as a message shows it: control characters replaced, long
// ones cut.
export function shownText(text: string): string {
  const chars = Array.from(text);
  const cut = chars.length > 64 ? chars.slice(0, 64) : chars;
  // eslint-disable-next-line no-control-regex
  const out = cut.map((c) => (/[\u0000-\u001f\u007f]/.test(c) ? '\ufffd' : c)).join('');
  return chars.length > 64 ? out + '\u2026' : out;
}

const RECORD_KINDS: Record<SyncedStoreName, string> = {
  stacks: 'Stapel', notebooks: 'Notizbuch', tags: 'Tag', notes: 'Notiz', attachments: 'Anhang',
  templates: 'Vorlage', savedSearches: 'Gespeicherte Suche',
}; // prettier-ignore

// Counts an id that cannot name a file and names it while there are few.
function skipId(summary: SyncSummary, what: string, id: string) {
  summary.skipped += 1;
  if (summary.skipped <= NAMED_SKIPS) summary.errors.push(`${what} mit ungültiger ID „${shownText(id)}“ übersprungen`);
}

// Why received bytes cannot be the file of the record; null when they can.
// The MD5 decides where the record has one; an empty body is a file only
// when the record's size is 0.
async function refusedDownload(att: { id: string; name: string; size: number; hash: string }, bytes: Uint8Array) {
  const file = `Datei „${shownText(att.name)}“ (Anhang ${att.id})`;
  const later = ' und wurde nicht gespeichert; sie wird beim nächsten Synchronisieren erneut geladen';
  if (att.hash) {
    const { md5Hex } = await import('../importGeneric');
    if (md5Hex(bytes) !== att.hash.toLowerCase()) return file + ' passt nicht zu ihrer Prüfsumme' + later;
    if (bytes.length === 0 && att.size !== 0) return file + ' kam leer an' + later;
    return null;
  }
  if (bytes.length !== att.size) {
    return file + (bytes.length === 0 ? ' kam leer an' : ' hat nicht die erwartete Größe') + later;
  }
  return null;
}

// What tells a changed file from the one refused.
const fileMark = (att: { hash: string; size: number }) => `${att.hash}:${att.size}`;

export function createSyncClient(
  core: CompanionCore,
  opts: { fetch?: typeof fetch; location?: PageLocation } = {},
): SyncClient {
  const { db } = core;
  const doFetch: typeof fetch = opts.fetch ?? ((input, init) => fetch(input, init));
  const loc = opts.location ?? (typeof location !== 'undefined' ? location : undefined);
  const fallbackServer = () => defaultServerAddress(loc);
  let running: Promise<SyncSummary> | null = null;
  let stopped = false;
  const progressCallbacks = new Set<(progress: SyncProgress) => void>();
  const report = (p: SyncProgress) => {
    for (const cb of progressCallbacks) cb({ ...p });
  };

  // A request that does not reach the server says so, with the browser's own words in brackets.
  const reach = async (url: string, init: RequestInit): Promise<Response> => {
    try {
      return await doFetch(url, init);
    } catch (err) {
      throw new Error(`${UNREACHABLE} (${err instanceof Error ? err.message : String(err)})`);
    }
  };

  const serverAddress = async () => (await core.getMeta<string | null>('syncServer', null)) ?? fallbackServer();

  const authorisedFetch = async (path: string, init: RequestInit = {}): Promise<Response> => {
    const token = await core.getMeta<string | null>('syncToken', null);
    if (!token) throw new Error('Nicht angemeldet');
    const headers = new Headers(init.headers);
    headers.set('Authorization', 'Bearer ' + token);
    const res = await reach((await serverAddress()) + path, { ...init, headers, redirect: 'error' });
    if (res.status === 401) {
      await core.setMeta('syncToken', null);
      throw new SessionExpiredError();
    }
    if (res.status < 200 || res.status > 299) throw new Error(await errorText(res));
    return res;
  };

  const jsonRequest = async <T>(method: string, path: string, body?: unknown): Promise<T> => {
    const init: RequestInit = { method };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers = { 'Content-Type': 'application/json' };
    }
    const res = await authorisedFetch(path, init);
    const text = await res.text();
    return (text ? JSON.parse(text) : null) as T;
  };

  const collectDirty = async (): Promise<ChangeSet> => {
    const out = {} as ChangeSet;
    for (const store of SYNCED_STORES) {
      let rows = (await db.getAllFromIndex(store, 'dirty', 1)) as unknown as Record<string, unknown>[];
      if (store === 'templates') rows = rows.filter((r) => !r.builtin);
      out[store] = rows.map((r) => publicRecord(r));
    }
    return out;
  };

  const emptyChanges = () => Object.fromEntries(SYNCED_STORES.map((s) => [s, []])) as unknown as ChangeSet;

  const countChanges = (c: ChangeSet) => SYNCED_STORES.reduce((sum, s) => sum + (c[s]?.length ?? 0), 0);

  // The changes in batches of at most PUSH_BATCH_RECORDS records and about
  // PUSH_BATCH_BYTES bytes, table by table, parents before children; a
  // record larger than the byte limit goes alone. Always at least one batch,
  // so a round without changes still pulls.
  const utf8 = new TextEncoder();
  const pushBatches = (changes: ChangeSet): ChangeSet[] => {
    const batches: ChangeSet[] = [emptyChanges()];
    let records = 0;
    let bytes = 0;
    for (const store of SYNCED_STORES) {
      for (const rec of changes[store]) {
        const size = utf8.encode(JSON.stringify(rec)).length + 1;
        if (records > 0 && (records + 1 > PUSH_BATCH_RECORDS || bytes + size > PUSH_BATCH_BYTES)) {
          batches.push(emptyChanges());
          records = 0;
          bytes = 0;
        }
        batches[batches.length - 1][store].push(rec);
        records += 1;
        bytes += size;
      }
    }
    return batches;
  };

  const markPushedClean = async (sent: ChangeSet) => {
    for (const store of SYNCED_STORES) {
      for (const rec of sent[store]) {
        const local = (await db.get(store, rec.id as string)) as Record<string, unknown> | undefined;
        if (local && local.updatedAt === rec.updatedAt && local.dirty !== 0) {
          await db.put(store, { ...local, dirty: 0 } as never);
        }
      }
    }
  };

  const forms: Record<SyncedStoreName, (r: never) => object> = {
    stacks: stackForm, notebooks: notebookForm, tags: tagForm, notes: noteForm, attachments: attachmentForm,
    templates: templateForm, savedSearches: savedSearchForm,
  }; // prettier-ignore

  // `pushed`: the ids of the notes sent with the batch whose pull this is.
  const applyPulled = async (
    changes: Partial<ChangeSet> | undefined,
    summary: SyncSummary,
    pushed: ReadonlySet<string>,
  ): Promise<number> => {
    let taken = 0;
    const takes = (local: { updatedAt: number; dirty: number } | undefined, updatedAt: number) =>
      !local || updatedAt > local.updatedAt || (updatedAt === local.updatedAt && local.dirty === 0);
    const list = (store: SyncedStoreName) => {
      const l = changes?.[store];
      const records = Array.isArray(l) ? l.filter((r) => r && typeof r === 'object' && typeof r.id === 'string') : [];
      return records.filter((r) => {
        if (SAFE_ID.test(r.id as string)) return true;
        skipId(summary, RECORD_KINDS[store], r.id as string);
        return false;
      });
    };
    for (const store of ['stacks', 'notebooks', 'tags', 'templates', 'savedSearches'] as const) {
      for (const raw of list(store)) {
        const rec = forms[store](raw as never) as Record<string, unknown>;
        if (store === 'templates') rec.builtin = false;
        const local = (await db.get(store, rec.id as string)) as { updatedAt: number; dirty: number } | undefined;
        if (!takes(local, rec.updatedAt as number)) continue;
        await db.put(store, { ...rec, dirty: 0 } as never);
        taken += 1;
      }
    }
    for (const raw of list('attachments')) {
      const rec = attachmentForm(raw as never);
      const local = await db.get('attachments', rec.id);
      if (!takes(local, rec.updatedAt)) continue;
      const next: StoredAttachment = rec.deleted
        ? { ...rec, dirty: 0, uploaded: 0 }
        : {
            ...rec,
            dirty: 0,
            uploaded: local ? local.uploaded : 1,
            ...(local?.blob ? { blob: local.blob } : {}),
            ...(local?.uploadRefused ? { uploadRefused: local.uploadRefused } : {}),
          };
      await db.put('attachments', next);
      taken += 1;
    }
    for (const raw of list('notes')) {
      const rec = noteForm(raw as never);
      const local = await db.get('notes', rec.id);
      if (!takes(local, rec.updatedAt)) continue;
      // A local edit the server has not taken (still to push, or just
      // pushed and refused as older) stays among the note's versions when a
      // different pulled text replaces it.
      const edited = local && !local.deleted && (local.dirty !== 0 || pushed.has(rec.id));
      if (edited && !rec.deleted && (local.title !== rec.title || local.content !== sanitizeNoteHtml(rec.content))) {
        await core.snapshotNote(rec.id);
      }
      const next: StoredNote = { ...rec, dirty: 0 };
      if (local && local.reminderAt === rec.reminderAt && local.reminderNotifiedAt) {
        next.reminderNotifiedAt = local.reminderNotifiedAt;
      }
      await core.writeNote(next);
      if (rec.deleted) {
        for (const key of await db.getAllKeysFromIndex('versions', 'noteId', rec.id)) await db.delete('versions', key);
      }
      taken += 1;
    }
    const defaults = (await db.getAll('notebooks'))
      .filter((n) => !n.deleted && n.isDefault)
      .sort((a, b) => a.createdAt - b.createdAt);
    for (const nb of defaults.slice(1)) {
      await db.put('notebooks', { ...nb, isDefault: false, updatedAt: core.now(), dirty: 1 });
    }
    return taken;
  };

  type SyncAnswer = { rev?: number; changes?: Partial<ChangeSet>; missingBlobs?: string[]; more?: boolean };

  // One round; its progress ends with "done" also when it fails.
  const round = async (): Promise<SyncSummary> => {
    const progress: SyncProgress = {
      phase: 'records', sent: 0, received: 0, receivedTotal: null, file: 0, files: 0, done: false,
    }; // prettier-ignore
    report(progress);
    try {
      return await roundWith(progress);
    } finally {
      progress.done = true;
      report(progress);
    }
  };

  const roundWith = async (progress: SyncProgress): Promise<SyncSummary> => {
    await core.seed;
    const batches = pushBatches(await collectDirty());
    let since = await core.getMeta<number>('syncRev', 0);
    const summary: SyncSummary = { pushed: 0, pulled: 0, uploaded: 0, downloaded: 0, skipped: 0, errors: [] };
    let missingBlobs: string[] = [];
    // Each batch goes with the first page of a pull and is marked clean once
    // that page is answered, before the next batch goes; every page is
    // applied and its rev stored before the next one, so a cut round keeps
    // what was acknowledged and resumes after the last stored page.
    for (const batch of batches) {
      let outgoing = batch;
      const pushedNotes = new Set(batch.notes.map((r) => r.id as string));
      for (let first = true; ; first = false) {
        const answer = await jsonRequest<SyncAnswer>('POST', '/api/sync', {
          since,
          changes: outgoing,
          limit: SYNC_PAGE_LIMIT,
        });
        if (first) {
          await markPushedClean(batch);
          outgoing = emptyChanges();
          summary.pushed += countChanges(batch);
          progress.sent = summary.pushed;
        }
        summary.pulled += await applyPulled(answer?.changes, summary, pushedNotes);
        progress.received += answer?.changes ? countChanges(answer.changes as ChangeSet) : 0;
        if (Array.isArray(answer?.missingBlobs)) missingBlobs = answer.missingBlobs;
        if (typeof answer?.rev !== 'number') break;
        await core.setMeta('syncRev', answer.rev);
        const more = answer.more === true && answer.rev > since;
        since = answer.rev;
        if (!more) break;
        report(progress);
      }
    }
    progress.receivedTotal = progress.received;

    const missing = new Set(missingBlobs);
    const refused: string[] = [];
    const toUpload = (await db.getAllFromIndex('attachments', 'uploaded', 0)).filter((a) => !a.deleted && a.blob);
    const toDownload = (await db.getAll('attachments')).filter(
      (a) => !a.deleted && !a.blob && a.mime.startsWith('image/') && a.size < IMAGE_DOWNLOAD_LIMIT,
    );
    progress.phase = 'files';
    // A file refused for good as it is now is not sent again, but named
    // every round while the server still lacks it.
    const refusedBefore = (a: StoredAttachment) => a.uploadRefused === fileMark(a);
    progress.files = toUpload.filter((a) => missing.has(a.id) && !refusedBefore(a)).length + toDownload.length;
    report(progress);
    for (const att of toUpload) {
      if (missing.has(att.id)) {
        if (refusedBefore(att)) {
          refused.push(att.name);
          continue;
        }
        progress.file += 1;
        report(progress);
        const res = await doUpload(att);
        if (res === 'refused') {
          refused.push(att.name);
          continue;
        }
        if (res === 'skipped') continue;
        summary.uploaded += 1;
      }
      const fresh = await db.get('attachments', att.id);
      if (fresh) {
        const { uploadRefused: _, ...rest } = fresh;
        await db.put('attachments', { ...rest, uploaded: 1 });
      }
    }

    for (const att of toDownload) {
      progress.file += 1;
      report(progress);
      let blob: Blob;
      try {
        blob = await downloadBlob(att.id);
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
      const fresh = await db.get('attachments', att.id);
      if (fresh && !fresh.deleted) await db.put('attachments', { ...fresh, blob });
      summary.downloaded += 1;
    }
    if (refused.length > 0) {
      summary.errors.push('Vom Server abgelehnt und übersprungen: ' + refused.map(shownText).join(', '));
    }
    if (summary.skipped > NAMED_SKIPS) {
      const more = summary.skipped - NAMED_SKIPS;
      summary.errors.push(
        `${more.toLocaleString('de-DE')} ${more === 1 ? 'weiterer Eintrag' : 'weitere Einträge'} mit ungültiger ID übersprungen`,
      );
    }
    await core.setMeta('syncLast', core.now());
    if (summary.pulled > 0 || summary.downloaded > 0) core.emitChange();
    if (summary.errors.length > 0) throw new RoundErrors(summary);
    return summary;
  };

  // 'refused': the server will not take this file as it is; it is marked
  // so. 'skipped': not now (unknown to the server yet, or a failure that
  // may pass); the next round tries again.
  const doUpload = async (att: StoredAttachment): Promise<'ok' | 'refused' | 'skipped'> => {
    const token = await core.getMeta<string | null>('syncToken', null);
    if (!token) throw new Error('Nicht angemeldet');
    const res = await reach((await serverAddress()) + '/api/blobs/' + seg(att.id), {
      method: 'PUT',
      body: att.blob,
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': att.mime || 'application/octet-stream' },
      redirect: 'error',
    });
    if (res.ok) return 'ok';
    if (res.status === 401) {
      await core.setMeta('syncToken', null);
      throw new SessionExpiredError();
    }
    if (!PERMANENT_UPLOAD_STATUSES.has(res.status)) return 'skipped';
    const fresh = await db.get('attachments', att.id);
    if (fresh) await db.put('attachments', { ...fresh, uploadRefused: fileMark(att) });
    console.warn('Upload abgelehnt', att.id, await errorText(res));
    return 'refused';
  };

  const downloadBlob = async (id: string): Promise<Blob> => {
    const res = await authorisedFetch('/api/blobs/' + seg(id));
    return res.blob();
  };

  const syncNow = (): Promise<SyncSummary> => {
    if (running) return running;
    const p = round().finally(() => {
      if (running === p) running = null;
    });
    running = p;
    return p;
  };

  const pendingCount = async () => countChanges(await collectDirty());

  const accountStatus = async (): Promise<AccountStatus> => ({
    loggedIn: !!(await core.getMeta<string | null>('syncToken', null)),
    email: await core.getMeta<string | null>('syncEmail', null),
    server: await serverAddress(),
    lastSyncAt: await core.getMeta<number | null>('syncLast', null),
    pending: await pendingCount(),
  });

  const onlyFirstRunContent = async (): Promise<boolean> => {
    const notes = (await db.getAll('notes')).filter((n) => !n.deleted);
    if (notes.length > 1) return false;
    if (notes.some((n) => n.updatedAt !== n.createdAt || !WELCOME_TITLES.includes(n.title))) return false;
    if ((await db.getAll('notebooks')).filter((n) => !n.deleted).length > 1) return false;
    for (const store of ['stacks', 'tags', 'attachments', 'savedSearches'] as const) {
      if ((await db.count(store)) > 0) return false;
    }
    return true;
  };

  const switchAccount = async () => {
    if (await onlyFirstRunContent()) {
      await db.clear('notes');
      await db.clear('notebooks');
      await db.clear('versions');
    }
    for (const store of SYNCED_STORES) {
      for (const rec of (await db.getAll(store)) as unknown as Record<string, unknown>[]) {
        if (store === 'templates' && rec.builtin) continue;
        const next: Record<string, unknown> = { ...rec, dirty: 1 };
        if (store === 'attachments') {
          next.uploaded = 0;
          delete next.uploadRefused;
        }
        await db.put(store, next as never);
      }
    }
    await core.setMeta('syncRev', 0);
    await core.setMeta(KNOWN_SPACES, null);
  };

  const login = async (server: string, email: string, password: string, register: boolean) => {
    const address = completeServerAddress(server, fallbackServer());
    let host: string;
    try {
      host = new URL(address).hostname;
    } catch {
      throw new Error(BAD_ADDRESS);
    }
    if (address.toLowerCase().startsWith('http://') && !isLoopbackHost(host)) throw new Error(PLAIN_HTTP_REFUSED);
    let res: Response;
    try {
      res = await doFetch(address + '/api/auth/' + (register ? 'register' : 'login'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email, password }),
        redirect: 'error',
      });
    } catch {
      throw new Error(unreachableAtLogin(address));
    }
    let body: { token?: unknown; email?: unknown; error?: unknown } = {};
    try {
      const parsed = JSON.parse(await res.text());
      if (parsed && typeof parsed === 'object') body = parsed;
    } catch {
      // No JSON: an empty answer.
    }
    if (res.status < 200 || res.status > 299) {
      throw new Error(typeof body.error === 'string' && body.error ? body.error : 'Server antwortet mit ' + res.status);
    }
    if (typeof body.token !== 'string' || !body.token) {
      throw new Error('Server antwortet ohne Anmeldung (kein Token)');
    }
    const accountEmail = typeof body.email === 'string' ? body.email : email.trim();
    const storedEmail = await core.getMeta<string | null>('syncEmail', null);
    const storedServer = await core.getMeta<string | null>('syncServer', null);
    if (accountEmail !== storedEmail || address !== storedServer) await switchAccount();
    await core.setMeta('syncServer', address);
    await core.setMeta('syncToken', body.token);
    await core.setMeta('syncEmail', accountEmail);
    await syncNow().catch(() => undefined);
    return accountStatus();
  };

  return {
    accountStatus,
    login,
    logout: async () => {
      await core.setMeta('syncToken', null);
      await core.setMeta(KNOWN_SPACES, null);
    },
    syncNow,
    backgroundSync: async () => {
      if (stopped) return;
      if (typeof navigator !== 'undefined' && navigator.onLine === false) return;
      if (!(await core.getMeta<string | null>('syncToken', null))) return;
      await syncNow().catch(() => undefined);
    },
    downloadBlob,
    shareNote: async (id) => {
      // The note must be on the server; what else the round left undone
      // does not stand in the way.
      await syncNow().catch((err) => {
        if (!(err instanceof RoundErrors)) throw err;
      });
      const answer = await jsonRequest<{ token: string; url: string }>('POST', '/api/shares', { noteId: id });
      await core.patchNote(id, { shareToken: answer.token });
      void syncNow().catch(() => undefined);
      return answer.url;
    },
    unshareNote: async (id) => {
      const note = (await db.get('notes', id)) as Note | undefined;
      if (note?.shareToken) await authorisedFetch('/api/shares/' + seg(note.shareToken), { method: 'DELETE' });
      await core.patchNote(id, { shareToken: null });
      void syncNow().catch(() => undefined);
    },
    liveUrl: async () => {
      const token = await core.getMeta<string | null>('syncToken', null);
      if (!token) return null;
      return (await serverAddress()).replace(/^http/, 'ws') + '/api/live?token=' + encodeURIComponent(token);
    },
    // The last list the server gave is kept, so the spaces stay grouped
    // while the server cannot be asked.
    listSpaces: async () => {
      if (!(await core.getMeta<string | null>('syncToken', null))) return [];
      let list: Space[];
      try {
        list = (await jsonRequest<Space[]>('GET', '/api/spaces')) ?? [];
      } catch (err) {
        const known = await core.getMeta<Space[] | null>(KNOWN_SPACES, null);
        if (Array.isArray(known) && (await core.getMeta<string | null>('syncToken', null))) return known;
        throw err;
      }
      await core.setMeta(KNOWN_SPACES, list);
      return list;
    },
    createSpace: (name) => jsonRequest<Space>('POST', '/api/spaces', { name }),
    renameSpace: async (id, name) => {
      await jsonRequest('PATCH', '/api/spaces/' + seg(id), { name });
    },
    deleteSpace: async (id) => {
      await jsonRequest('DELETE', '/api/spaces/' + seg(id));
      await syncNow().catch(() => undefined);
    },
    addSpaceMember: async (id, email) => {
      await jsonRequest('POST', '/api/spaces/' + seg(id) + '/members', { email });
    },
    removeSpaceMember: async (id, email) => {
      await jsonRequest('DELETE', '/api/spaces/' + seg(id) + '/members/' + seg(email));
      const own = await core.getMeta<string | null>('syncEmail', null);
      if (own && own.toLowerCase() === email.toLowerCase()) await core.dropSpaceData(id);
    },
    calendarUrl: async (reset) => {
      const answer = reset
        ? await jsonRequest<{ url: string }>('POST', '/api/calendar/reset')
        : await jsonRequest<{ url: string }>('GET', '/api/calendar');
      return answer.url;
    },
    onProgress: (callback) => {
      progressCallbacks.add(callback);
      return () => {
        progressCallbacks.delete(callback);
      };
    },
    stop: () => {
      stopped = true;
    },
  };
}
