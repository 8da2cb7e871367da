// The desktop adapter: every AppApi method as a named command of the
// program, or as a call of the window shell (events, dialogs, opener).
// Top-level argument objects always carry every key (null where absent).
import { findBridge, type ShellBridge, type ShellEvent } from './bridge';
import { ObjectUrlPool } from './objectUrls';
import { readBytes } from './readBytes';
import { RoundErrors } from './roundErrors';
import { LOGIN_CANCELLED, SaveConflict } from './types';
import type {
  AccountStatus,
  AppApi,
  Attachment,
  ExportFormat,
  ImportProgress,
  SyncConflict,
  SyncProgress,
  SyncSummary,
  StoreProgress,
  ImportResult,
  LoginOptions,
  Note,
  NoteSummary,
  Space,
  TagFollowing,
  Unsubscribe,
} from './types';

export const IMPORT_EXTENSIONS = [
  'enex', 'md', 'markdown', 'txt', 'html', 'htm', 'png', 'jpg', 'jpeg', 'gif', 'webp', 'pdf', 'docx', 'xlsx', 'zip',
];

interface DroppedFile {
  path: string;
  name: string;
  size: number;
}

function enc(s: string): string {
  return encodeURIComponent(s);
}

export function createDesktopApi(bridge: ShellBridge | null = findBridge()): AppApi {
  if (!bridge) throw new Error('API not initialised');
  const b = bridge;

  const call = <T>(command: string, args: object = {}): Promise<T> => b.invoke(command, args) as Promise<T>;
  const nothing = async (command: string, args: object = {}): Promise<void> => {
    await b.invoke(command, args);
  };
  const server = <T>(method: string, path: string, body: unknown = null): Promise<T> =>
    call<T>('server_request', { method, path, body });

  // The unsubscribe, and when the shell delivers the events.
  const listen = (event: string, deliver: (e: ShellEvent) => void): [Unsubscribe, Promise<unknown>] => {
    const handler = b.transformCallback((e) => deliver(e as ShellEvent));
    const eventId = b.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler }) as Promise<number>;
    eventId.catch((err) => console.error('Ereignis', event, err));
    const stop = () => {
      eventId.then(
        (id) => {
          b.unregisterListener(event, id);
          return b.invoke('plugin:event|unlisten', { event, eventId: id });
        },
        () => undefined,
      ).catch(() => undefined);
    };
    return [stop, eventId.catch(() => undefined)];
  };
  const subscribe = (event: string, deliver: (e: ShellEvent) => void): Unsubscribe => listen(event, deliver)[0];

  // Names each sign-in that can be cancelled.
  let attempts = 0;
  const login = async (
    address: string,
    email: string,
    password: string,
    register: boolean,
    options: LoginOptions = {},
  ): Promise<void> => {
    const { signal, onSent } = options;
    if (!signal && !onSent) return nothing('account_login', { server: address, email, password, register, attempt: null });
    if (signal?.aborted) throw new Error(LOGIN_CANCELLED);
    const attempt = `${Date.now().toString(36)}-${++attempts}`;
    let stop: Unsubscribe = () => undefined;
    if (onSent) {
      const [unsubscribe, listening] = listen('login-phase', (e) => {
        const phase = e.payload as { attempt?: unknown; phase?: unknown } | null;
        if (phase?.attempt === attempt && phase.phase === 'waiting') onSent();
      });
      stop = unsubscribe;
      await listening;
    }
    const cancel = () => {
      b.invoke('cancel_login', { attempt }).catch(() => undefined);
    };
    signal?.addEventListener('abort', cancel, { once: true });
    try {
      await nothing('account_login', { server: address, email, password, register, attempt });
    } finally {
      signal?.removeEventListener('abort', cancel);
      stop();
    }
  };

  const openDialog = (options: object) =>
    b.invoke('plugin:dialog|open', { options }) as Promise<string | string[] | null>;
  const saveDialog = (options: object) => b.invoke('plugin:dialog|save', { options }) as Promise<string | null>;

  // The paths of dropped files as the window saw them dropped, in the
  // files' order; null unless each file is one of them (same name and size).
  const droppedPaths = async (files: readonly File[]): Promise<string[] | null> => {
    let listed: unknown;
    try {
      listed = await b.invoke('plugin:drop|files', {});
    } catch {
      return null;
    }
    if (!Array.isArray(listed) || files.length === 0) return null;
    const free = listed.filter(
      (d): d is DroppedFile =>
        typeof d === 'object' && d !== null && typeof d.path === 'string' && typeof d.name === 'string' &&
        typeof d.size === 'number',
    );
    const paths: string[] = [];
    for (const file of files) {
      const i = free.findIndex((d) => d.name === file.name && d.size === file.size);
      if (i < 0) return null;
      paths.push(free[i].path);
      free.splice(i, 1);
    }
    return paths;
  };

  const attachmentUrl = (id: string) => Promise.resolve(b.convertFileSrc(id, 'att'));
  // The media backend cannot read the "att" scheme: audio plays from blob:
  // URLs, one per attachment while it is held (releaseUrl gives a use back).
  const audioUrls = new ObjectUrlPool();
  const audioUrl = (id: string): Promise<string> =>
    audioUrls.acquire(id, async () => {
      const res = await fetch(b.convertFileSrc(id, 'att'));
      if (!res.ok) throw new Error(`Anhang nicht gefunden (${res.status})`);
      return res.blob();
    });

  let importer: Promise<typeof import('./importGeneric')> | null = null;

  const api: AppApi = {
    kind: 'desktop',

    listStacks: () => call('list_stacks'),
    createStack: (name) => call('create_stack', { name }),
    renameStack: (id, name) => nothing('rename_stack', { id, name }),
    deleteStack: (id) => nothing('delete_stack', { id }),
    listNotebooks: () => call('list_notebooks'),
    createNotebook: (name, stackId = null, spaceId = null) =>
      call('create_notebook', { name, stackId: stackId ?? null, spaceId: spaceId ?? null }),
    renameNotebook: (id, name) => nothing('rename_notebook', { id, name }),
    moveNotebookToStack: (id, stackId) => nothing('move_notebook_to_stack', { id, stackId: stackId ?? null }),
    moveNotebookToSpace: (id, spaceId) => nothing('move_notebook_to_space', { id, spaceId: spaceId ?? null }),
    setDefaultNotebook: (id) => nothing('set_default_notebook', { id }),
    deleteNotebook: (id) => nothing('delete_notebook', { id }),
    listTags: () => call('list_tags'),
    createTag: (name) => call('create_tag', { name }),
    renameTag: (id, name) => nothing('rename_tag', { id, name }),
    setTagParent: (id, parentId) => nothing('set_tag_parent', { id, parentId: parentId ?? null }),
    deleteTag: (id) => nothing('delete_tag', { id }),

    listNotes: (query, listTicket) => call('list_notes', { query, listTicket: listTicket ?? null }),
    countNotes: (query, listTicket) => call('count_notes', { query, listTicket: listTicket ?? null }),
    counts: () => call('counts'),
    getNote: (id) => call('get_note', { id }),
    createNote: (note) => call('create_note', { note }),
    // A save with a base answers the note and the conflict copy that keeps
    // its text when the note moved on meanwhile.
    updateNote: async (id, patch, base) => {
      if (!base) return call('update_note', { id, patch });
      const saved = await call<{ note: Note; conflictCopy: SyncConflict | null }>('update_note', { id, patch, base });
      if (saved.conflictCopy) throw new SaveConflict([saved.conflictCopy]);
      return saved.note;
    },
    addTagToNote: (id, tagName) => call('add_tag_to_note', { id, tag: tagName }),
    trashNote: (id) => nothing('trash_note', { id }),
    restoreNote: (id) => nothing('restore_note', { id }),
    deleteNoteForever: (id) => nothing('delete_note_forever', { id }),
    emptyTrash: () => call('empty_trash'),
    duplicateNote: (id) => call('duplicate_note', { id }),
    backlinks: (id) => call('backlinks', { id }),
    listTaskNotes: () => call('list_task_notes'),
    listVersions: (noteId) => call('list_versions', { noteId }),
    snapshotNote: (id) => call('snapshot_note', { id }),
    restoreVersion: (versionId) => call('restore_version', { versionId }),

    listAttachments: (noteId) => call('list_attachments', { noteId }),
    addAttachment: async (noteId, file, name) => {
      const bytes = await readBytes(file);
      const headers = { 'x-note-id': enc(noteId), 'x-name': enc(name), 'x-mime': enc(file.type || '') };
      return (await b.invoke('add_attachment', bytes, { headers })) as Attachment;
    },
    removeAttachment: (id) => nothing('remove_attachment', { id }),
    setAttachmentRecognition: (id, text) => nothing('set_attachment_recognition', { id, text }),
    setAttachmentRecognitionFailure: (id, failure) => nothing('set_attachment_recognition', { id, failure }),
    setAttachmentAnnotations: (id, json) => nothing('set_attachment_annotations', { id, json }),
    pendingRecognition: () => call('pending_recognition'),
    attachmentUrl,
    audioUrl,
    releaseUrl: (url) => audioUrls.release(url),
    openAttachment: (id, confirmed) => call('open_attachment', confirmed ? { id, confirmed: true } : { id }),
    saveAttachment: async (id) => {
      const path = await saveDialog({ title: 'Anhang speichern' });
      if (path) await nothing('save_attachment_as', { id, path });
    },

    listTemplates: () => call('list_templates'),
    createTemplate: (name, content) => nothing('create_template', { name, content }),
    deleteTemplate: (id) => nothing('delete_template', { id }),
    listSavedSearches: () => call('list_saved_searches'),
    createSavedSearch: (name, query) => nothing('create_saved_search', { name, query }),
    deleteSavedSearch: (id) => nothing('delete_saved_search', { id }),

    importInteractive: async (notebookId) => {
      const chosen = await openDialog({
        multiple: true,
        title: 'Dateien importieren',
        filters: [
          { name: 'Notizen & Dateien', extensions: IMPORT_EXTENSIONS },
          { name: 'Alle Dateien', extensions: ['*'] },
        ],
      });
      if (chosen === null || chosen === undefined) return null;
      const paths = Array.isArray(chosen) ? chosen : [chosen];
      return call<ImportResult>('import_files', { paths, notebookId: notebookId ?? null });
    },
    importFiles: async (files, notebookId, onProgress) => {
      // Files dropped from the file manager: the program imports them by
      // their paths, as chosen ones, with its progress events.
      const paths = await droppedPaths(files);
      if (paths) return call<ImportResult>('import_files', { paths, notebookId: notebookId ?? null });
      importer ??= import('./importGeneric');
      const mod = await importer.catch((err) => {
        importer = null;
        throw err;
      });
      return mod.importFilesGeneric(api, files, notebookId, onProgress);
    },
    exportInteractive: async (ids, format: ExportFormat) => {
      let path: string | null;
      if (format === 'enex') {
        path = await saveDialog({
          title: 'Als ENEX exportieren',
          defaultPath: 'Pelvarix-Export.enex',
          filters: [{ name: 'ENEX', extensions: ['enex'] }],
        });
      } else {
        const chosen = await openDialog({ directory: true, title: 'Zielordner für den Export wählen' });
        path = Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
      }
      if (!path) return null;
      return call<number>('export_notes', { ids, format, path });
    },
    clipUrl: (url, notebookId, fullPage) =>
      call('clip_url', { url, notebookId: notebookId ?? null, fullPage }),

    accountStatus: () => call<AccountStatus>('account_status'),
    login,
    logout: () => nothing('account_logout'),
    syncNow: async () => {
      const summary = await call<SyncSummary | null>('sync_now');
      if (summary && Array.isArray(summary.errors) && summary.errors.length > 0) throw new RoundErrors(summary);
      return summary ?? undefined;
    },
    shareNote: (id) => call('share_note', { id }),
    unshareNote: (id) => nothing('unshare_note', { id }),
    liveUrl: () => call('live_url'),
    mailSettings: () => call('mail_settings'),
    saveMailSettings: (settings) => nothing('save_mail_settings', { settings }),
    checkMailNow: () => call('check_mail_now'),

    listSpaces: async () => {
      const status = await call<AccountStatus>('account_status');
      if (!status.loggedIn) return [];
      return server<Space[]>('GET', '/api/spaces');
    },
    createSpace: (name) => server<Space>('POST', '/api/spaces', { name }),
    renameSpace: async (id, name) => {
      await server('PATCH', '/api/spaces/' + enc(id), { name });
    },
    deleteSpace: async (id) => {
      await server('DELETE', '/api/spaces/' + enc(id));
      await b.invoke('sync_now', {}).catch(() => undefined);
    },
    addSpaceMember: async (id, email) => {
      await server('POST', '/api/spaces/' + enc(id) + '/members', { email });
    },
    removeSpaceMember: async (id, email) => {
      const status = await call<AccountStatus>('account_status');
      const own = status.email;
      if (own && own.toLowerCase() === email.toLowerCase()) {
        await nothing('leave_space', { id });
      } else {
        await server('DELETE', '/api/spaces/' + enc(id) + '/members/' + enc(email));
      }
    },
    calendarUrl: async (reset = false) => {
      const answer = reset
        ? await server<{ url: string }>('POST', '/api/calendar/reset')
        : await server<{ url: string }>('GET', '/api/calendar');
      return answer.url;
    },

    onChange: (callback) => subscribe('data-changed', () => callback()),
    onReminder: (callback) => subscribe('reminder', (e) => callback(e.payload as NoteSummary)),
    onImportProgress: (callback) => subscribe('import-progress', (e) => callback(e.payload as ImportProgress)),
    onSyncProgress: (callback) => subscribe('sync-progress', (e) => callback(e.payload as SyncProgress)),
    onSyncConflicts: (callback) => subscribe('sync-conflicts', (e) => callback(e.payload as SyncConflict[])),
    onStoreProgress: (callback) => subscribe('store-progress', (e) => callback(e.payload as StoreProgress)),
    onTagsFollowing: (callback) =>
      subscribe('tags-following', (e) => callback(e.payload as Record<string, TagFollowing>)),
    openExternal: (url) => nothing('plugin:opener|open_url', { url, with: null }),
  };
  return api;
}
