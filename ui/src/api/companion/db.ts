// The companion's browser database: nine object stores holding the records
// in their JSON form plus a few local-only fields.
import { openDB, type DBSchema, type IDBPDatabase } from 'idb';
import type { Attachment, Note, Notebook, SavedSearch, Stack, Tag, Template } from '../types';

export const DEFAULT_DB_NAME = 'tarvellon';
export const DB_VERSION = 1;

// 1 while the record waits for upload, 0 after.
export type Dirty = 0 | 1;

export type StoredStack = Stack & { dirty: Dirty };
export type StoredNotebook = Notebook & { dirty: Dirty };
export type StoredTag = Tag & { dirty: Dirty };
export type StoredNote = Note & { dirty: Dirty; reminderNotifiedAt?: number | null };
export type StoredAttachment = Attachment & { dirty: Dirty; blob?: Blob; uploaded: 0 | 1 };
export type StoredTemplate = Template & { dirty: Dirty };
export type StoredSavedSearch = SavedSearch & { dirty: Dirty };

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

export function openCompanionDb(name: string = DEFAULT_DB_NAME): Promise<CompanionDb> {
  return openDB<CompanionSchema>(name, DB_VERSION, {
    upgrade(db) {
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
    },
  });
}

// The record without its local-only fields: what methods answer and the sync pushes.
export function publicRecord<T extends object>(stored: T): Omit<T, 'dirty' | 'blob' | 'uploaded' | 'reminderNotifiedAt'> {
  const copy = { ...stored } as Record<string, unknown>;
  delete copy.dirty;
  delete copy.blob;
  delete copy.uploaded;
  delete copy.reminderNotifiedAt;
  return copy as Omit<T, 'dirty' | 'blob' | 'uploaded' | 'reminderNotifiedAt'>;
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

// A counter that moves when the notes store changes in a way the page's
// kept copy cannot follow: a write from another page on the same database
// (told through a broadcast channel), a cleared store or a write
// transaction. Single puts and deletes of this page are told to the
// listeners instead, after they are stored, so the copy follows them.
export interface NotesWatch {
  generation(): number;
  onChange(listener: (change: NoteChange) => void): void;
  // Runs `open` (which opens a write transaction) without moving the
  // counter; the caller tells the changes with `wrote` once it is done.
  quietly<T>(open: () => T): T;
  wrote(change: NoteChange): void;
  close(): void;
}

const cloneNote = (note: StoredNote): StoredNote =>
  typeof structuredClone === 'function' ? structuredClone(note) : { ...note, tagIds: [...note.tagIds] };

export function watchNotes(db: CompanionDb, name: string): NotesWatch {
  let gen = 0;
  let quiet = false;
  const listeners = new Set<(change: NoteChange) => void>();
  const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('pelvarix-notes-' + name) : null;
  if (channel) channel.onmessage = () => (gen += 1);
  const bump = () => {
    gen += 1;
    channel?.postMessage(1);
  };
  const wrote = (change: NoteChange) => {
    for (const l of Array.from(listeners)) l(change);
    channel?.postMessage(1);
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
    return key;
  }) as typeof db.put;
  db.delete = (async (store: string, key: unknown) => {
    await quietly(() => (del as (...a: unknown[]) => Promise<void>)(store, key));
    if (store !== 'notes') return;
    if (typeof key === 'string') wrote({ deleted: key });
    else bump();
  }) as typeof db.delete;
  db.clear = (async (store: string) => {
    if (store !== 'notes') return clear(store as never);
    bump();
    await (clear as (s: string) => Promise<void>)(store).finally(bump);
  }) as typeof db.clear;
  db.transaction = ((stores: string | string[], mode?: IDBTransactionMode, ...rest: unknown[]) => {
    const tx = (transaction as (...a: unknown[]) => { done: Promise<void> })(stores, mode, ...rest);
    const names = Array.isArray(stores) ? stores : [stores];
    if (!quiet && mode === 'readwrite' && names.includes('notes')) {
      bump();
      tx.done.then(bump, bump);
    }
    return tx;
  }) as typeof db.transaction;
  return {
    generation: () => gen,
    onChange: (listener) => void listeners.add(listener),
    quietly,
    wrote,
    close: () => {
      listeners.clear();
      channel?.close();
    },
  };
}
