// The companion's browser database: nine object stores holding the records
// in their JSON form plus a few local-only fields.
import { openDB, type DBSchema, type IDBPDatabase } from 'idb';
import type { Attachment, Note, Notebook, SavedSearch, Stack, Tag, Template } from '../types';

export const DEFAULT_DB_NAME = 'tarvellon';
// 2: records carry their sync base (SyncMarks). No store changed; opening
// version 2 makes pages still on version 1, which change records without
// keeping a base, close their connection.
export const DB_VERSION = 2;

// 1 while the record waits for upload, 0 after.
export type Dirty = 0 | 1;

// baseRev: the server's rev of the record as this device last had it from
// the server (received, or its push accepted). base: while dirty, the
// record's wire form as it was at baseRev, what a merge compares against.
// Records stored before version 2 have neither until next received.
// sent: the wire forms of pushes no reply has answered yet (the server may
// have stored any of them), kept until one does.
export interface SyncMarks {
  dirty: Dirty;
  baseRev?: number;
  base?: Record<string, unknown>;
  sent?: Record<string, unknown>[];
}

export type StoredStack = Stack & SyncMarks;
export type StoredNotebook = Notebook & SyncMarks;
export type StoredTag = Tag & SyncMarks;
export type StoredNote = Note & SyncMarks & { reminderNotifiedAt?: number | null };
// recognitionFailure: why this device could not read the file for its text.
// uploadRefused: the hash and size ("hash:size") the file had when the
// server refused it for good; kept here only.
export type StoredAttachment = Attachment & SyncMarks & {
  blob?: Blob;
  uploaded: 0 | 1;
  recognitionFailure?: string;
  uploadRefused?: string;
};
export type StoredTemplate = Template & SyncMarks;
export type StoredSavedSearch = SavedSearch & SyncMarks;

export interface StoredVersion {
  id: string;
  noteId: string;
  title: string;
  content: string;
  savedAt: number;
}

export interface MetaRow {
  key: string;
  value: unknown;
}

export interface CompanionSchema extends DBSchema {
  stacks: { key: string; value: StoredStack; indexes: { dirty: number } };
  notebooks: { key: string; value: StoredNotebook; indexes: { stackId: string; dirty: number } };
  tags: { key: string; value: StoredTag; indexes: { parentId: string; dirty: number } };
  notes: {
    key: string;
    value: StoredNote;
    indexes: { notebookId: string; updatedAt: number; dirty: number; tagIds: string };
  };
  attachments: {
    key: string;
    value: StoredAttachment;
    indexes: { noteId: string; dirty: number; uploaded: number };
  };
  templates: { key: string; value: StoredTemplate; indexes: { dirty: number } };
  savedSearches: { key: string; value: StoredSavedSearch; indexes: { dirty: number } };
  versions: { key: string; value: StoredVersion; indexes: { noteId: string; savedAt: number } };
  meta: { key: string; value: MetaRow };
}

export type CompanionDb = IDBPDatabase<CompanionSchema>;

export type SyncedStoreName = 'stacks' | 'notebooks' | 'tags' | 'notes' | 'attachments' | 'templates' | 'savedSearches';

export const SYNCED_STORES: readonly SyncedStoreName[] = [
  'stacks', 'notebooks', 'tags', 'notes', 'attachments', 'templates', 'savedSearches',
]; // prettier-ignore

// What the page hears about its connection to the database, each with the
// text to show the user.
export interface DbLifecycle {
  // Another page waits to open a newer version: this page is to stop using
  // the database; the connection closes once the returned promise settles.
  blocking?(text: string): void | Promise<void>;
  // This page waits to open a newer version while an older page keeps its
  // connection open.
  blocked?(text: string): void;
  // The browser closed the connection (storage cleared, disk failure).
  terminated?(text: string): void;
}

// How long a page being asked to close may take to finish its writes.
export const CLOSE_GRACE_MS = 3_000;

export const DB_BLOCKING_TEXT = 'Pelvarix wurde in einem anderen Tab aktualisiert. Bitte diese Seite neu laden.';
export const DB_BLOCKED_TEXT =
  'Pelvarix ist in einem anderen Tab noch in einer älteren Version geöffnet. Bitte den anderen Tab schließen oder neu laden – danach geht es hier weiter.';
export const DB_TERMINATED_TEXT = 'Der Browser hat die Datenbank von Pelvarix geschlossen. Bitte diese Seite neu laden.';

// A later version adds to what the earlier ones made.
export function openCompanionDb(
  name: string = DEFAULT_DB_NAME,
  lifecycle: DbLifecycle = {},
  version: number = DB_VERSION,
): Promise<CompanionDb> {
  let closing = false;
  return openDB<CompanionSchema>(name, version, {
    upgrade(db, oldVersion) {
      if (oldVersion < 1) createStores(db);
      // Version 2 keeps the stores as they are.
    },
    blocked: () => lifecycle.blocked?.(DB_BLOCKED_TEXT),
    blocking: (_current, _next, event) => {
      if (closing) return;
      closing = true;
      const raw = event.target as IDBDatabase;
      let grace: ReturnType<typeof setTimeout> | undefined;
      const limit = new Promise<void>((resolve) => (grace = setTimeout(resolve, CLOSE_GRACE_MS)));
      const told = Promise.resolve()
        .then(() => lifecycle.blocking?.(DB_BLOCKING_TEXT))
        .catch((err) => console.error('Datenbank', err));
      void Promise.race([told, limit]).then(() => {
        clearTimeout(grace);
        raw.close();
      });
    },
    terminated: () => lifecycle.terminated?.(DB_TERMINATED_TEXT),
  });
}

function createStores(db: IDBPDatabase<CompanionSchema>): void {
  const stacks = db.createObjectStore('stacks', { keyPath: 'id' });
  stacks.createIndex('dirty', 'dirty');
  const notebooks = db.createObjectStore('notebooks', { keyPath: 'id' });
  notebooks.createIndex('stackId', 'stackId');
  notebooks.createIndex('dirty', 'dirty');
  const tags = db.createObjectStore('tags', { keyPath: 'id' });
  tags.createIndex('parentId', 'parentId');
  tags.createIndex('dirty', 'dirty');
  const notes = db.createObjectStore('notes', { keyPath: 'id' });
  notes.createIndex('notebookId', 'notebookId');
  notes.createIndex('updatedAt', 'updatedAt');
  notes.createIndex('dirty', 'dirty');
  notes.createIndex('tagIds', 'tagIds', { multiEntry: true });
  const attachments = db.createObjectStore('attachments', { keyPath: 'id' });
  attachments.createIndex('noteId', 'noteId');
  attachments.createIndex('dirty', 'dirty');
  attachments.createIndex('uploaded', 'uploaded');
  const templates = db.createObjectStore('templates', { keyPath: 'id' });
  templates.createIndex('dirty', 'dirty');
  const saved = db.createObjectStore('savedSearches', { keyPath: 'id' });
  saved.createIndex('dirty', 'dirty');
  const versions = db.createObjectStore('versions', { keyPath: 'id' });
  versions.createIndex('noteId', 'noteId');
  versions.createIndex('savedAt', 'savedAt');
  db.createObjectStore('meta', { keyPath: 'key' });
}

// The record without its local-only fields: what methods answer and the sync pushes.
type LocalFields =
  | 'dirty'
  | 'blob'
  | 'uploaded'
  | 'reminderNotifiedAt'
  | 'recognitionFailure'
  | 'uploadRefused'
  | 'baseRev'
  | 'base'
  | 'sent';

export function publicRecord<T extends object>(stored: T): Omit<T, LocalFields> {
  const copy = { ...stored } as Record<string, unknown>;
  delete copy.dirty;
  delete copy.baseRev;
  delete copy.base;
  delete copy.sent;
  delete copy.blob;
  delete copy.uploaded;
  delete copy.reminderNotifiedAt;
  delete copy.recognitionFailure;
  delete copy.uploadRefused;
  return copy as Omit<T, LocalFields>;
}

// The record after a local change: dirty, and, when it was clean at a
// known rev, keeping what it was then as its base. A record already dirty
// keeps the base it has.
export function dirtied<T extends SyncMarks>(prev: T, changes: Partial<T>): T {
  const next: T = { ...prev, ...changes, dirty: 1 };
  if (prev.dirty === 0) {
    if (typeof prev.baseRev === 'number') next.base = publicRecord(prev) as Record<string, unknown>;
    else delete next.base;
  }
  return next;
}

export function newId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return 'id-' + Math.random().toString(36).slice(2) + Date.now().toString(36);
}

// Records pulled without optional keys get the defaults of the record form.
export function stackForm(r: Partial<Stack>): Stack {
  return {
    id: String(r.id), name: r.name ?? '', createdAt: r.createdAt ?? 0, updatedAt: r.updatedAt ?? 0,
    deleted: r.deleted ?? false,
  }; // prettier-ignore
}

export function notebookForm(r: Partial<Notebook>): Notebook {
  return {
    id: String(r.id), name: r.name ?? '', stackId: r.stackId ?? null, isDefault: r.isDefault ?? false,
    spaceId: r.spaceId ?? null, createdAt: r.createdAt ?? 0, updatedAt: r.updatedAt ?? 0, deleted: r.deleted ?? false,
  }; // prettier-ignore
}

export function tagForm(r: Partial<Tag>): Tag {
  return {
    id: String(r.id), name: r.name ?? '', parentId: r.parentId ?? null, createdAt: r.createdAt ?? 0,
    updatedAt: r.updatedAt ?? 0, deleted: r.deleted ?? false,
  }; // prettier-ignore
}

export function noteForm(r: Partial<Note>): Note {
  return {
    id: String(r.id), notebookId: r.notebookId ?? '', title: r.title ?? '', content: r.content ?? '',
    text: r.text ?? '', tagIds: Array.isArray(r.tagIds) ? r.tagIds : [], pinned: r.pinned ?? false,
    reminderAt: r.reminderAt ?? null, reminderDone: r.reminderDone ?? false, trashedAt: r.trashedAt ?? null,
    sourceUrl: r.sourceUrl ?? null, shareToken: r.shareToken ?? null, createdAt: r.createdAt ?? 0,
    updatedAt: r.updatedAt ?? 0, deleted: r.deleted ?? false,
  }; // prettier-ignore
}

export function attachmentForm(r: Partial<Attachment>): Attachment {
  return {
    id: String(r.id), noteId: r.noteId ?? '', name: r.name ?? '', mime: r.mime ?? 'application/octet-stream',
    size: r.size ?? 0, hash: r.hash ?? '', recognition: r.recognition ?? null, annotations: r.annotations ?? null,
    createdAt: r.createdAt ?? 0, updatedAt: r.updatedAt ?? 0, deleted: r.deleted ?? false,
  }; // prettier-ignore
}

// What a sync tombstone of a note or attachment keeps besides its id,
// parent and stamps: nothing, so no text of the record outlives it.
export function noteTombstone(): Partial<Note> {
  return {
    title: '', content: '', text: '', tagIds: [], pinned: false, reminderAt: null, reminderDone: false,
    trashedAt: null, sourceUrl: null, shareToken: null, deleted: true,
  }; // prettier-ignore
}

export function attachmentTombstone(): Partial<Attachment> {
  return { name: '', mime: '', size: 0, hash: '', recognition: null, annotations: null, deleted: true };
}

export function templateForm(r: Partial<Template>): Template {
  return {
    id: String(r.id), name: r.name ?? '', content: r.content ?? '', builtin: r.builtin ?? false,
    createdAt: r.createdAt ?? 0, updatedAt: r.updatedAt ?? 0, deleted: r.deleted ?? false,
  }; // prettier-ignore
}

export function savedSearchForm(r: Partial<SavedSearch>): SavedSearch {
  return {
    id: String(r.id), name: r.name ?? '', query: r.query ?? '', createdAt: r.createdAt ?? 0,
    updatedAt: r.updatedAt ?? 0, deleted: r.deleted ?? false,
  }; // prettier-ignore
}

// What this page wrote to the notes store: a record put, or a key deleted.
export type NoteChange = { put: StoredNote } | { deleted: string };

// What one page tells the other pages on the same database after a write:
// the ids of the notes written (null: any note may have changed), or an
// empty list when only other stores changed.
export interface WriteNotice {
  notes: string[] | null;
}

// A counter that moves when the notes store changes in a way the page's
// kept copy cannot follow: a write from another page on the same database
// (told through a broadcast channel), a cleared store or a write
// transaction. Single puts and deletes of this page are told to the
// listeners instead, after they are stored, so the copy follows them.
// Every write of this page is told to the other pages; what they tell is
// handed to the `onRemote` listeners.
export interface NotesWatch {
  generation(): number;
  onChange(listener: (change: NoteChange) => void): void;
  onRemote(listener: (notice: WriteNotice) => void): void;
  // Runs `open` (which opens a write transaction) without moving the
  // counter; the caller tells the changes with `wrote` once it is done.
  quietly<T>(open: () => T): T;
  wrote(change: NoteChange): void;
  close(): void;
}

export const cloneNote = (note: StoredNote): StoredNote =>
  typeof structuredClone === 'function' ? structuredClone(note) : { ...note, tagIds: [...note.tagIds] };

// Local bookkeeping, never worth telling another page.
const UNTOLD_STORES = new Set(['meta']);

export function watchNotes(db: CompanionDb, name: string): NotesWatch {
  let gen = 0;
  let quiet = false;
  const listeners = new Set<(change: NoteChange) => void>();
  const remote = new Set<(notice: WriteNotice) => void>();
  const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('pelvarix-notes-' + name) : null;
  if (channel) {
    channel.onmessage = (event: MessageEvent) => {
      const data = event.data as Partial<WriteNotice> | null;
      const notes = data && Array.isArray(data.notes) ? data.notes.filter((id) => typeof id === 'string') : null;
      if (notes === null || notes.length > 0) gen += 1;
      for (const l of Array.from(remote)) l({ notes });
    };
  }
  const tell = (notice: WriteNotice) => {
    try {
      channel?.postMessage(notice);
    } catch {
      // A closed channel: nobody to tell.
    }
  };
  const bump = () => {
    gen += 1;
  };
  const wrote = (change: NoteChange) => {
    for (const l of Array.from(listeners)) l(change);
    tell({ notes: ['put' in change ? change.put.id : change.deleted] });
  };
  const quietly = <T>(open: () => T): T => {
    quiet = true;
    try {
      return open();
    } finally {
      quiet = false;
    }
  };
  const put = db.put.bind(db);
  const del = db.delete.bind(db);
  const clear = db.clear.bind(db);
  const transaction = db.transaction.bind(db);
  // The shortcuts open their transaction through db.transaction, at once.
  db.put = (async (store: string, value: unknown, ...rest: unknown[]) => {
    const key = await quietly(() => (put as (...a: unknown[]) => Promise<unknown>)(store, value, ...rest));
    if (store === 'notes') wrote({ put: cloneNote(value as StoredNote) });
    else if (!UNTOLD_STORES.has(store)) tell({ notes: [] });
    return key;
  }) as typeof db.put;
  db.delete = (async (store: string, key: unknown) => {
    await quietly(() => (del as (...a: unknown[]) => Promise<void>)(store, key));
    if (store !== 'notes') {
      if (!UNTOLD_STORES.has(store)) tell({ notes: [] });
      return;
    }
    if (typeof key === 'string') wrote({ deleted: key });
    else {
      bump();
      tell({ notes: null });
    }
  }) as typeof db.delete;
  db.clear = (async (store: string) => {
    if (store !== 'notes') {
      await clear(store as never);
      if (!UNTOLD_STORES.has(store)) tell({ notes: [] });
      return;
    }
    bump();
    await (clear as (s: string) => Promise<void>)(store).finally(() => {
      bump();
      tell({ notes: null });
    });
  }) as typeof db.clear;
  db.transaction = ((stores: string | string[], mode?: IDBTransactionMode, ...rest: unknown[]) => {
    const tx = (transaction as (...a: unknown[]) => { done: Promise<void> })(stores, mode, ...rest);
    const names = Array.isArray(stores) ? stores : [stores];
    if (!quiet && mode === 'readwrite') {
      const told = names.filter((n) => !UNTOLD_STORES.has(n));
      const notes = names.includes('notes');
      if (notes) bump();
      if (notes || told.length > 0) {
        const after = () => {
          if (notes) bump();
          tell({ notes: notes ? null : [] });
        };
        tx.done.then(after, after);
      }
    }
    return tx;
  }) as typeof db.transaction;
  return {
    generation: () => gen,
    onChange: (listener) => void listeners.add(listener),
    onRemote: (listener) => void remote.add(listener),
    quietly,
    wrote,
    close: () => {
      listeners.clear();
      remote.clear();
      channel?.close();
    },
  };
}
