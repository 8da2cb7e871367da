// The records a pull brings, taken into the database where they are newer
// than the local ones; ids that cannot name a file are left out and counted.
import { attachmentName } from '../../attachmentName';
import type { SyncSummary } from '../../types';
import {
  attachmentForm,
  notebookForm,
  noteForm,
  savedSearchForm,
  stackForm,
  tagForm,
  templateForm,
  type StoredAttachment,
  type StoredNote,
  type SyncedStoreName,
} from '../db';
import type { CompanionCore } from '../context';
import { sanitizeNoteHtml } from '../../../editor/sanitize';
import type { ChangeSet } from './changes';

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

// Takes one pulled page and answers how many records it took.
// `pushed`: the ids of the notes sent with the batch whose pull this is.
export async function applyPulled(
  core: CompanionCore,
  changes: Partial<ChangeSet> | undefined,
  summary: SyncSummary,
  pushed: ReadonlySet<string>,
): Promise<number> {
  const { db } = core;
  let taken = 0;
  const takes = (local: { updatedAt: number; dirty: number } | undefined, updatedAt: number) =>
    !local || updatedAt > local.updatedAt || (updatedAt === local.updatedAt && local.dirty === 0);
  const list = (store: SyncedStoreName) => {
    const l = changes?.[store];
    const records = Array.isArray(l) ? l.filter((r) => r && typeof r === 'object' && typeof r.id === 'string') : [];
    return records.filter((r) => {
      if (SAFE_ID.test(r.id as string)) return true;
      skipId(summary, RECORD_KINDS[store], r.id as string);
      return false;
    });
  };
  for (const store of ['stacks', 'notebooks', 'tags', 'templates', 'savedSearches'] as const) {
    for (const raw of list(store)) {
      const rec = forms[store](raw as never) as Record<string, unknown>;
      if (store === 'templates') rec.builtin = false;
      const local = (await db.get(store, rec.id as string)) as { updatedAt: number; dirty: number } | undefined;
      if (!takes(local, rec.updatedAt as number)) continue;
      await db.put(store, { ...rec, dirty: 0 } as never);
      taken += 1;
    }
  }
  for (const raw of list('attachments')) {
    // Names from the server are cleaned like every other name.
    const rec = attachmentForm(raw as never);
    rec.name = attachmentName(rec.name);
    const local = await db.get('attachments', rec.id);
    if (!takes(local, rec.updatedAt)) continue;
    const next: StoredAttachment = rec.deleted
      ? { ...rec, dirty: 0, uploaded: 0 }
      : {
          ...rec,
          dirty: 0,
          uploaded: local ? local.uploaded : 1,
          ...(local?.blob ? { blob: local.blob } : {}),
          ...(local?.uploadRefused ? { uploadRefused: local.uploadRefused } : {}),
        };
    await db.put('attachments', next);
    taken += 1;
  }
  for (const raw of list('notes')) {
    const rec = noteForm(raw as never);
    const local = await db.get('notes', rec.id);
    if (!takes(local, rec.updatedAt)) continue;
    // A local edit the server has not taken (still to push, or just
    // pushed and refused as older) stays among the note's versions when a
    // different pulled text replaces it.
    const edited = local && !local.deleted && (local.dirty !== 0 || pushed.has(rec.id));
    if (edited && !rec.deleted && (local.title !== rec.title || local.content !== sanitizeNoteHtml(rec.content))) {
      await core.snapshotNote(rec.id);
    }
    const next: StoredNote = { ...rec, dirty: 0 };
    if (local && local.reminderAt === rec.reminderAt && local.reminderNotifiedAt) {
      next.reminderNotifiedAt = local.reminderNotifiedAt;
    }
    await core.writeNote(next);
    if (rec.deleted) {
      for (const key of await db.getAllKeysFromIndex('versions', 'noteId', rec.id)) await db.delete('versions', key);
    }
    taken += 1;
  }
  const defaults = (await db.getAll('notebooks'))
    .filter((n) => !n.deleted && n.isDefault)
    .sort((a, b) => a.createdAt - b.createdAt);
  for (const nb of defaults.slice(1)) {
    await db.put('notebooks', { ...nb, isDefault: false, updatedAt: core.now(), dirty: 1 });
  }
  return taken;
}
