// Reads and writes of records that several command families and the sync
// part share, each given the store it works on.
import { htmlToText } from '../../note/noteHtml';
import { sanitizeNoteHtml } from '../../note/sanitize';
import { attachmentName } from '../attachmentName';
import {
  cleanTagName, codePoints, cutTitle, MAX_TAG_NAME_CHARS, TAG_NAME_TOO_LONG, titleWithoutControls, urlWithoutControls,
} from '../noteNames'; // prettier-ignore
import type { Attachment, NewNote, Note, NotePatch, SaveBase, Tag } from '../types';
import { SaveConflict } from '../types';
import type { CompanionCore, CompanionStore } from './context';
import {
  attachmentTombstone,
  cloneNote,
  dirtied,
  newId,
  noteTombstone,
  publicRecord,
  type CompanionDb,
  type StoredAttachment,
  type StoredNote,
  type StoredNotebook,
  type StoredTag,
} from './db';
import { md5Of } from './files';
import { inTurn } from './noteWrites';
import { BUILTIN_TEMPLATES, WELCOME_CONTENT, WELCOME_TITLE } from './seed';
import { nextStamp } from './stamps';
import { conflictTitle, mergedTags } from './sync/merge';
import { byName, fail } from './summary';

export const VERSION_GAP_MS = 300_000;
export const MAX_VERSIONS = 50;

export const getMeta = async <T>(db: CompanionDb, key: string, fallback: T): Promise<T> => {
  const row = await db.get('meta', key);
  return row === undefined || row.value === null || row.value === undefined ? fallback : (row.value as T);
};

export const setMeta = async (db: CompanionDb, key: string, value: unknown) => {
  await db.put('meta', { key, value });
};

export const writeNote = async (store: CompanionStore, note: StoredNote) => {
  const content = sanitizeNoteHtml(note.content ?? '');
  await store.db.put('notes', { ...note, content, text: htmlToText(content) });
};

// One transaction, so that two pages opening a fresh database seed once.
export const seedDatabase = async (db: CompanionDb, now: () => number) => {
  if ((await getMeta(db, 'seeded', false)) === true) return;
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

// Rewrites the attachment names an earlier version stored without cleaning
// them, once per database; the record's time and sync state stay, and its
// next push carries the clean name.
export const cleanAttachmentNames = async (db: CompanionDb) => {
  if ((await getMeta(db, 'attachmentNamesClean', false)) === true) return;
  const tx = db.transaction(['meta', 'attachments'], 'readwrite');
  for (let cursor = await tx.objectStore('attachments').openCursor(); cursor; cursor = await cursor.continue()) {
    const name = attachmentName(cursor.value.name);
    if (name !== cursor.value.name) await cursor.update({ ...cursor.value, name });
  }
  await tx.objectStore('meta').put({ key: 'attachmentNamesClean', value: true });
  await tx.done;
};

const addDefaultNotebook = async (store: CompanionStore): Promise<StoredNotebook> => {
  const t = store.now();
  const nb: StoredNotebook = {
    id: newId(), name: 'Erstes Notizbuch', stackId: null, isDefault: true, spaceId: null,
    createdAt: t, updatedAt: t, deleted: false, dirty: 1,
  }; // prettier-ignore
  await store.db.put('notebooks', nb);
  return nb;
};

export const liveNotebooksByName = async (store: CompanionStore) =>
  (await store.db.getAll('notebooks')).filter((n) => !n.deleted).sort(byName);

export const liveNotes = async (store: CompanionStore) => (await store.allNotes()).filter((n) => !n.deleted);

// Always a private notebook: a note goes to a space only where it is asked to.
export const defaultNotebook = async (store: CompanionStore): Promise<StoredNotebook> => {
  await store.seed;
  const own = (await liveNotebooksByName(store)).filter((n) => !n.spaceId);
  return own.find((n) => n.isDefault) ?? own[0] ?? (await addDefaultNotebook(store));
};

export const resolveNotebook = async (store: CompanionStore, id: string | null | undefined): Promise<string> => {
  if (id) {
    const nb = await store.db.get('notebooks', id);
    if (nb && !nb.deleted) return id;
  }
  return (await defaultNotebook(store)).id;
};

export const setDefaultNotebook = async (store: CompanionStore, id: string) => {
  const { db, now } = store;
  for (const nb of await db.getAll('notebooks')) {
    const want = nb.id === id;
    if (nb.isDefault !== want) await db.put('notebooks', dirtied(nb, { isDefault: want, updatedAt: now() }));
  }
};

export async function createNote(store: CompanionStore, note: NewNote): Promise<Note> {
  const notebookId = await resolveNotebook(store, note.notebookId);
  const t = store.now();
  const cut = cutTitle((note.title ?? '').trim());
  const title = titleWithoutControls(cut.title).trim();
  const sourceUrl = typeof note.sourceUrl === 'string' ? urlWithoutControls(note.sourceUrl) : null;
  const stored: StoredNote = {
    id: newId(), notebookId, title, content: cut.rest + (note.content ?? ''), text: '',
    tagIds: note.tagIds ? [...note.tagIds] : [], pinned: false, reminderAt: note.reminderAt ?? null,
    reminderDone: false, trashedAt: null, sourceUrl, shareToken: null,
    createdAt: t, updatedAt: t, deleted: false, dirty: 1,
  }; // prettier-ignore
  await writeNote(store, stored);
  return publicRecord((await store.db.get('notes', stored.id))!) as Note;
}

export type TouchStore = 'stacks' | 'notebooks' | 'tags' | 'templates' | 'savedSearches' | 'notes';

export const touch = async (store: CompanionStore, name: TouchStore, id: string, changes: Record<string, unknown>) => {
  const rec = await store.db.get(name, id);
  if (!rec) fail('Nicht gefunden');
  const next = dirtied(rec, { ...changes, updatedAt: store.now() } as never) as never;
  if (name === 'notes') await writeNote(store, next);
  else await store.db.put(name, next);
};

// Attachments change without failing on a missing id.
export const updateAttachment = async (
  store: CompanionStore,
  id: string,
  changes: Partial<StoredAttachment>,
  dropBlob = false,
) => {
  const rec = await store.db.get('attachments', id);
  if (!rec) return;
  const next: StoredAttachment = dirtied(rec, { ...changes, updatedAt: store.now() });
  if (dropBlob) delete next.blob;
  await store.db.put('attachments', next);
};

// A save into a note that is gone (purged, or deleted by a pull): what it
// types becomes a new note in the note's notebook while that is live (else
// the default one) with its tags that still exist, refused as a conflict
// copy named beside the typed title. The title and tags the note is shown
// with stand in for those the save does not change: the record of a purged
// note holds none.
async function keepTypedText(
  store: CompanionStore,
  gone: StoredNote | undefined,
  patch: NotePatch,
  base: SaveBase,
  at: number,
): Promise<never> {
  const shownTitle = typeof base.shown?.title === 'string' ? base.shown.title : undefined;
  const named = typeof patch.title === 'string' ? patch.title : shownTitle;
  const cut = named !== undefined ? cutTitle(named) : null;
  const typed = cut ? titleWithoutControls(cut.title) : (gone?.title ?? '');
  const body = typeof patch.content === 'string' ? patch.content : (gone?.content ?? '');
  const rest = cut?.rest ?? '';
  const restThere = rest !== '' && (body.startsWith(rest) || body.startsWith(sanitizeNoteHtml(rest)));
  const tagIds: string[] = [];
  const shownTags = Array.isArray(base.shown?.tagIds) ? base.shown.tagIds : undefined;
  for (const t of patch.tagIds ?? shownTags ?? gone?.tagIds ?? []) {
    const tag = await store.db.get('tags', t);
    if (tag && !tag.deleted && !tagIds.includes(t)) tagIds.push(t);
  }
  const title = conflictTitle(typed, at);
  const copy = await createNote(store, {
    notebookId: patch.notebookId ?? gone?.notebookId, title, content: (restThere ? '' : rest) + body, tagIds,
  }); // prettier-ignore
  throw new SaveConflict([{ id: copy.id, title: copy.title, noteTitle: typed }]);
}

// One read-write transaction, in turn with the storing of sync replies: the
// note is read, checked against the base the change started from and
// written. A change of title or content whose base the note no longer holds
// is refused; its text becomes a version. A change saved later than it was
// typed is dated when it was typed, so that a sync takes later changes from
// elsewhere as later.
export const patchNote = (store: CompanionStore, id: string, patch: NotePatch, base?: SaveBase, typedAt?: number) =>
  inTurn(store.db, () => patchNoteNow(store, id, patch, base, typedAt));

const patchNoteNow = async (
  store: CompanionStore,
  id: string,
  patch: NotePatch,
  base?: SaveBase,
  typedAt?: number,
): Promise<Note> => {
  const { db, notesWatch, now } = store;
  const notebookId = patch.notebookId !== undefined ? await resolveNotebook(store, patch.notebookId) : undefined;
  const tx = notesWatch.quietly(() => db.transaction(['notes', 'versions'], 'readwrite'));
  const notes = tx.objectStore('notes');
  const note = await notes.get(id);
  const at = typedAt !== undefined && Number.isFinite(typedAt) ? Math.min(typedAt, now()) : now();
  if (!note || note.deleted) {
    await tx.done;
    if (base && (typeof patch.title === 'string' || typeof patch.content === 'string')) {
      return keepTypedText(store, note, patch, base, at);
    }
    fail('Notiz nicht gefunden');
  }
  // The rest of a title that is too long starts the content.
  const cut = patch.title !== undefined && patch.title !== null ? cutTitle(patch.title) : null;
  const body = patch.content !== undefined && patch.content !== null ? patch.content : cut?.rest ? note.content : null;
  // The same long title sent again finds its rest at the start already.
  const rest = cut?.rest ?? '';
  const restThere = rest !== '' && body !== null && (body.startsWith(rest) || body.startsWith(sanitizeNoteHtml(rest)));
  const wanted = {
    title: cut ? titleWithoutControls(cut.title) : undefined,
    content: body !== null ? sanitizeNoteHtml((restThere ? '' : rest) + body) : undefined,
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
  const next: StoredNote = dirtied(note, {});
  if (notebookId !== undefined) next.notebookId = notebookId;
  if (wanted.title !== undefined) next.title = wanted.title;
  if (wanted.content !== undefined) next.content = wanted.content;
  if (patch.tagIds !== undefined && patch.tagIds !== null) {
    // Tags chosen from a list read earlier go onto the note's tags as they are.
    const tags = base?.tagIds ? mergedTags(base.tagIds, patch.tagIds, note.tagIds) : patch.tagIds;
    next.tagIds = Array.from(new Set(tags));
  }
  if (patch.pinned !== undefined && patch.pinned !== null) next.pinned = patch.pinned;
  if ('reminderAt' in patch && patch.reminderAt !== undefined) {
    next.reminderAt = patch.reminderAt;
    next.reminderDone = false;
    next.reminderNotifiedAt = null;
  }
  if (patch.reminderDone !== undefined && patch.reminderDone !== null) next.reminderDone = patch.reminderDone;
  if (patch.sourceUrl !== undefined) {
    next.sourceUrl = patch.sourceUrl !== null ? urlWithoutControls(patch.sourceUrl) : null;
  }
  if (patch.shareToken !== undefined) next.shareToken = patch.shareToken;
  next.updatedAt = nextStamp(note.updatedAt, at);
  if (wanted.content === undefined) next.content = sanitizeNoteHtml(next.content ?? '');
  next.text = htmlToText(next.content);
  await notes.put(next);
  await tx.done;
  notesWatch.wrote({ put: cloneNote(next) });
  return publicRecord(next) as Note;
};

export const snapshotVersion = async (store: CompanionStore, noteId: string, gap: number): Promise<boolean> => {
  const { db } = store;
  const note = await db.get('notes', noteId);
  if (!note || note.deleted) return false;
  const versions = (await db.getAllFromIndex('versions', 'noteId', noteId)).sort((a, b) => a.savedAt - b.savedAt);
  const newest = versions[versions.length - 1];
  const t = store.now();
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

export const findOrCreateTag = async (store: CompanionStore, raw: string): Promise<Tag> => {
  const name = cleanTagName(raw);
  if (!name) fail('Tag-Name ist leer');
  if (codePoints(name) > MAX_TAG_NAME_CHARS) fail(TAG_NAME_TOO_LONG);
  const lower = name.toLowerCase();
  const existing = (await store.db.getAll('tags')).find((t) => !t.deleted && t.name.toLowerCase() === lower);
  if (existing) return publicRecord(existing);
  const t = store.now();
  const tag: StoredTag = { id: newId(), name, parentId: null, createdAt: t, updatedAt: t, deleted: false, dirty: 1 };
  await store.db.put('tags', tag);
  return publicRecord(tag);
};

export const purgeNote = async (store: CompanionStore, id: string) => {
  const { db, notesWatch } = store;
  const tx = notesWatch.quietly(() => db.transaction(['notes', 'attachments', 'versions'], 'readwrite'));
  const t = store.now();
  const note = await tx.objectStore('notes').get(id);
  let purged: StoredNote | null = null;
  if (note) {
    purged = dirtied(note, { ...noteTombstone(), updatedAt: t });
    await tx.objectStore('notes').put(purged);
  }
  for (const att of await tx.objectStore('attachments').index('noteId').getAll(id)) {
    const next: StoredAttachment = dirtied(att, { ...attachmentTombstone(), updatedAt: t });
    delete next.blob;
    await tx.objectStore('attachments').put(next);
  }
  for (const key of await tx.objectStore('versions').index('noteId').getAllKeys(id)) {
    await tx.objectStore('versions').delete(key);
  }
  await tx.done;
  if (purged) notesWatch.wrote({ put: purged });
};

export const storeAttachment = async (
  store: CompanionStore,
  noteId: string,
  file: Blob,
  name: string,
): Promise<Attachment> => {
  const hash = await md5Of(file);
  const t = store.now();
  const rec: StoredAttachment = {
    id: newId(), noteId, name: attachmentName(name), mime: file.type || 'application/octet-stream', size: file.size,
    hash, recognition: null, annotations: null, createdAt: t, updatedAt: t, deleted: false, dirty: 1,
    blob: file, uploaded: 0,
  }; // prettier-ignore
  await store.db.put('attachments', rec);
  return publicRecord(rec);
};

export const dropSpaceData = async (store: CompanionStore, spaceId: string) => {
  const { db } = store;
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
  store.emitChange();
};

// The local side as the sync part sees it.
export const coreOf = (store: CompanionStore): CompanionCore => ({
  db: store.db,
  seed: store.seed,
  now: store.now,
  getMeta: (key, fallback) => getMeta(store.db, key, fallback),
  setMeta: (key, value) => setMeta(store.db, key, value),
  writeNote: (note) => writeNote(store, note),
  patchNote: (id, patch, base) => patchNote(store, id, patch, base),
  snapshotNote: (id) => snapshotVersion(store, id, 0),
  dropSpaceData: (spaceId) => dropSpaceData(store, spaceId),
  resolveNotebook: (id) => resolveNotebook(store, id),
  emitChange: store.emitChange,
});
