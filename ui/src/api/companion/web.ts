// The browser companion: the AppApi over the browser's own database, used
// when the page runs outside the program's window. The commands live in
// ./commands, one module per family; this file makes their shared context.
import type { AppApi, NotePatch, NoteSummary } from '../types';
import { ObjectUrlPool } from '../objectUrls';
import { DEFAULT_DB_NAME, openCompanionDb, watchNotes, type CompanionDb } from './db';
import { notesSnapshot } from './list';
import { LAST_STAMP } from './stamps';
import { toSummary } from './summary';
import { createSyncClient, type SyncClient } from './sync';
import type { CompanionContext, CompanionStore, WebApiOptions } from './context';
import { cleanAttachmentNames, coreOf, patchNote, seedDatabase } from './records';
import { dropGoneTags } from './goneTags';
import { cleanStoredTagNames } from './tagNames';
import { accountCommands } from './commands/account';
import { attachmentCommands } from './commands/attachments';
import { hostCommands } from './commands/host';
import { libraryCommands } from './commands/library';
import { listCommands } from './commands/lists';
import { noteCommands } from './commands/notes';
import { notebookCommands } from './commands/notebooks';
import { REMINDER_EVERY_MS, REMINDER_FIRST_MS, reminderCommands } from './commands/reminders';
import { tagCommands } from './commands/tags';
import { transferCommands } from './commands/transfer';
import { trashCommands } from './commands/trash';
import { versionCommands } from './commands/versions';

export { toSummary };
export type { CompanionCore, WebApiOptions } from './context';
export { blobBytes, downloadFile } from './files';
export { MAX_VERSIONS, VERSION_GAP_MS } from './records';
export { OPENED_URL_MS } from './commands/attachments';
export { externalAllowed } from './commands/host';
export { REMINDER_EVERY_MS, REMINDER_FIRST_MS } from './commands/reminders';
export { exportFileName } from './commands/transfer';

export const BACKGROUND_SYNC_MS = 120_000;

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
  const clock = options.now ?? (() => Date.now());
  const now = () => Math.min(clock(), LAST_STAMP);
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

  // Names an earlier version stored without cleaning them, brought to the
  // rule before any command reads them; a failure there leaves the names
  // as they are and the companion usable.
  const opening: CompanionStore = { db, notesWatch, allNotes, now, seed: Promise.resolve(), emitChange };
  const tagStore = { db, now, patchNote: (id: string, patch: NotePatch) => patchNote(opening, id, patch) };
  const seed = seedDatabase(db, now)
    .then(() => cleanAttachmentNames(db))
    .then(() => cleanStoredTagNames(tagStore).catch((err) => console.error('Tag-Namen', err)))
    // Notes an earlier version left on a deleted tag lose it.
    .then(async () => {
      await dropGoneTags(tagStore).catch((err) => console.error('Tags', err));
    });
  seed.catch((err) => console.error('Erststart', err));

  const core = coreOf({ db, notesWatch, allNotes, now, seed, emitChange });
  const sync = createSyncClient(core, { fetch: options.fetch, location: options.location });
  const ctx: CompanionContext = {
    ...core, notesWatch, allNotes, options, sync, objectUrls, changeCallbacks, reminderCallbacks,
  }; // prettier-ignore
  const { checkReminders, onReminder } = reminderCommands(ctx);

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
    ...notebookCommands(ctx),
    ...tagCommands(ctx),
    ...listCommands(ctx),
    ...noteCommands(ctx),
    ...trashCommands(ctx),
    ...versionCommands(ctx),
    ...attachmentCommands(ctx),
    ...libraryCommands(ctx),
    ...transferCommands(ctx, () => api),
    ...accountCommands(ctx),
    ...hostCommands(ctx),
    onReminder,
  };

  if (options.timers !== false) {
    setTimeout(() => void checkReminders().catch(() => undefined), REMINDER_FIRST_MS);
    timers.push(setInterval(() => void checkReminders().catch(() => undefined), REMINDER_EVERY_MS));
    timers.push(setInterval(() => void sync.backgroundSync(), BACKGROUND_SYNC_MS));
    if (typeof window !== 'undefined') window.addEventListener('online', () => void sync.backgroundSync());
  }
  return api;
}
