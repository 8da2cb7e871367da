// The companion's side of the sync server: sign-in, the sync round with the
// attachment files, sharing, spaces, the calendar link and the live address.
// The parts live in ./sync, one module per area; this file puts them together.
import type { AccountStatus, LoginOptions, Space, SyncConflict, SyncProgress, SyncSummary } from '../types';
import type { CompanionCore } from './web';
import type { PageLocation } from './sync/address';
import { createConnection, type SyncContext } from './sync/connection';
import { forgetAnnounced } from './sync/apply';
import { downloadBlob } from './sync/files';
import { RoundErrors, runRound } from './sync/round';
import { accountStatus, liveUrl, login, logout } from './sync/session';
import { calendarUrl, shareNote, unshareNote } from './sync/sharing';
import * as spaces from './sync/spaces';

export {
  BAD_ADDRESS,
  completeServerAddress,
  defaultServerAddress,
  FALLBACK_SERVER,
  isLoopbackHost,
  PLAIN_HTTP_REFUSED,
  unreachableAtLogin,
} from './sync/address';
export { shownText } from './sync/apply';
export { PUSH_BATCH_BYTES, PUSH_BATCH_RECORDS, type ChangeSet } from './sync/changes';
export { seg, SessionExpiredError, UNREACHABLE } from './sync/connection';
export { IMAGE_DOWNLOAD_LIMIT } from './sync/files';
export { RoundErrors, SYNC_PAGE_LIMIT } from './sync/round';

export interface SyncClient {
  accountStatus(): Promise<AccountStatus>;
  login(server: string, email: string, password: string, register: boolean, options?: LoginOptions): Promise<AccountStatus>;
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
  // The conflict copies of each round that made any, told once per round
  // however many callers wait for it.
  onConflicts(callback: (copies: SyncConflict[]) => void): () => void;
  stop(): void;
}

export function createSyncClient(
  core: CompanionCore,
  opts: { fetch?: typeof fetch; location?: PageLocation } = {},
): SyncClient {
  let running: Promise<SyncSummary> | null = null;
  let stopped = false;
  const progressCallbacks = new Set<(progress: SyncProgress) => void>();
  const report = (p: SyncProgress) => {
    for (const cb of progressCallbacks) cb({ ...p });
  };
  const conflictCallbacks = new Set<(copies: SyncConflict[]) => void>();
  const tellConflicts = (copies: SyncConflict[] | undefined) => {
    if (!copies || copies.length === 0) return;
    for (const cb of conflictCallbacks) cb(copies.map((c) => ({ ...c })));
  };

  // One round at a time: a call while one runs gets that round.
  const syncNow = (): Promise<SyncSummary> => {
    if (running) return running;
    let copies: SyncConflict[] = [];
    // A round that ends names its copies and then forgets them (told first:
    // a page closed in between tells them again rather than never); one
    // that fails keeps them for the next.
    const announce = async () => {
      tellConflicts(copies);
      await forgetAnnounced(core);
    };
    const p = runRound(ctx, report, (made) => (copies = made))
      .then(
        async (summary) => {
          await announce();
          return summary;
        },
        async (err: unknown) => {
          if (err instanceof RoundErrors) await announce();
          throw err;
        },
      )
      .finally(() => {
        if (running === p) running = null;
      });
    running = p;
    return p;
  };
  const ctx: SyncContext = { ...createConnection(core, opts), syncNow };

  return {
    accountStatus: () => accountStatus(ctx),
    login: (server, email, password, register, options) => login(ctx, server, email, password, register, options),
    logout: () => logout(ctx),
    syncNow,
    backgroundSync: async () => {
      if (stopped) return;
      if (typeof navigator !== 'undefined' && navigator.onLine === false) return;
      if (!(await ctx.token())) return;
      await syncNow().catch(() => undefined);
    },
    downloadBlob: (id) => downloadBlob(ctx, id),
    shareNote: (id) => shareNote(ctx, id),
    unshareNote: (id) => unshareNote(ctx, id),
    liveUrl: () => liveUrl(ctx),
    listSpaces: () => spaces.listSpaces(ctx),
    createSpace: (name) => spaces.createSpace(ctx, name),
    renameSpace: (id, name) => spaces.renameSpace(ctx, id, name),
    deleteSpace: (id) => spaces.deleteSpace(ctx, id),
    addSpaceMember: (id, email) => spaces.addSpaceMember(ctx, id, email),
    removeSpaceMember: (id, email) => spaces.removeSpaceMember(ctx, id, email),
    calendarUrl: (reset) => calendarUrl(ctx, reset),
    onProgress: (callback) => {
      progressCallbacks.add(callback);
      return () => {
        progressCallbacks.delete(callback);
      };
    },
    onConflicts: (callback) => {
      conflictCallbacks.add(callback);
      return () => {
        conflictCallbacks.delete(callback);
      };
    },
    stop: () => {
      stopped = true;
    },
  };
}
