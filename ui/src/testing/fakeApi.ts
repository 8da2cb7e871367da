// A complete AppApi for the page's tests: every command is a vi.fn() with a
// plain answer (empty lists, no note, the made or changed record echoed,
// signed out, /att/<id> and blob:<id> for files), replaced per test by typed
// overrides; the program's events are fired with emit(). Records with every
// field set, held answers and a call log come with it.
import { vi, type Mock } from 'vitest';
import type {
  AccountStatus,
  AppApi,
  Attachment,
  Counts,
  ImportProgress,
  Note,
  Notebook,
  NoteSummary,
  SavedSearch,
  Space,
  Stack,
  StoreProgress,
  SyncConflict,
  SyncProgress,
  Tag,
  TagFollowing,
  Template,
  Unsubscribe,
} from '../api/types';

type Procedure = (...args: any[]) => any;

export type CommandName = {
  [K in keyof AppApi]-?: NonNullable<AppApi[K]> extends Procedure ? K : never;
}[keyof AppApi];
export type Command<K extends CommandName> = NonNullable<AppApi[K]>;

// Members the program may leave out (mail, web clips, released URLs, some events).
type OptionalName = { [K in CommandName]-?: object extends Pick<AppApi, K> ? K : never }[CommandName];
type RequiredName = Exclude<CommandName, OptionalName>;

// The events a test can fire, with what their listeners get.
export interface FakeEvents {
  change: [];
  reminder: [note: NoteSummary];
  importProgress: [progress: ImportProgress];
  syncProgress: [progress: SyncProgress];
  syncConflicts: [copies: SyncConflict[]];
  storeProgress: [progress: StoreProgress];
  tagsFollowing: [following: Record<string, TagFollowing>];
}
type EventName = keyof FakeEvents;

const EVENT_OF = {
  onChange: 'change',
  onReminder: 'reminder',
  onImportProgress: 'importProgress',
  onSyncProgress: 'syncProgress',
  onSyncConflicts: 'syncConflicts',
  onStoreProgress: 'storeProgress',
  onTagsFollowing: 'tagsFollowing',
} as const satisfies Partial<Record<CommandName, EventName>>;

// A member given as undefined is left out, as by an adapter without it.
export type FakeOverrides = { kind?: AppApi['kind'] } & { [K in CommandName]?: Command<K> | undefined };

export type FakeApi = { kind: AppApi['kind'] } & { [K in RequiredName]: Mock<Command<K>> } & {
  [K in OptionalName]?: Mock<Command<K>>;
} & {
  // Calls every listener of the event that is subscribed now.
  emit<E extends EventName>(name: E, ...payload: FakeEvents[E]): void;
  // How many listeners the event has now.
  listening(name: EventName): number;
};

// Writes one line per call of the named commands into `into` before the
// command runs; `refuse` may throw for a line, which then fails the call
// and is not written.
export interface CallLog {
  into: string[];
  commands: readonly CommandName[];
  refuse?: (line: string) => void;
}

// The command and its arguments: strings as they are, anything else as JSON.
export function callLine(name: string, args: readonly unknown[]): string {
  return [name, ...args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a)))].join(' ');
}

export function fakeNote(id: string, fields: Partial<Note> = {}): Note {
  return {
    id, notebookId: 'nb', title: id, content: '', text: '', tagIds: [], pinned: false, reminderAt: null,
    reminderDone: false, trashedAt: null, sourceUrl: null, shareToken: null, createdAt: 0, updatedAt: 0,
    deleted: false, ...fields,
  }; // prettier-ignore
}

export function fakeSummary(id: string, fields: Partial<NoteSummary> = {}): NoteSummary {
  return {
    id, notebookId: 'nb', title: id, snippet: '', tagIds: [], pinned: false, reminderAt: null, reminderDone: false,
    trashedAt: null, createdAt: 0, updatedAt: 0, thumbnail: null, todoOpen: 0, todoDone: 0, shared: false, ...fields,
  }; // prettier-ignore
}

export function fakeAttachment(id: string, fields: Partial<Attachment> = {}): Attachment {
  return {
    id, noteId: '', name: id, mime: '', size: 0, hash: '', recognition: null, annotations: null, createdAt: 0,
    updatedAt: 0, deleted: false, ...fields,
  }; // prettier-ignore
}

export function fakeNotebook(id: string, fields: Partial<Notebook> = {}): Notebook {
  return {
    id, name: id, stackId: null, isDefault: false, spaceId: null, createdAt: 0, updatedAt: 0, deleted: false,
    ...fields,
  }; // prettier-ignore
}

export function fakeStack(id: string, fields: Partial<Stack> = {}): Stack {
  return { id, name: id, createdAt: 0, updatedAt: 0, deleted: false, ...fields };
}

export function fakeTag(id: string, fields: Partial<Tag> = {}): Tag {
  return { id, name: id, parentId: null, createdAt: 0, updatedAt: 0, deleted: false, ...fields };
}

export function fakeTemplate(id: string, fields: Partial<Template> = {}): Template {
  return { id, name: id, content: '', builtin: false, createdAt: 0, updatedAt: 0, deleted: false, ...fields };
}

export function fakeSavedSearch(id: string, fields: Partial<SavedSearch> = {}): SavedSearch {
  return { id, name: id, query: '', createdAt: 0, updatedAt: 0, deleted: false, ...fields };
}

export function fakeSpace(id: string, fields: Partial<Space> = {}): Space {
  return { id, name: id, role: 'owner', members: [], ...fields };
}

export const SIGNED_OUT: AccountStatus = { loggedIn: false, email: null, server: 'https://s', lastSyncAt: null, pending: 0 };

export const NO_COUNTS: Counts = { all: 0, trash: 0, reminders: 0, pinned: 0, shared: 0, perNotebook: {}, perTag: {} };

type Answers = { [K in RequiredName]: Command<K> };

function plainAnswers(): Answers {
  let made = 0;
  const newId = () => `new-${++made}`;
  const none = async () => {};
  const empty = async () => [];
  return {
    listStacks: empty,
    createStack: async (name) => fakeStack(newId(), { name }),
    renameStack: none,
    deleteStack: none,
    listNotebooks: empty,
    createNotebook: async (name, stackId, spaceId) => fakeNotebook(newId(), { name, stackId: stackId ?? null, spaceId: spaceId ?? null }),
    renameNotebook: none,
    moveNotebookToStack: none,
    moveNotebookToSpace: none,
    setDefaultNotebook: none,
    deleteNotebook: none,
    listTags: empty,
    createTag: async (name) => fakeTag(newId(), { name }),
    renameTag: none,
    setTagParent: none,
    deleteTag: none,
    listNotes: empty,
    countNotes: async () => 0,
    counts: async () => ({ ...NO_COUNTS }),
    getNote: async () => null,
    createNote: async ({ notebookId, title, content, tagIds, reminderAt, sourceUrl }) =>
      fakeNote(newId(), {
        notebookId: notebookId ?? 'nb', title: title ?? '', content: content ?? '', tagIds: tagIds ?? [],
        reminderAt: reminderAt ?? null, sourceUrl: sourceUrl ?? null,
      }), // prettier-ignore
    updateNote: async (id, patch) => {
      const fields: Partial<Note> = {};
      for (const [k, v] of Object.entries(patch)) if (v !== null && v !== undefined) Object.assign(fields, { [k]: v });
      return fakeNote(id, fields);
    },
    addTagToNote: async (id) => fakeNote(id),
    trashNote: none,
    restoreNote: none,
    deleteNoteForever: none,
    emptyTrash: async () => 0,
    duplicateNote: async () => fakeNote(newId()),
    backlinks: empty,
    listTaskNotes: empty,
    listVersions: empty,
    snapshotNote: async () => false,
    restoreVersion: async () => fakeNote(newId()),
    listAttachments: empty,
    addAttachment: async (noteId, file, name) => fakeAttachment(newId(), { noteId, name, mime: file.type, size: file.size }),
    removeAttachment: none,
    setAttachmentRecognition: none,
    setAttachmentRecognitionFailure: none,
    setAttachmentAnnotations: none,
    pendingRecognition: empty,
    attachmentUrl: async (id) => `/att/${id}`,
    audioUrl: async (id) => `blob:${id}`,
    openAttachment: async () => null,
    saveAttachment: none,
    listTemplates: empty,
    createTemplate: none,
    deleteTemplate: none,
    listSavedSearches: empty,
    createSavedSearch: none,
    deleteSavedSearch: none,
    importInteractive: async () => null,
    importFiles: async () => ({ noteIds: [], errors: [] }),
    exportInteractive: async () => null,
    accountStatus: async () => ({ ...SIGNED_OUT }),
    login: none,
    logout: none,
    syncNow: none,
    shareNote: async (id) => `https://s/s/${id}`,
    unshareNote: none,
    liveUrl: async () => null,
    listSpaces: empty,
    createSpace: async (name) => fakeSpace(newId(), { name }),
    renameSpace: none,
    deleteSpace: none,
    addSpaceMember: none,
    removeSpaceMember: none,
    calendarUrl: async () => 'https://s/cal.ics',
    // Events are wired in fakeApi.
    onChange: () => () => {},
    onReminder: () => () => {},
    openExternal: none,
  };
}

// A fake program for the page: the plain answers, replaced by `overrides`
// (a vi.fn() given there is used as it is). The optional members answer
// only when given; the events are all there.
export function fakeApi(overrides: FakeOverrides = {}, log?: CallLog): FakeApi {
  const listeners = new Map<EventName, Set<Procedure>>();
  const subscribe =
    (event: EventName) =>
    (callback: Procedure): Unsubscribe => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(callback);
      return () => void set.delete(callback);
    };
  const members: Record<string, Procedure> = { ...plainAnswers() };
  for (const [member, event] of Object.entries(EVENT_OF)) members[member] = subscribe(event);
  const { kind = 'desktop', ...given } = overrides;
  for (const [name, impl] of Object.entries(given)) {
    if (impl === undefined) delete members[name];
    else members[name] = impl as Procedure;
  }
  const logged = new Set<string>(log?.commands ?? []);
  const api: Record<string, unknown> = {
    kind,
    emit(name: EventName, ...payload: unknown[]) {
      for (const callback of [...(listeners.get(name) ?? [])]) callback(...payload);
    },
    listening: (name: EventName) => listeners.get(name)?.size ?? 0,
  };
  for (const [name, impl] of Object.entries(members)) {
    const run =
      log && logged.has(name)
        ? (...args: unknown[]) => {
            const line = callLine(name, args);
            try {
              log.refuse?.(line);
            } catch (err) {
              return Promise.reject(err);
            }
            log.into.push(line);
            return impl(...args);
          }
        : impl;
    api[name] = vi.isMockFunction(run) ? run : vi.fn(run);
  }
  return api as FakeApi;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

// A promise the test settles itself, for answers the program is slow to give.
export function deferred<T = void>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface HeldCall<K extends CommandName> {
  args: Parameters<Command<K>>;
  release: (value: Awaited<ReturnType<Command<K>>>) => void;
  fail: (error: unknown) => void;
}

// Holds back every answer of the command from now on: each call is listed
// with its arguments until the test releases or fails it.
export function holdAnswers<K extends CommandName>(api: FakeApi, name: K): HeldCall<K>[] {
  const held: HeldCall<K>[] = [];
  const command = api[name] as Mock<Procedure> | undefined;
  if (!command) throw new Error(`fakeApi has no ${name}`);
  command.mockImplementation((...args: Parameters<Command<K>>) => {
    const answer = deferred<Awaited<ReturnType<Command<K>>>>();
    held.push({ args, release: answer.resolve, fail: answer.reject });
    return answer.promise;
  });
  return held;
}
