// The browser companion: the AppApi over the browser's own database, used
// when the page runs outside the program's window.
import { htmlToText } from '../../editor/noteHtml';
import { sanitizeNoteHtml } from '../../editor/sanitize';
import type {
  AppApi,
  Attachment,
  Backlink,
  Counts,
  ExportFormat,
  NewNote,
  Note,
  NotePatch,
  NoteSummary,
  NoteVersion,
  Notebook,
  SaveBase,
  Stack,
  Tag,
  TaskNote,
} from '../types';
import { SaveConflict } from '../types';
import { ObjectUrlPool } from '../objectUrls';
import {
  cloneNote,
  DEFAULT_DB_NAME,
  newId,
  openCompanionDb,
  publicRecord,
  watchNotes,
  type CompanionDb,
  type DbLifecycle,
  type StoredAttachment,
  type StoredNote,
  type StoredNotebook,
  type StoredTag,
} from './db';
import { BUILTIN_TEMPLATES, WELCOME_CONTENT, WELCOME_TITLE } from './seed';
import { listNotesIn, notesSnapshot } from './list';
import { byName, fail, toSummary } from './summary';

export { toSummary };
import { createSyncClient, type SyncClient } from './sync';

export const REMINDER_FIRST_MS = 2_000;
export const REMINDER_EVERY_MS = 20_000;
export const BACKGROUND_SYNC_MS = 120_000;
export const VERSION_GAP_MS = 300_000;
export const MAX_VERSIONS = 50;
// How long a URL handed to a new tab stays valid: the tab reads it at once.
export const OPENED_URL_MS = 60_000;

// Every character that file systems refuse becomes "_"; at most 120 characters.
export function exportFileName(title: string): string {
  // eslint-disable-next-line no-control-regex
  let name = title.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_').trim();
  if (!name) name = 'Ohne Titel';
  return Array.from(name).slice(0, 120).join('');
}

export function downloadFile(name: string, data: BlobPart | Blob, type: string): void {
  const blob = data instanceof Blob ? new Blob([data], { type }) : new Blob([data], { type });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// Types the companion may show in a tab of its own origin; anything else
// (HTML, SVG, XML, unknown) is downloaded instead, so it never runs here.
export function opensInTab(mime: string): boolean {
  const m = mime.toLowerCase().split(';')[0].trim();
  if (m === 'image/svg+xml' || m.endsWith('+xml') || m.endsWith('/xml')) return false;
  return (
    m === 'application/pdf' || m === 'text/plain' || m.startsWith('image/') || m.startsWith('audio/') ||
    m.startsWith('video/')
  );
}

export function externalAllowed(url: string): boolean {
  return ['http://', 'https://', 'mailto:', 'tel:'].some((p) => url.startsWith(p));
}

// The MD5 routine arrives with the page importer, loaded on first use.
async function md5Of(blob: Blob): Promise<string> {
  const [{ md5Hex }, bytes] = await Promise.all([import('../importGeneric'), blobBytes(blob)]);
  return md5Hex(bytes);
}

export async function blobBytes(blob: Blob): Promise<Uint8Array> {
  if (typeof blob.arrayBuffer === 'function') return new Uint8Array(await blob.arrayBuffer());
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

// What the sync part needs of the local side.
export interface CompanionCore {
  db: CompanionDb;
  seed: Promise<void>;
  now(): number;
  getMeta<T>(key: string, fallback: T): Promise<T>;
  setMeta(key: string, value: unknown): Promise<void>;
  writeNote(note: StoredNote): Promise<void>;
  patchNote(id: string, patch: NotePatch, base?: SaveBase): Promise<Note>;
  // Keeps the note as it stands among its versions.
  snapshotNote(id: string): Promise<boolean>;
  dropSpaceData(spaceId: string): Promise<void>;
  emitChange(): void;
}

export interface WebApiOptions {
  // Timers for reminders and background sync; off in unit tests.
  timers?: boolean;
  now?: () => number;
  fetch?: typeof fetch;
  location?: { protocol: string; hostname: string; origin: string };
  // What the page does when the database connection is to close, waits for
  // an older page, or was closed by the browser.
  lifecycle?: DbLifecycle;
}

export interface WebApi extends AppApi {
  kind: 'web';
  db: CompanionDb;
  ready: Promise<void>;
  // The sync client itself, whose rounds answer their summary.
  sync: SyncClient;
  checkReminders(): Promise<void>;
  close(): void;
}

export async function createWebApi(name: string = DEFAULT_DB_NAME, options: WebApiOptions = {}): Promise<WebApi> {
  // Set once the adapter exists; a connection asked to close stops it first.
  let shutDown: () => void = () => undefined;
  const lifecycle = options.lifecycle ?? {};
  const db = await openCompanionDb(name, {
    blocked: (text) => lifecycle.blocked?.(text),
    blocking: async (text) => {
      try {
        await lifecycle.blocking?.(text);
      } finally {
        shutDown();
      }
    },
    terminated: (text) => {
      shutDown();
      lifecycle.terminated?.(text);
    },
  });
  const notesWatch = watchNotes(db, name);
  const allNotes = notesSnapshot(db, notesWatch);
  const now = options.now ?? (() => Date.now());
  const changeCallbacks = new Set<() => void>();
  const reminderCallbacks = new Set<(note: NoteSummary) => void>();
  const objectUrls = new ObjectUrlPool();

  const emitChange = () => {
    for (const cb of Array.from(changeCallbacks)) {
      try {
        cb();
      } catch (err) {
        console.error(err);
      }
    }
  };

  // Writes of other pages on the same database reach the views as a change
  // event, as the program's own events do; a burst is told once.
  let remoteTimer: ReturnType<typeof setTimeout> | null = null;
  notesWatch.onRemote(() => {
    if (remoteTimer !== null) return;
    remoteTimer = setTimeout(() => {
      remoteTimer = null;
      emitChange();
    }, 0);
  });

  const getMeta = async <T>(key: string, fallback: T): Promise<T> => {
    const row = await db.get('meta', key);
    return row === undefined || row.value === null || row.value === undefined ? fallback : (row.value as T);
  };
  const setMeta = async (key: string, value: unknown) => {
    await db.put('meta', { key, value });
  };

  const writeNote = async (note: StoredNote) => {
    const content = sanitizeNoteHtml(note.content ?? '');
    await db.put('notes', { ...note, content, text: htmlToText(content) });
  };

  const addDefaultNotebook = async (): Promise<StoredNotebook> => {
    const t = now();
    const nb: StoredNotebook = {
      id: newId(), name: 'Erstes Notizbuch', stackId: null, isDefault: true, spaceId: null,
      createdAt: t, updatedAt: t, deleted: false, dirty: 1,
    }; // prettier-ignore
    await db.put('notebooks', nb);
    return nb;
  };

  const liveNotebooksByName = async () =>
    (await db.getAll('notebooks')).filter((n) => !n.deleted).sort(byName);

  const defaultNotebookUnseeded = async (): Promise<StoredNotebook> => {
    const live = await liveNotebooksByName();
    return live.find((n) => n.isDefault) ?? live[0] ?? (await addDefaultNotebook());
  };

  // One transaction, so that two pages opening a fresh database seed once.
  const runSeed = async () => {
    if ((await getMeta('seeded', false)) === true) return;
    const t = now();
    const nb: StoredNotebook = {
      id: newId(), name: 'Erstes Notizbuch', stackId: null, isDefault: true, spaceId: null,
      createdAt: t, updatedAt: t, deleted: false, dirty: 1,
    }; // prettier-ignore
    const content = sanitizeNoteHtml(WELCOME_CONTENT);
    const welcome: StoredNote = {
      id: newId(), notebookId: nb.id, title: WELCOME_TITLE, content, text: htmlToText(content), tagIds: [],
      pinned: false, reminderAt: null, reminderDone: false, trashedAt: null, sourceUrl: null, shareToken: null,
      createdAt: t, updatedAt: t, deleted: false, dirty: 1,
    }; // prettier-ignore
    const tx = db.transaction(['meta', 'notebooks', 'templates', 'notes'], 'readwrite');
    const seeded = await tx.objectStore('meta').get('seeded');
    if (seeded?.value === true) {
      await tx.done;
      return;
    }
    await tx.objectStore('notebooks').put(nb);
    for (const tpl of BUILTIN_TEMPLATES) {
      await tx.objectStore('templates').put({
        id: newId(), name: tpl.name, content: tpl.content, builtin: true, createdAt: t, updatedAt: t,
        deleted: false, dirty: 0,
      }); // prettier-ignore
    }
    await tx.objectStore('notes').put(welcome);
    await tx.objectStore('meta').put({ key: 'seeded', value: true });
    await tx.done;
  };

  const seed = runSeed();
  seed.catch((err) => console.error('Erststart', err));

  const defaultNotebook = async () => {
    await seed;
    return defaultNotebookUnseeded();
  };

  const resolveNotebook = async (id: string | null | undefined): Promise<string> => {
    if (id) {
      const nb = await db.get('notebooks', id);
      if (nb && !nb.deleted) return id;
    }
    return (await defaultNotebook()).id;
  };

  async function insertNote(note: NewNote, notebookId: string): Promise<Note> {
    const t = now();
    const stored: StoredNote = {
      id: newId(), notebookId, title: (note.title ?? '').trim(), content: note.content ?? '', text: '',
      tagIds: note.tagIds ? [...note.tagIds] : [], pinned: false, reminderAt: note.reminderAt ?? null,
      reminderDone: false, trashedAt: null, sourceUrl: note.sourceUrl ?? null, shareToken: null,
      createdAt: t, updatedAt: t, deleted: false, dirty: 1,
    }; // prettier-ignore
    await writeNote(stored);
    return publicRecord((await db.get('notes', stored.id))!) as Note;
  }

  type TouchStore = 'stacks' | 'notebooks' | 'tags' | 'templates' | 'savedSearches' | 'notes';
  const touch = async (store: TouchStore, id: string, changes: Record<string, unknown>) => {
    const rec = await db.get(store, id);
    if (!rec) fail('Nicht gefunden');
    const next = { ...rec, ...changes, updatedAt: now(), dirty: 1 } as never;
    if (store === 'notes') await writeNote(next);
    else await db.put(store, next);
  };

  // Attachments change without failing on a missing id.
  const updateAttachment = async (id: string, changes: Partial<StoredAttachment>, dropBlob = false) => {
    const rec = await db.get('attachments', id);
    if (!rec) return;
    const next: StoredAttachment = { ...rec, ...changes, updatedAt: now(), dirty: 1 };
    if (dropBlob) delete next.blob;
    await db.put('attachments', next);
  };

  // One read-write transaction: the note is read, checked against the base
  // the change started from and written. A change of title or content whose
  // base the note no longer holds is refused; its text becomes a version.
  const patchNote = async (id: string, patch: NotePatch, base?: SaveBase): Promise<Note> => {
    const notebookId = patch.notebookId !== undefined ? await resolveNotebook(patch.notebookId) : undefined;
    const tx = notesWatch.quietly(() => db.transaction(['notes', 'versions'], 'readwrite'));
    const notes = tx.objectStore('notes');
    const note = await notes.get(id);
    if (!note || note.deleted) {
      await tx.done;
      fail('Notiz nicht gefunden');
    }
    const wanted = {
      title: patch.title ?? undefined,
      content: patch.content !== undefined && patch.content !== null ? sanitizeNoteHtml(patch.content) : undefined,
    };
    // Moved on: the note holds neither the base nor the wanted value.
    const moved = (field: 'title' | 'content') =>
      wanted[field] !== undefined && base?.[field] !== undefined && base[field] !== note[field] &&
      wanted[field] !== note[field]; // prettier-ignore
    if (moved('title') || moved('content')) {
      const versions = tx.objectStore('versions');
      const kept = await versions.index('noteId').getAll(id);
      kept.sort((a, b) => a.savedAt - b.savedAt);
      await versions.put({
        id: newId(), noteId: id, title: wanted.title ?? note.title, content: wanted.content ?? note.content,
        savedAt: now(),
      }); // prettier-ignore
      for (const old of kept.slice(0, Math.max(0, kept.length + 1 - MAX_VERSIONS))) await versions.delete(old.id);
      await tx.done;
      throw new SaveConflict();
    }
    const next: StoredNote = { ...note };
    if (notebookId !== undefined) next.notebookId = notebookId;
    if (patch.title !== undefined && patch.title !== null) next.title = patch.title;
    if (wanted.content !== undefined) next.content = wanted.content;
    if (patch.tagIds !== undefined && patch.tagIds !== null) next.tagIds = Array.from(new Set(patch.tagIds));
    if (patch.pinned !== undefined && patch.pinned !== null) next.pinned = patch.pinned;
    if ('reminderAt' in patch && patch.reminderAt !== undefined) {
      next.reminderAt = patch.reminderAt;
      next.reminderDone = false;
      next.reminderNotifiedAt = null;
    }
    if (patch.reminderDone !== undefined && patch.reminderDone !== null) next.reminderDone = patch.reminderDone;
    if (patch.sourceUrl !== undefined) next.sourceUrl = patch.sourceUrl;
    if (patch.shareToken !== undefined) next.shareToken = patch.shareToken;
    next.updatedAt = Math.max(now(), note.updatedAt + 1);
    next.dirty = 1;
    if (wanted.content === undefined) next.content = sanitizeNoteHtml(next.content ?? '');
    next.text = htmlToText(next.content);
    await notes.put(next);
    await tx.done;
    notesWatch.wrote({ put: cloneNote(next) });
    return publicRecord(next) as Note;
  };

  const snapshotVersion = async (noteId: string, gap: number): Promise<boolean> => {
    const note = await db.get('notes', noteId);
    if (!note || note.deleted) return false;
    const versions = (await db.getAllFromIndex('versions', 'noteId', noteId)).sort((a, b) => a.savedAt - b.savedAt);
    const newest = versions[versions.length - 1];
    const t = now();
    if (newest) {
      // Versions saved in the same millisecond all count as the newest.
      const latest = versions.filter((v) => v.savedAt === newest.savedAt);
      if (latest.some((v) => v.title === note.title && v.content === note.content)) return false;
      if (t - newest.savedAt < gap) return false;
    }
    await db.put('versions', { id: newId(), noteId, title: note.title, content: note.content, savedAt: t });
    if (versions.length >= MAX_VERSIONS) {
      for (const old of versions.slice(0, versions.length + 1 - MAX_VERSIONS)) await db.delete('versions', old.id);
    }
    return true;
  };

  const findOrCreateTag = async (raw: string): Promise<Tag> => {
    let name = raw.trim();
    if (name.startsWith('#')) name = name.slice(1);
    name = name.trim();
    if (!name) fail('Tag-Name ist leer');
    const lower = name.toLowerCase();
    const existing = (await db.getAll('tags')).find((t) => !t.deleted && t.name.toLowerCase() === lower);
    if (existing) return publicRecord(existing);
    const t = now();
    const tag: StoredTag = { id: newId(), name, parentId: null, createdAt: t, updatedAt: t, deleted: false, dirty: 1 };
    await db.put('tags', tag);
    return publicRecord(tag);
  };

  const purgeNote = async (id: string) => {
    const tx = notesWatch.quietly(() => db.transaction(['notes', 'attachments', 'versions'], 'readwrite'));
    const t = now();
    const note = await tx.objectStore('notes').get(id);
    let purged: StoredNote | null = null;
    if (note) {
      purged = {
        ...note, deleted: true, title: '', content: '', text: '', tagIds: [], updatedAt: t, dirty: 1,
      }; // prettier-ignore
      await tx.objectStore('notes').put(purged);
    }
    for (const att of await tx.objectStore('attachments').index('noteId').getAll(id)) {
      const next: StoredAttachment = { ...att, deleted: true, updatedAt: t, dirty: 1 };
      delete next.blob;
      await tx.objectStore('attachments').put(next);
    }
    for (const key of await tx.objectStore('versions').index('noteId').getAllKeys(id)) {
      await tx.objectStore('versions').delete(key);
    }
    await tx.done;
    if (purged) notesWatch.wrote({ put: purged });
  };

  const storeAttachment = async (noteId: string, file: Blob, name: string): Promise<Attachment> => {
    const hash = await md5Of(file);
    const t = now();
    const rec: StoredAttachment = {
      id: newId(), noteId, name: name || 'Anhang', mime: file.type || 'application/octet-stream', size: file.size,
      hash, recognition: null, annotations: null, createdAt: t, updatedAt: t, deleted: false, dirty: 1,
      blob: file, uploaded: 0,
    }; // prettier-ignore
    await db.put('attachments', rec);
    return publicRecord(rec);
  };

  const dropSpaceData = async (spaceId: string) => {
    const notebooks = (await db.getAll('notebooks')).filter((n) => n.spaceId === spaceId);
    for (const nb of notebooks) {
      for (const note of await db.getAllFromIndex('notes', 'notebookId', nb.id)) {
        for (const key of await db.getAllKeysFromIndex('attachments', 'noteId', note.id)) {
          await db.delete('attachments', key);
        }
        for (const key of await db.getAllKeysFromIndex('versions', 'noteId', note.id)) await db.delete('versions', key);
        await db.delete('notes', note.id);
      }
      await db.delete('notebooks', nb.id);
    }
    emitChange();
  };

  const core: CompanionCore = {
    db, seed, now, getMeta, setMeta, writeNote, patchNote, dropSpaceData, emitChange,
    snapshotNote: (id) => snapshotVersion(id, 0),
  }; // prettier-ignore
  const sync: SyncClient = createSyncClient(core, { fetch: options.fetch, location: options.location });

  const attachmentBlob = async (id: string): Promise<Blob> => {
    const rec = await db.get('attachments', id);
    if (!rec || rec.deleted) fail('Anhang nicht gefunden');
    if (rec.blob) return rec.blob;
    const blob = await sync.downloadBlob(id);
    const fresh = await db.get('attachments', id);
    if (fresh && !fresh.deleted) await db.put('attachments', { ...fresh, blob });
    return blob;
  };

  // Every answer is one use of the URL, given back through releaseUrl.
  const attachmentUrl = (id: string): Promise<string> => objectUrls.acquire(id, () => attachmentBlob(id));

  const setDefaultNotebook = async (id: string) => {
    for (const nb of await db.getAll('notebooks')) {
      const want = nb.id === id;
      if (nb.isDefault !== want) await db.put('notebooks', { ...nb, isDefault: want, updatedAt: now(), dirty: 1 });
    }
  };

  const liveNotes = async () => (await allNotes()).filter((n) => !n.deleted);

  const createNote = async (note: NewNote): Promise<Note> => insertNote(note, await resolveNotebook(note.notebookId));

  const reminderDue = (n: StoredNote, t: number) =>
    !n.deleted && n.trashedAt === null && n.reminderAt !== null && n.reminderAt <= t && !n.reminderDone &&
    !(typeof n.reminderNotifiedAt === 'number' && n.reminderNotifiedAt >= n.reminderAt); // prettier-ignore

  // Stamps the note as announced, reading it again inside the write
  // transaction so that a save made since is kept; null when the note is no
  // longer due or another page stamped it first.
  const stampReminder = async (id: string, t: number): Promise<StoredNote | null> => {
    const tx = notesWatch.quietly(() => db.transaction('notes', 'readwrite'));
    const current = await tx.store.get(id);
    if (!current || !reminderDue(current, t)) {
      await tx.done;
      return null;
    }
    const next: StoredNote = { ...current, reminderNotifiedAt: t };
    await tx.store.put(next);
    await tx.done;
    notesWatch.wrote({ put: cloneNote(next) });
    return next;
  };

  const checkReminders = async () => {
    const t = now();
    const due = (await allNotes()).filter((n) => reminderDue(n, t));
    for (const candidate of due) {
      const note = await stampReminder(candidate.id, t);
      if (!note) continue;
      const summary = toSummary(note);
      for (const cb of Array.from(reminderCallbacks)) {
        try {
          cb(summary);
        } catch (err) {
          console.error(err);
        }
      }
      try {
        if (typeof Notification !== 'undefined' && Notification.permission === 'granted') {
          new Notification('⏰ ' + (note.title || 'Erinnerung'), { body: summary.snippet, icon: '/icons/icon-192.png' });
        }
      } catch {
        // A refused notification is not a failure.
      }
    }
  };

  const exportNotes = async (ids: string[], format: ExportFormat): Promise<number> => {
    const notes: Note[] = [];
    for (const id of ids) {
      const n = await db.get('notes', id);
      if (n && !n.deleted) notes.push(publicRecord(n) as Note);
    }
    const fallbackTitle = (t: string) => (t.trim() ? t : 'Ohne Titel');
    if (format === 'enex') {
      const { exportEnex } = await import('./exporter');
      const tags = new Map((await db.getAll('tags')).filter((t) => !t.deleted).map((t) => [t.id, t.name]));
      const items = [];
      for (const note of notes) {
        const atts: { record: Attachment; data: Uint8Array }[] = [];
        for (const a of await db.getAllFromIndex('attachments', 'noteId', note.id)) {
          if (a.deleted) continue;
          try {
            atts.push({ record: publicRecord(a), data: await blobBytes(await attachmentBlob(a.id)) });
          } catch {
            // Left out when its bytes cannot be had.
          }
        }
        items.push({ note, tagNames: note.tagIds.map((t) => tags.get(t)).filter((n): n is string => !!n), atts });
      }
      downloadFile('Pelvarix-Export.enex', await exportEnex(items, now()), 'application/xml');
    } else if (format === 'markdown') {
      const { exportMarkdown } = await import('./exporter');
      for (const note of notes) {
        const title = fallbackTitle(note.title);
        downloadFile(exportFileName(title) + '.md', await exportMarkdown(note.content, title), 'text/markdown');
      }
    } else {
      const { escapeHtml } = await import('../../editor/noteHtml');
      for (const note of notes) {
        const title = fallbackTitle(note.title);
        const text =
          '<!doctype html><meta charset="utf-8"><title>' + escapeHtml(title) + '</title><h1>' + escapeHtml(title) +
          '</h1>' + note.content; // prettier-ignore
        downloadFile(exportFileName(title) + '.html', text, 'text/html');
      }
    }
    return notes.length;
  };

  let importer: Promise<typeof import('../importGeneric')> | null = null;
  const timers: ReturnType<typeof setInterval>[] = [];

  let closed = false;
  const stopAll = () => {
    if (closed) return;
    closed = true;
    for (const t of timers) clearInterval(t);
    if (remoteTimer !== null) clearTimeout(remoteTimer);
    sync.stop();
    notesWatch.close();
    objectUrls.clear();
  };
  shutDown = stopAll;

  const api: WebApi = {
    kind: 'web',
    db,
    ready: seed,
    sync,
    checkReminders,
    close: () => {
      stopAll();
      db.close();
    },

    listStacks: async () => {
      await seed;
      return (await db.getAll('stacks')).filter((s) => !s.deleted).sort(byName).map((s) => publicRecord(s) as Stack);
    },
    createStack: async (name) => {
      const t = now();
      const s = { id: newId(), name: name.trim() || 'Neuer Stapel', createdAt: t, updatedAt: t, deleted: false, dirty: 1 as const };
      await db.put('stacks', s);
      return publicRecord(s);
    },
    renameStack: (id, name) => touch('stacks', id, { name: name.trim() || 'Stapel' }),
    deleteStack: async (id) => {
      for (const nb of await db.getAllFromIndex('notebooks', 'stackId', id)) {
        await db.put('notebooks', { ...nb, stackId: null, updatedAt: now(), dirty: 1 });
      }
      await touch('stacks', id, { deleted: true });
    },
    listNotebooks: async () => {
      await seed;
      return (await liveNotebooksByName()).map((n) => publicRecord(n) as Notebook);
    },
    createNotebook: async (name, stackId = null, spaceId = null) => {
      const t = now();
      const nb: StoredNotebook = {
        id: newId(), name: name.trim() || 'Neues Notizbuch', stackId: spaceId ? null : (stackId ?? null),
        isDefault: false, spaceId: spaceId ?? null, createdAt: t, updatedAt: t, deleted: false, dirty: 1,
      }; // prettier-ignore
      await db.put('notebooks', nb);
      return publicRecord(nb) as Notebook;
    },
    renameNotebook: (id, name) => touch('notebooks', id, { name: name.trim() || 'Notizbuch' }),
    moveNotebookToStack: (id, stackId) => touch('notebooks', id, { stackId: stackId ?? null }),
    moveNotebookToSpace: async (id, spaceId) => {
      const nb = await db.get('notebooks', id);
      if (nb?.isDefault && spaceId) fail('Das Standard-Notizbuch bleibt privat. Lege im Space ein neues Notizbuch an.');
      await touch('notebooks', id, { spaceId: spaceId ?? null, stackId: null });
      for (const note of await db.getAllFromIndex('notes', 'notebookId', id)) {
        await db.put('notes', { ...note, updatedAt: Math.max(now(), note.updatedAt + 1), dirty: 1 });
      }
      await sync.syncNow().catch(() => undefined);
    },
    setDefaultNotebook,
    deleteNotebook: async (id) => {
      const live = await liveNotebooksByName();
      const others = live.filter((n) => n.id !== id);
      if (others.length === 0) fail('Das letzte Notizbuch kann nicht gelöscht werden.');
      const nb = await db.get('notebooks', id);
      const wasDefault = !!nb?.isDefault;
      await touch('notebooks', id, { deleted: true, isDefault: false });
      if (wasDefault) await setDefaultNotebook(others[0].id);
      const target = await defaultNotebook();
      for (const note of await db.getAllFromIndex('notes', 'notebookId', id)) {
        if (note.deleted) continue;
        const t = now();
        await db.put('notes', {
          ...note, trashedAt: note.trashedAt ?? t, pinned: false, notebookId: target.id, updatedAt: t, dirty: 1,
        }); // prettier-ignore
      }
    },
    listTags: async () => {
      await seed;
      return (await db.getAll('tags')).filter((t) => !t.deleted).sort(byName).map((t) => publicRecord(t) as Tag);
    },
    createTag: (name) => findOrCreateTag(name),
    renameTag: async (id, name) => {
      const trimmed = name.trim();
      if (!trimmed) fail('Tag-Name ist leer');
      await touch('tags', id, { name: trimmed });
    },
    setTagParent: async (id, parentId) => {
      const seen = new Set<string>();
      let at = parentId;
      while (at && !seen.has(at)) {
        if (at === id) fail('Ein Tag kann nicht unter sich selbst liegen.');
        seen.add(at);
        at = (await db.get('tags', at))?.parentId ?? null;
      }
      await touch('tags', id, { parentId: parentId ?? null });
    },
    deleteTag: async (id) => {
      for (const note of await db.getAllFromIndex('notes', 'tagIds', id)) {
        if (note.deleted) continue;
        await patchNote(note.id, { tagIds: note.tagIds.filter((t) => t !== id) });
      }
      for (const child of await db.getAllFromIndex('tags', 'parentId', id)) {
        await db.put('tags', { ...child, parentId: null, updatedAt: now(), dirty: 1 });
      }
      await touch('tags', id, { deleted: true });
    },

    listNotes: async (query) => {
      await seed;
      return listNotesIn(db, query, now(), allNotes);
    },
    countNotes: async (query) => {
      await seed;
      return (await listNotesIn(db, { ...query, limit: -1 }, now(), allNotes)).length;
    },
    counts: async () => {
      await seed;
      const c: Counts = { all: 0, trash: 0, reminders: 0, pinned: 0, shared: 0, perNotebook: {}, perTag: {} };
      for (const n of await liveNotes()) {
        if (n.trashedAt !== null) {
          c.trash += 1;
          continue;
        }
        c.all += 1;
        if (n.reminderAt !== null && !n.reminderDone) c.reminders += 1;
        if (n.pinned) c.pinned += 1;
        if (n.shareToken) c.shared += 1;
        c.perNotebook[n.notebookId] = (c.perNotebook[n.notebookId] ?? 0) + 1;
        for (const t of n.tagIds) c.perTag[t] = (c.perTag[t] ?? 0) + 1;
      }
      return c;
    },
    getNote: async (id) => {
      const n = await db.get('notes', id);
      return n && !n.deleted ? (publicRecord(n) as Note) : null;
    },
    createNote,
    updateNote: async (id, patch, base) => {
      await snapshotVersion(id, VERSION_GAP_MS);
      return patchNote(id, patch, base);
    },
    addTagToNote: async (id, tagName) => {
      const tag = await findOrCreateTag(tagName);
      const note = await db.get('notes', id);
      if (!note || note.deleted) fail('Notiz nicht gefunden');
      if (note.tagIds.includes(tag.id)) return publicRecord(note) as Note;
      return patchNote(id, { tagIds: [...note.tagIds, tag.id] });
    },
    trashNote: (id) => touch('notes', id, { trashedAt: now(), pinned: false }),
    restoreNote: async (id) => {
      const note = await db.get('notes', id);
      if (!note) return;
      await touch('notes', id, { trashedAt: null, notebookId: await resolveNotebook(note.notebookId) });
    },
    deleteNoteForever: (id) => purgeNote(id),
    emptyTrash: async () => {
      const trashed = (await liveNotes()).filter((n) => n.trashedAt !== null);
      for (const n of trashed) await purgeNote(n.id);
      return trashed.length;
    },
    duplicateNote: async (id) => {
      const src = await db.get('notes', id);
      if (!src || src.deleted) fail('Notiz nicht gefunden');
      const copy = await createNote({
        notebookId: src.notebookId, title: src.title + ' (Kopie)', content: src.content, tagIds: [...src.tagIds],
      }); // prettier-ignore
      let content = src.content;
      for (const att of await db.getAllFromIndex('attachments', 'noteId', id)) {
        if (att.deleted) continue;
        try {
          const blob = await attachmentBlob(att.id);
          const typed = blob.type ? blob : new Blob([blob], { type: att.mime });
          const made = await storeAttachment(copy.id, typed, att.name);
          content = content.split(att.id).join(made.id);
        } catch {
          // Skipped when its bytes cannot be had.
        }
      }
      return patchNote(copy.id, { content });
    },
    backlinks: async (id) => {
      const needle = 'note:' + id;
      return (await liveNotes())
        .filter((n) => n.id !== id && n.trashedAt === null && n.content.includes(needle))
        .sort((a, b) => b.updatedAt - a.updatedAt)
        .map((n): Backlink => ({ id: n.id, title: n.title, notebookId: n.notebookId, updatedAt: n.updatedAt }));
    },
    listTaskNotes: async () => {
      await seed;
      return (await liveNotes())
        .filter((n) => n.trashedAt === null && n.content.includes('data-type="taskItem"'))
        .map((n): TaskNote => ({ id: n.id, title: n.title, notebookId: n.notebookId, content: n.content, updatedAt: n.updatedAt }));
    },
    listVersions: async (noteId) =>
      (await db.getAllFromIndex('versions', 'noteId', noteId)).sort((a, b) => b.savedAt - a.savedAt) as NoteVersion[],
    snapshotNote: (id) => snapshotVersion(id, 0),
    restoreVersion: async (versionId) => {
      const v = await db.get('versions', versionId);
      if (!v) fail('Version nicht gefunden');
      await snapshotVersion(v.noteId, 0);
      return patchNote(v.noteId, { title: v.title, content: v.content });
    },

    listAttachments: async (noteId) =>
      (await db.getAllFromIndex('attachments', 'noteId', noteId)).filter((a) => !a.deleted).map((a) => publicRecord(a)),
    addAttachment: (noteId, file, name) => storeAttachment(noteId, file, name),
    removeAttachment: (id) => updateAttachment(id, { deleted: true }, true),
    setAttachmentRecognition: async (id, text) => {
      const rec = await db.get('attachments', id);
      if (!rec) return;
      const next: StoredAttachment = { ...rec, recognition: text, updatedAt: now(), dirty: 1 };
      delete next.recognitionFailure;
      await db.put('attachments', next);
    },
    // Local only: the record's time and sync state stay.
    setAttachmentRecognitionFailure: async (id, reason) => {
      const rec = await db.get('attachments', id);
      if (!rec || (rec.recognition !== null && rec.recognition !== undefined)) return;
      await db.put('attachments', { ...rec, recognitionFailure: reason });
    },
    setAttachmentAnnotations: (id, json) => updateAttachment(id, { annotations: json }),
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
    openAttachment: async (id) => {
      const rec = await db.get('attachments', id);
      if (!rec || rec.deleted) fail('Anhang nicht gefunden');
      if (!opensInTab(rec.mime)) {
        downloadFile(rec.name, await attachmentBlob(id), 'application/octet-stream');
        return;
      }
      const url = await attachmentUrl(id);
      window.open(url, '_blank', 'noopener');
      setTimeout(() => objectUrls.release(url), OPENED_URL_MS);
    },
    saveAttachment: async (id) => {
      const rec = await db.get('attachments', id);
      if (!rec) return;
      downloadFile(rec.name, await attachmentBlob(id), rec.mime);
    },

    listTemplates: async () => {
      await seed;
      return (await db.getAll('templates'))
        .filter((t) => !t.deleted)
        .sort((a, b) => (a.builtin === b.builtin ? byName(a, b) : a.builtin ? -1 : 1))
        .map((t) => publicRecord(t));
    },
    createTemplate: async (name, content) => {
      const t = now();
      await db.put('templates', {
        id: newId(), name: name.trim() || 'Vorlage', content: sanitizeNoteHtml(content), builtin: false,
        createdAt: t, updatedAt: t, deleted: false, dirty: 1,
      }); // prettier-ignore
    },
    deleteTemplate: (id) => touch('templates', id, { deleted: true }),
    listSavedSearches: async () =>
      (await db.getAll('savedSearches')).filter((s) => !s.deleted).sort(byName).map((s) => publicRecord(s)),
    createSavedSearch: async (name, query) => {
      const t = now();
      await db.put('savedSearches', {
        id: newId(), name: name.trim() || query, query, createdAt: t, updatedAt: t, deleted: false, dirty: 1,
      }); // prettier-ignore
    },
    deleteSavedSearch: (id) => touch('savedSearches', id, { deleted: true }),

    importInteractive: (notebookId) =>
      new Promise((resolve, reject) => {
        const input = document.createElement('input');
        input.type = 'file';
        input.multiple = true;
        input.accept = '.enex,.md,.markdown,.txt,.html,.htm,image/*,application/pdf';
        input.style.display = 'none';
        input.addEventListener('change', () => {
          const files = Array.from(input.files ?? []);
          input.remove();
          if (files.length === 0) resolve(null);
          else api.importFiles(files, notebookId).then(resolve, reject);
        });
        input.addEventListener('cancel', () => {
          input.remove();
          resolve(null);
        });
        document.body.appendChild(input);
        input.click();
      }),
    importFiles: async (files, notebookId, onProgress) => {
      importer ??= import('../importGeneric');
      const mod = await importer.catch((err) => {
        importer = null;
        throw err;
      });
      return mod.importFilesGeneric(api, files, notebookId, onProgress);
    },
    exportInteractive: (ids, format) => exportNotes(ids, format),

    accountStatus: () => sync.accountStatus(),
    login: (server, email, password, register) => sync.login(server, email, password, register).then(() => undefined),
    logout: () => sync.logout(),
    syncNow: () => sync.syncNow().then(() => undefined),
    shareNote: (id) => sync.shareNote(id),
    unshareNote: (id) => sync.unshareNote(id),
    liveUrl: () => sync.liveUrl(),

    listSpaces: () => sync.listSpaces(),
    createSpace: (name) => sync.createSpace(name),
    renameSpace: (id, name) => sync.renameSpace(id, name),
    deleteSpace: (id) => sync.deleteSpace(id),
    addSpaceMember: (id, email) => sync.addSpaceMember(id, email),
    removeSpaceMember: (id, email) => sync.removeSpaceMember(id, email),
    calendarUrl: (reset = false) => sync.calendarUrl(reset),

    onChange: (callback) => {
      const cb = () => callback();
      changeCallbacks.add(cb);
      return () => {
        changeCallbacks.delete(cb);
      };
    },
    onSyncProgress: (callback) => sync.onProgress(callback),
    onReminder: (callback) => {
      reminderCallbacks.add(callback);
      return () => {
        reminderCallbacks.delete(callback);
      };
    },
    openExternal: async (url) => {
      if (!externalAllowed(url)) fail('Not allowed to open url ' + url);
      window.open(url, '_blank', 'noopener');
    },
  };

  if (options.timers !== false) {
    setTimeout(() => void checkReminders().catch(() => undefined), REMINDER_FIRST_MS);
    timers.push(setInterval(() => void checkReminders().catch(() => undefined), REMINDER_EVERY_MS));
    timers.push(setInterval(() => void sync.backgroundSync(), BACKGROUND_SYNC_MS));
    if (typeof window !== 'undefined') window.addEventListener('online', () => void sync.backgroundSync());
  }
  return api;
}
