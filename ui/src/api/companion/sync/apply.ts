// The records a pull brings, taken into the database where they are newer
// than the local ones; ids that cannot name a file are left out and counted.
import { attachmentName } from '../../attachmentName';
import type { SyncConflict, SyncSummary } from '../../types';
import {
  attachmentForm,
  attachmentTombstone,
  dirtied,
  newId,
  publicRecord,
  SYNCED_STORES,
  notebookForm,
  noteForm,
  noteTombstone,
  savedSearchForm,
  stackForm,
  tagForm,
  templateForm,
  type StoredAttachment,
  type StoredNote,
  type SyncedStoreName,
} from '../db';
import type { CompanionCore } from '../context';
import { sanitizeNoteHtml } from '../../../note/sanitize';
import type { ChangeSet } from './changes';
import { conflictTitle, mergeBase, mergeRecords } from './merge';
import { deletedTagsAmong } from '../goneTags';
import { notePulledTags } from '../tagNames';

// Ids that may name a file, as the program's own sync requires of every
// record and file it takes.
const SAFE_ID = /^[0-9A-Za-z-]{1,64}$/;
// At most this many left-out ids are named one by one; the rest are counted.
export const NAMED_SKIPS = 20;

// An id or name as a message shows it: control characters replaced, long
// ones cut.
export function shownText(text: string): string {
  const chars = Array.from(text);
  const cut = chars.length > 64 ? chars.slice(0, 64) : chars;
  // eslint-disable-next-line no-control-regex
  const out = cut.map((c) => (/[\u0000-\u001f\u007f]/.test(c) ? '\ufffd' : c)).join('');
  return chars.length > 64 ? out + '\u2026' : out;
}

const RECORD_KINDS: Record<SyncedStoreName, string> = {
  stacks: 'Stapel', notebooks: 'Notizbuch', tags: 'Tag', notes: 'Notiz', attachments: 'Anhang',
  templates: 'Vorlage', savedSearches: 'Gespeicherte Suche',
}; // prettier-ignore

// Counts an id that cannot name a file and names it while there are few.
function skipId(summary: SyncSummary, what: string, id: string) {
  summary.skipped += 1;
  if (summary.skipped <= NAMED_SKIPS) summary.errors.push(`${what} mit ungültiger ID „${shownText(id)}“ übersprungen`);
}

const forms: Record<SyncedStoreName, (r: never) => object> = {
  stacks: stackForm, notebooks: notebookForm, tags: tagForm, notes: noteForm, attachments: attachmentForm,
  templates: templateForm, savedSearches: savedSearchForm,
}; // prettier-ignore

// What the merges of one round share: how often each record was refused
// as stale and the records to push again.
export interface MergeRound {
  stale: Map<string, number>;
  again: Map<SyncedStoreName, Set<string>>;
  // Records the merges changed locally.
  merged: number;
}

export const newMergeRound = (): MergeRound => ({ stale: new Map(), again: new Map(), merged: 0 });

// The conflict copies not yet named to the page, kept in the database
// before each copy is written: a round that fails after making one, or a
// page closed meanwhile, leaves the notice to the next round that ends.
const UNANNOUNCED = 'syncUnannouncedCopies';

async function keptNotices(core: CompanionCore): Promise<SyncConflict[]> {
  const kept = await core.getMeta<unknown>(UNANNOUNCED, []);
  return Array.isArray(kept) ? (kept as SyncConflict[]) : [];
}

// The copies to name: those kept that still exist (one deleted since, or
// never written, is not named).
export async function unannouncedCopies(core: CompanionCore): Promise<SyncConflict[]> {
  const out: SyncConflict[] = [];
  for (const c of await keptNotices(core)) {
    const note = await core.db.get('notes', c.id);
    if (note && !note.deleted) out.push(c);
  }
  return out;
}

// Forgets the notices once a round's end named them (rounds run one at a
// time, so none was added since).
export async function forgetAnnounced(core: CompanionCore): Promise<void> {
  if ((await keptNotices(core)).length > 0) await core.setMeta(UNANNOUNCED, null);
}

// A record refused this often in one round is merged but waits for the
// next round to go again.
export const STALE_TRIES = 3;

type Raw = Record<string, unknown>;
type Local = Raw & { updatedAt: number; dirty: number; baseRev?: number; base?: Raw; sent?: Raw[] };

const revOf = (raw: Raw): number | undefined => (typeof raw.rev === 'number' ? raw.rev : undefined);

// The record in its wire form as this device stores it.
function formOf(store: SyncedStoreName, raw: Raw): Raw {
  const rec = forms[store](raw as never) as Raw;
  if (store === 'templates') rec.builtin = false;
  if (store === 'attachments') rec.name = attachmentName(rec.name as string);
  if (store === 'notes') rec.content = sanitizeNoteHtml(rec.content as string);
  return rec;
}

// Stores a record as the server has it, clean at its rev, keeping what only
// this device knows of it.
async function storeClean(core: CompanionCore, store: SyncedStoreName, rec: Raw, rev: number | undefined, local?: Local) {
  await storeRecord(core, store, { ...rec, dirty: 0 }, rev, local);
}

async function storeRecord(
  core: CompanionCore,
  store: SyncedStoreName,
  next: Raw,
  rev: number | undefined,
  local: Local | undefined,
) {
  const { db } = core;
  if (rev === undefined) delete next.baseRev;
  else next.baseRev = rev;
  if (next.dirty === 0) delete next.base;
  // A tombstone is kept in its blank form, whatever the server sent.
  if (next.deleted && store === 'notes') Object.assign(next, noteTombstone());
  if (next.deleted && store === 'attachments') Object.assign(next, attachmentTombstone());
  if (store === 'attachments') {
    const att = local as StoredAttachment | undefined;
    if (next.deleted) next.uploaded = 0;
    else {
      next.uploaded = att ? att.uploaded : 1;
      if (att?.blob) next.blob = att.blob;
      if (att?.uploadRefused) next.uploadRefused = att.uploadRefused;
    }
    await db.put('attachments', next as unknown as StoredAttachment);
    return;
  }
  if (store !== 'notes') {
    await db.put(store, next as never);
    return;
  }
  const note = next as unknown as StoredNote;
  const old = local as StoredNote | undefined;
  if (old && !note.deleted && old.reminderAt === note.reminderAt && old.reminderNotifiedAt) {
    note.reminderNotifiedAt = old.reminderNotifiedAt;
  }
  await core.writeNote(note);
  if (note.deleted) {
    for (const key of await db.getAllKeysFromIndex('versions', 'noteId', note.id)) await db.delete('versions', key);
  }
}

// A dirty record that keeps its base, and so can be merged with the
// server's version.
const mergeable = (local: Local | undefined): local is Local & { baseRev: number; base: Raw } =>
  !!local && local.dirty !== 0 && typeof local.baseRev === 'number' && !!local.base && typeof local.base === 'object';

// Merges the server's version of a record (refused as stale, or pulled)
// into the local dirty one, against its kept base (none: every field
// counts as changed on both sides) and the forms of its unanswered pushes:
// the merged record is stored, clean when it is the server's, else dirty
// on the server's version as its base and, when `push`, named to go again
// this round; a conflict copy is made as a new note. `settled`: the answer
// to a push, which ends the wait for its reply; `firstSent`: that push
// carried the record's form for the first time, so the server does not
// hold that form.
async function mergeInto(
  core: CompanionCore,
  merge: MergeRound,
  store: SyncedStoreName,
  raw: Raw,
  local: Local,
  push = true,
  settled = false,
  firstSent = false,
) {
  const stored = formOf(store, raw);
  const rev = revOf(raw);
  const kept = mergeable(local) ? formOf(store, local.base) : null;
  const forms = Array.isArray(local.sent) ? local.sent : [];
  // The newest form kept is the one the answered push carried.
  const sent = (firstSent ? forms.slice(1) : forms).map((f) => formOf(store, f));
  // Without any base rev the record was made here (a switch from an
  // account keeps rev 0 for every record it had), and the server holds it
  // only through a form sent.
  const base = mergeBase(kept, sent, stored, typeof local.baseRev !== 'number');
  const own = formOf(store, publicRecord(local) as Raw);
  // A tag deleted here or there is never merged back onto a note.
  const tagsOf = (r: Raw) => (Array.isArray(r.tagIds) ? r.tagIds.map(String) : []);
  const gone = new Set<string>();
  if (store === 'notes') for (const t of await deletedTagsAmong(core.db, [...tagsOf(own), ...tagsOf(stored)])) gone.add(t);
  const result = mergeRecords(store, base, own, stored, gone);
  if (result.same) await storeClean(core, store, stored, rev, local);
  else {
    const next: Raw = { ...local, ...result.record, dirty: 1, base: stored };
    if (settled) delete next.sent;
    await storeRecord(core, store, next, rev, local);
    if (push) again(merge, store, stored.id as string);
  }
  merge.merged += 1;
  if (result.copy) {
    const t = core.now();
    const title = conflictTitle(result.copy.title, result.copy.updatedAt);
    const copy: StoredNote = {
      id: newId(), notebookId: await core.resolveNotebook(result.copy.notebookId), title,
      content: result.copy.content, text: '', tagIds: result.copy.tagIds, pinned: false, reminderAt: null,
      reminderDone: false, trashedAt: null, sourceUrl: null, shareToken: null, createdAt: t, updatedAt: t,
      deleted: false, dirty: 1,
    }; // prettier-ignore
    // A note deleted against a change is named by the changed text's title.
    const beside = result.same ? stored : result.record;
    const noteTitle = beside.deleted === true ? result.copy.title : beside.title;
    const notice: SyncConflict = {
      id: copy.id, title, noteTitle: typeof noteTitle === 'string' ? noteTitle : '',
      side: result.copy.own ? 'own' : 'other',
    }; // prettier-ignore
    if (beside.deleted === true) notice.noteDeleted = true;
    await core.setMeta(UNANNOUNCED, [...(await keptNotices(core)), notice]);
    await core.writeNote(copy);
    again(merge, 'notes', copy.id);
  }
}

function again(merge: MergeRound, store: SyncedStoreName, id: string) {
  let ids = merge.again.get(store);
  if (!ids) merge.again.set(store, (ids = new Set()));
  ids.add(id);
}

function validRecords(changes: Partial<ChangeSet> | undefined, store: SyncedStoreName, summary: SyncSummary): Raw[] {
  const l = changes?.[store];
  const records = Array.isArray(l) ? l.filter((r) => r && typeof r === 'object' && typeof r.id === 'string') : [];
  return records.filter((r) => {
    if (SAFE_ID.test(r.id as string)) return true;
    skipId(summary, RECORD_KINDS[store], r.id as string);
    return false;
  });
}

// The records the server refused as based on an older rev than its own:
// each is merged with the local one; answers how many there were.
// `firstSent`: the records, as "store/id", whose form the answered push
// carried for the first time.
export async function mergeStale(
  core: CompanionCore,
  stale: Partial<ChangeSet> | undefined,
  summary: SyncSummary,
  merge: MergeRound,
  firstSent: ReadonlySet<string> = new Set(),
): Promise<number> {
  const { db } = core;
  let count = 0;
  const tags: string[] = [];
  for (const store of SYNCED_STORES) {
    for (const raw of validRecords(stale, store, summary)) {
      count += 1;
      if (store === 'tags') tags.push(raw.id as string);
      const key = `${store}/${raw.id as string}`;
      const tries = (merge.stale.get(key) ?? 0) + 1;
      merge.stale.set(key, tries);
      const local = (await db.get(store, raw.id as string)) as Local | undefined;
      // Without a kept base the merge counts every field as changed on
      // both sides, so no text is lost to the stored one.
      if (local) await mergeInto(core, merge, store, raw, local, tries < STALE_TRIES, true, firstSent.has(key));
      else await storeClean(core, store, formOf(store, raw), revOf(raw), local);
    }
  }
  await notePulledTags(db, tags);
  return count;
}

// Takes one pulled page and answers how many records it took.
// `pushed`: the ids of the notes sent with the batch whose pull this is.
// A record meeting a local change that keeps its base is merged with it.
export async function applyPulled(
  core: CompanionCore,
  changes: Partial<ChangeSet> | undefined,
  summary: SyncSummary,
  pushed: ReadonlySet<string>,
  merge: MergeRound = newMergeRound(),
): Promise<number> {
  const { db } = core;
  let taken = 0;
  // A clean record follows every later rev the server gives, whatever the
  // stamps; otherwise the later stamp wins.
  const takes = (local: Local | undefined, updatedAt: number, rev: number | undefined) => {
    if (!local) return true;
    const clean = local.dirty === 0;
    if (clean && rev !== undefined && rev > 0 && !(typeof local.baseRev === 'number' && local.baseRev >= rev)) {
      return true;
    }
    return updatedAt > local.updatedAt || (updatedAt === local.updatedAt && clean);
  };
  // Answers whether the record was merged or is older than the local base.
  const merged = async (store: SyncedStoreName, raw: Raw, local: Local | undefined) => {
    if (!mergeable(local)) return false;
    const rev = revOf(raw);
    if (rev === undefined) return false;
    if (rev > local.baseRev) {
      await mergeInto(core, merge, store, raw, local);
      taken += 1;
    }
    return true;
  };
  // Tags are taken as the server has them; those whose name is not clean,
  // or is another tag's, are brought to the name rule once the pull is in.
  const tags: string[] = [];
  for (const store of ['stacks', 'notebooks', 'tags', 'templates', 'savedSearches', 'attachments'] as const) {
    for (const raw of validRecords(changes, store, summary)) {
      const rec = formOf(store, raw);
      const local = (await db.get(store, rec.id as string)) as Local | undefined;
      if (store === 'tags') tags.push(rec.id as string);
      if (await merged(store, raw, local)) continue;
      if (!takes(local, rec.updatedAt as number, revOf(raw))) continue;
      await storeClean(core, store, rec, revOf(raw), local);
      taken += 1;
    }
  }
  await notePulledTags(db, tags);
  for (const raw of validRecords(changes, 'notes', summary)) {
    const rec = formOf('notes', raw) as unknown as StoredNote;
    const local = await db.get('notes', rec.id);
    if (await merged('notes', raw, local as Local | undefined)) continue;
    if (!takes(local as Local | undefined, rec.updatedAt, revOf(raw))) continue;
    // A local edit the server has not taken (still to push, or just
    // pushed and refused as older) stays among the note's versions when a
    // different pulled text replaces it.
    const edited = local && !local.deleted && (local.dirty !== 0 || pushed.has(rec.id));
    if (edited && !rec.deleted && (local.title !== rec.title || local.content !== rec.content)) {
      await core.snapshotNote(rec.id);
    }
    await storeClean(core, 'notes', rec as unknown as Raw, revOf(raw), local as Local | undefined);
    taken += 1;
  }
  const defaults = (await db.getAll('notebooks'))
    .filter((n) => !n.deleted && n.isDefault)
    .sort((a, b) => a.createdAt - b.createdAt);
  for (const nb of defaults.slice(1)) {
    await db.put('notebooks', dirtied(nb, { isDefault: false, updatedAt: core.now() }));
  }
  return taken;
}
