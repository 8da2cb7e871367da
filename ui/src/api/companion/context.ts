// What the companion's command families share: the database with its change
// notifications, the sync session and the options the adapter was made with.
import type { NotePatch, Note, NoteSummary, SaveBase } from '../types';
import type { ObjectUrlPool } from '../objectUrls';
import type { CompanionDb, DbLifecycle, NotesWatch, StoredNote } from './db';
import type { SyncClient } from './sync';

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

// The database as the record helpers see it: the notes' watch and kept
// copy, the clock, the first start's seeding and the change event.
export interface CompanionStore {
  db: CompanionDb;
  notesWatch: NotesWatch;
  allNotes(): Promise<StoredNote[]>;
  now(): number;
  seed: Promise<void>;
  emitChange(): void;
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
  // The notebook if it is live, else the default one.
  resolveNotebook(id: string | null): Promise<string>;
  emitChange(): void;
}

export interface CompanionContext extends CompanionStore, CompanionCore {
  options: WebApiOptions;
  sync: SyncClient;
  objectUrls: ObjectUrlPool;
  changeCallbacks: Set<() => void>;
  reminderCallbacks: Set<(note: NoteSummary) => void>;
}
