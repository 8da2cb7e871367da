// The sync account, sharing and spaces, all answered by the sync session.
import type { AppApi } from '../../types';
import type { CompanionContext } from '../context';

type AccountCommands = Pick<
  AppApi,
  | 'accountStatus'
  | 'login'
  | 'logout'
  | 'syncNow'
  | 'shareNote'
  | 'unshareNote'
  | 'liveUrl'
  | 'listSpaces'
  | 'createSpace'
  | 'renameSpace'
  | 'deleteSpace'
  | 'addSpaceMember'
  | 'removeSpaceMember'
  | 'calendarUrl'
  | 'onSyncProgress'
  | 'onSyncConflicts'
>;

export function accountCommands(ctx: CompanionContext): AccountCommands {
  const { sync } = ctx;
  return {
    accountStatus: () => sync.accountStatus(),
    login: (server, email, password, register, options) =>
      sync.login(server, email, password, register, options).then(() => undefined),
    logout: () => sync.logout(),
    syncNow: () => sync.syncNow(),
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
    onSyncProgress: (callback) => sync.onProgress(callback),
    onSyncConflicts: (callback) => sync.onConflicts(callback),
  };
}
