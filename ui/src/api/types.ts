// Records and arguments as they cross the command interface, and the
// AppApi contract that every view calls through getApi().

export interface Stack {
  id: string;
  name: string;
  createdAt: number;
  updatedAt: number;
  deleted: boolean;
}

export interface Notebook {
  id: string;
  name: string;
  stackId: string | null;
  isDefault: boolean;
  spaceId: string | null;
  createdAt: number;
  updatedAt: number;
  deleted: boolean;
}

export interface Tag {
  id: string;
  name: string;
  parentId: string | null;
  createdAt: number;
  updatedAt: number;
  deleted: boolean;
}

export interface Note {
  id: string;
  notebookId: string;
  title: string;
  content: string;
  text: string;
  tagIds: string[];
  pinned: boolean;
  reminderAt: number | null;
  reminderDone: boolean;
  trashedAt: number | null;
  sourceUrl: string | null;
  shareToken: string | null;
  createdAt: number;
  updatedAt: number;
  deleted: boolean;
}

export interface Attachment {
  id: string;
  noteId: string;
  name: string;
  mime: string;
  size: number;
  hash: string;
  recognition: string | null;
  annotations: string | null;
  createdAt: number;
  updatedAt: number;
  deleted: boolean;
}

// Opening an attachment: null when it was opened, else nothing was opened
// because the file's name is of no known harmless type ("type") or its
// bytes are not of the type its name says ("content"); `name` is the
// file's name as written.
// null: opened. "ask": opened only once the user agrees. "noProgram": a PDF
// for which the system has no program, with the text to show.
export type OpenAttachmentAnswer = { ask: 'type' | 'content'; name: string } | { noProgram: string } | null;

export interface Template {
  id: string;
  name: string;
  content: string;
  builtin: boolean;
  createdAt: number;
  updatedAt: number;
  deleted: boolean;
}

export interface SavedSearch {
  id: string;
  name: string;
  query: string;
  createdAt: number;
  updatedAt: number;
  deleted: boolean;
}

export type NoteSort =
  | 'updatedDesc'
  | 'updatedAsc'
  | 'createdDesc'
  | 'createdAsc'
  | 'titleAsc'
  | 'titleDesc'
  | 'reminderAsc';

export const NOTE_SORTS: readonly NoteSort[] = [
  'updatedDesc',
  'updatedAsc',
  'createdDesc',
  'createdAsc',
  'titleAsc',
  'titleDesc',
  'reminderAsc',
];

// Unset members are left out, never sent as null.
export interface NoteQuery {
  notebookId?: string;
  stackId?: string;
  tagId?: string;
  trashed?: boolean;
  pinnedOnly?: boolean;
  remindersOnly?: boolean;
  sharedOnly?: boolean;
  // False lists by the sort alone; pinned notes come first otherwise.
  pinnedFirst?: boolean;
  search?: string;
  sort?: NoteSort;
  limit?: number;
}

export interface NotePatch {
  notebookId?: string | null;
  title?: string | null;
  content?: string | null;
  tagIds?: string[] | null;
  pinned?: boolean | null;
  reminderAt?: number | null;
  reminderDone?: boolean | null;
  sourceUrl?: string | null;
  shareToken?: string | null;
}

// The stored title and content a change of them started from. A save is
// refused (SaveConflict) when the note holds neither the base nor the new
// value of a field it changes, and the note keeps what it holds: the
// companion keeps the refused text as a version, the program as a conflict
// copy beside the note, which the refusal names.
export interface SaveBase {
  title?: string;
  content?: string;
  // The tag list a change of the tags was chosen from: what it adds and
  // takes off is applied to the note's tags as they are when it is stored,
  // so a tag added or taken off elsewhere since stays so.
  tagIds?: string[];
  // The title and tags the note is shown with: a note that is gone keeps
  // the save's text as a copy with them (where the save changes no title).
  shown?: { title?: string; tagIds?: string[] };
}

export const SAVE_CONFLICT_TEXT =
  'Die Notiz wurde inzwischen an anderer Stelle geändert. Dein Text ist im Versionsverlauf gesichert.';

export class SaveConflict extends Error {
  // The conflict copy that keeps the refused text, where one was made.
  readonly copies: SyncConflict[];

  constructor(copies: SyncConflict[] = []) {
    super(SAVE_CONFLICT_TEXT);
    this.name = 'SaveConflict';
    this.copies = copies;
  }
}

export function isSaveConflict(err: unknown): boolean {
  return err instanceof SaveConflict;
}

export interface NewNote {
  notebookId?: string | null;
  title?: string;
  content?: string;
  tagIds?: string[];
  reminderAt?: number | null;
  sourceUrl?: string | null;
  createdAt?: number | null;
  updatedAt?: number | null;
}

export interface NoteSummary {
  id: string;
  notebookId: string;
  title: string;
  snippet: string;
  tagIds: string[];
  pinned: boolean;
  reminderAt: number | null;
  reminderDone: boolean;
  trashedAt: number | null;
  createdAt: number;
  updatedAt: number;
  thumbnail: string | null;
  todoOpen: number;
  todoDone: number;
  shared: boolean;
}

export interface Counts {
  all: number;
  trash: number;
  reminders: number;
  pinned: number;
  shared: number;
  perNotebook: Record<string, number>;
  perTag: Record<string, number>;
  // Tags whose notes are still being written after the tag was renamed or
  // another joined it: how many of its notes are done (desktop only).
  following?: Record<string, TagFollowing>;
}

export interface TagFollowing {
  done: number;
  total: number;
}

export interface NoteVersion {
  id: string;
  noteId: string;
  title: string;
  content: string;
  savedAt: number;
}

export interface Backlink {
  id: string;
  title: string;
  notebookId: string;
  updatedAt: number;
}

export interface TaskNote {
  id: string;
  title: string;
  notebookId: string;
  content: string;
  updatedAt: number;
}

export interface AccountStatus {
  loggedIn: boolean;
  email: string | null;
  server: string;
  lastSyncAt: number | null;
  pending: number;
  // Signed in, and the store holds none of the account yet: its first pull
  // is due or running.
  firstPull?: boolean;
  // Signed out because the server ended the session (401), not by a
  // sign-out: until the next sign-in or sign-out.
  sessionEnded?: boolean;
}

// A conflict copy a sync round made: the losing text of a note changed on
// two devices, kept as a note of its own beside the note.
export interface SyncConflict {
  id: string;
  title: string;
  // The title of the note the copy was made beside.
  noteTitle: string;
  // Set in a save's refusal: a sync round made the copy and names it itself.
  byRound?: boolean;
  // Whose text the copy holds: this device's ('own'; the note then holds the
  // other device's text, or was deleted there) or the other device's
  // ('other', also when missing).
  side?: 'own' | 'other';
  // The note was deleted, on one side, against the text the copy holds.
  noteDeleted?: boolean;
}

export interface SyncSummary {
  pushed: number;
  pulled: number;
  uploaded: number;
  downloaded: number;
  // Records and files left out because their id is unsafe.
  skipped: number;
  // What the round left undone, one line each.
  errors: string[];
  // The titles of the conflict copies the round made.
  conflicts?: string[];
}

export interface ImportResult {
  noteIds: string[];
  errors: string[];
}

// The notes made searchable so far while the program prepares its store;
// `ready` comes with the last event.
export interface StoreProgress {
  done: number;
  total: number;
  ready: boolean;
}

// Where a running import is: the file (1-based) of how many, the notes made
// so far, how far the current file is (bytes read in the program, notes
// made in the page; 0 of 0 when unknown), and how far the whole import is
// in bytes of all its files (0 of 0 when unknown).
export interface ImportProgress {
  file: number;
  files: number;
  notes: number;
  done: number;
  total: number;
  bytesDone?: number;
  bytesTotal?: number;
}

// Where a sync round is: records sent and received (the total once known),
// then the file being moved of how many; "done" ends the round.
export interface SyncProgress {
  phase: 'records' | 'files';
  sent: number;
  received: number;
  receivedTotal: number | null;
  file: number;
  files: number;
  done: boolean;
  // The round pulls the account into a store that holds none of it yet.
  firstPull?: boolean;
}

export interface MailSettings {
  enabled: boolean;
  host: string;
  port: number;
  user: string;
  password: string;
  folder: string;
  notebookId: string | null;
  lastCheckAt: number | null;
  lastError: string | null;
  // In answers only: whether a password is kept (the password never is).
  passwordStored?: boolean;
}

export interface SpaceMember {
  email: string;
  role: string;
}

export interface Space {
  id: string;
  name: string;
  role: string;
  members: SpaceMember[];
}

export type ExportFormat = 'enex' | 'markdown' | 'html';

export type Unsubscribe = () => void;

// The failure of a sign-in its signal cancelled before the account was stored.
export const LOGIN_CANCELLED = 'Abgebrochen';

export interface LoginOptions {
  // Aborting it ends the sign-in with LOGIN_CANCELLED while the account is
  // not stored yet; nothing of the attempt stays.
  signal?: AbortSignal;
  // Called once the request has gone out and the server's answer is awaited.
  onSent?: () => void;
}

export interface AppApi {
  kind: 'desktop' | 'web';

  listStacks(): Promise<Stack[]>;
  createStack(name: string): Promise<Stack>;
  renameStack(id: string, name: string): Promise<void>;
  deleteStack(id: string): Promise<void>;
  listNotebooks(): Promise<Notebook[]>;
  createNotebook(name: string, stackId?: string | null, spaceId?: string | null): Promise<Notebook>;
  renameNotebook(id: string, name: string): Promise<void>;
  moveNotebookToStack(id: string, stackId: string | null): Promise<void>;
  moveNotebookToSpace(id: string, spaceId: string | null): Promise<void>;
  setDefaultNotebook(id: string): Promise<void>;
  deleteNotebook(id: string): Promise<void>;
  listTags(): Promise<Tag[]>;
  createTag(name: string): Promise<Tag>;
  renameTag(id: string, name: string): Promise<void>;
  setTagParent(id: string, parentId: string | null): Promise<void>;
  deleteTag(id: string): Promise<void>;

  // listTicket: the note list's number of the request (state/listTicket).
  listNotes(query: NoteQuery, listTicket?: number): Promise<NoteSummary[]>;
  // How many notes the query selects, whatever its limit.
  countNotes(query: NoteQuery, listTicket?: number): Promise<number>;
  counts(): Promise<Counts>;
  getNote(id: string): Promise<Note | null>;
  createNote(note: NewNote): Promise<Note>;
  // typedAt: when the change was typed, for one saved later than that (text
  // a page left unsent); the companion dates the note by it.
  updateNote(id: string, patch: NotePatch, base?: SaveBase, typedAt?: number): Promise<Note>;
  addTagToNote(id: string, tagName: string): Promise<Note>;
  trashNote(id: string): Promise<void>;
  restoreNote(id: string): Promise<void>;
  deleteNoteForever(id: string): Promise<void>;
  emptyTrash(): Promise<number>;
  duplicateNote(id: string): Promise<Note>;
  backlinks(id: string): Promise<Backlink[]>;
  listTaskNotes(): Promise<TaskNote[]>;
  listVersions(noteId: string): Promise<NoteVersion[]>;
  snapshotNote(id: string): Promise<boolean>;
  restoreVersion(versionId: string): Promise<Note>;

  listAttachments(noteId: string): Promise<Attachment[]>;
  addAttachment(noteId: string, file: Blob, name: string): Promise<Attachment>;
  removeAttachment(id: string): Promise<void>;
  setAttachmentRecognition(id: string, text: string): Promise<void>;
  // Marks a file as unreadable for recognition (kept on this device only).
  setAttachmentRecognitionFailure(id: string, reason: string): Promise<void>;
  setAttachmentAnnotations(id: string, json: string): Promise<void>;
  pendingRecognition(): Promise<Attachment[]>;
  attachmentUrl(id: string): Promise<string>;
  // A URL that media elements can play (a blob: URL inside the program).
  audioUrl(id: string): Promise<string>;
  // Gives back one use of a URL answered by attachmentUrl or audioUrl; a
  // blob: URL is revoked once every use was given back.
  releaseUrl?(url: string): void;
  // Opens the file with the system (the companion: in a tab, or as a
  // download). A file that is not of a known harmless type by its name and
  // its bytes is opened only with `confirmed`; without, the answer says why
  // the user is to be asked first.
  openAttachment(id: string, confirmed?: boolean): Promise<OpenAttachmentAnswer>;
  saveAttachment(id: string): Promise<void>;

  listTemplates(): Promise<Template[]>;
  createTemplate(name: string, content: string): Promise<void>;
  deleteTemplate(id: string): Promise<void>;
  listSavedSearches(): Promise<SavedSearch[]>;
  createSavedSearch(name: string, query: string): Promise<void>;
  deleteSavedSearch(id: string): Promise<void>;

  // The program reports its own import with events, the page to `onProgress`.
  importInteractive(notebookId: string | null, onProgress?: (progress: ImportProgress) => void): Promise<ImportResult | null>;
  // Dropped or chosen files; the program imports files that it knows by
  // their paths itself (with "import-progress" events), the page reports
  // its own progress to `onProgress`.
  importFiles(
    files: File[],
    notebookId: string | null,
    onProgress?: (progress: ImportProgress) => void,
  ): Promise<ImportResult>;
  exportInteractive(ids: string[], format: ExportFormat): Promise<number | null>;
  clipUrl?(url: string, notebookId: string | null, fullPage: boolean): Promise<Note>;

  accountStatus(): Promise<AccountStatus>;
  login(server: string, email: string, password: string, register: boolean, options?: LoginOptions): Promise<void>;
  logout(): Promise<void>;
  // The round's summary where the adapter has one.
  syncNow(): Promise<SyncSummary | void>;
  shareNote(id: string): Promise<string>;
  unshareNote(id: string): Promise<void>;
  liveUrl(): Promise<string | null>;
  mailSettings?(): Promise<MailSettings>;
  saveMailSettings?(settings: MailSettings): Promise<void>;
  checkMailNow?(): Promise<number>;

  listSpaces(): Promise<Space[]>;
  createSpace(name: string): Promise<Space>;
  renameSpace(id: string, name: string): Promise<void>;
  deleteSpace(id: string): Promise<void>;
  addSpaceMember(id: string, email: string): Promise<void>;
  removeSpaceMember(id: string, email: string): Promise<void>;
  calendarUrl(reset?: boolean): Promise<string>;

  onChange(callback: () => void): Unsubscribe;
  onReminder(callback: (note: NoteSummary) => void): Unsubscribe;
  // Progress of the program's own file import (desktop only).
  onImportProgress?(callback: (progress: ImportProgress) => void): Unsubscribe;
  // Progress of sync rounds, also those started in the background.
  onSyncProgress?(callback: (progress: SyncProgress) => void): Unsubscribe;
  // The conflict copies a sync round made, once per round, whoever started it.
  onSyncConflicts?(callback: (copies: SyncConflict[]) => void): Unsubscribe;
  // Progress of preparing the store at start (desktop only).
  onStoreProgress?(callback: (progress: StoreProgress) => void): Unsubscribe;
  // How far the notes of changed tags are, now and then while they are
  // written (desktop only); a change event follows the last.
  onTagsFollowing?(callback: (following: Record<string, TagFollowing>) => void): Unsubscribe;
  openExternal(url: string): Promise<void>;
}
