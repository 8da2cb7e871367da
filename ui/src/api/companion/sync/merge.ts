// The three-way merge of a record two devices changed from the same base:
// field by field, the later side winning where both changed a field; a
// note's title and content changed on both sides to different texts keep
// the earlier side's pair as a conflict copy, and so does a changed note
// against a tombstone.
import { CONFLICT_SUFFIX as COPY_SUFFIX, shownTitle } from '../../../note/texts';
import { MAX_TITLE_CHARS } from '../../noteNames';
import type { SyncedStoreName } from '../db';
import { nextStamp } from '../stamps';

type Rec = Record<string, unknown>;

// What a merge does not compare: ids and times are the record's own, a
// note's text follows from its content.
const UNMERGED = new Set(['id', 'createdAt', 'updatedAt', 'rev', 'text']);

// A note's title and content as a conflict copy keeps them.
export interface ConflictCopy {
  title: string;
  content: string;
  // The time of the side the copy keeps.
  updatedAt: number;
  // The notebook and tags the copy gets: the merged note's, or for a note
  // deleted against a change, the changed side's.
  notebookId: string;
  tagIds: string[];
  // The text is this device's: the stored side's stays in the record, or
  // the stored side deleted it.
  own: boolean;
}

export interface Merged {
  // The merged record (the stored side's id and createdAt, the later
  // updatedAt of the two sides).
  record: Rec;
  // The merged record holds the stored one's values in every field.
  same: boolean;
  copy: ConflictCopy | null;
}

const asSet = (v: unknown) => (Array.isArray(v) ? Array.from(new Set(v.map(String))).sort() : []);

export function sameValue(field: string, a: unknown, b: unknown): boolean {
  if (field === 'tagIds') {
    const x = asSet(a);
    const y = asSet(b);
    return x.length === y.length && x.every((v, i) => v === y[i]);
  }
  return (a ?? null) === (b ?? null);
}

// The fields a merge compares: those of any of the three versions.
function fieldsOf(...records: Rec[]): string[] {
  const out: string[] = [];
  for (const r of records) for (const k of Object.keys(r)) if (!UNMERGED.has(k) && !out.includes(k)) out.push(k);
  return out;
}

const changed = (base: Rec | null, side: Rec, field: string) =>
  base === null || !sameValue(field, base[field], side[field]);

// A tag list merged as a set: a tag on both sides stays, one on a single
// side stays when it was added there (not in the base) and goes when the
// other side removed it. The stored side's order first.
export function mergedTags(base: unknown, own: unknown, stored: unknown): string[] {
  const list = (v: unknown) => (Array.isArray(v) ? v.map(String) : []);
  const b = new Set(list(base));
  const o = list(own);
  const s = list(stored);
  const out: string[] = [];
  const take = (side: string[], other: string[]) => {
    for (const t of side) if (!out.includes(t) && (other.includes(t) || !b.has(t))) out.push(t);
  };
  take(s, o);
  take(o, s);
  return out;
}

// The base to merge `stored` against: `kept` (the record as last agreed
// on; null for none), except that a field whose stored value is the one a
// form in `sent` holds (pushes whose reply never came) is based on that
// value, since the server took it from this device. For a record `created`
// here and never confirmed by the server, which can hold it only through
// one of those forms, that form is the base of every other field too, so a
// field changed elsewhere since is no change of this device's. Null when
// there is neither.
export function mergeBase(kept: Rec | null, sent: Rec[], stored: Rec, created = false): Rec | null {
  if (sent.length === 0) return kept;
  let out: Rec = { ...(kept ?? {}) };
  if (created) {
    // The form that agrees with the stored record in the most fields, on a
    // tie the earliest (the server keeps the first push that reaches it and
    // answers the later ones as stale).
    const agreeing = (form: Rec) =>
      Object.keys(stored).filter((f) => f !== 'rev' && f !== 'updatedAt' && sameValue(f, form[f], stored[f])).length;
    let best = sent[0];
    for (const form of sent.slice(1)) {
      const [a, b] = [agreeing(form), agreeing(best)];
      if (a > b || (a === b && Number(form.updatedAt) < Number(best.updatedAt))) best = form;
    }
    out = { ...best };
  }
  let any = created;
  for (const f of Object.keys(stored)) {
    if (f === 'rev') continue;
    const form = sent.find((s) => f in s && sameValue(f, s[f], stored[f]));
    if (!form) continue;
    out[f] = form[f];
    any = true;
  }
  return any ? out : kept;
}

// Merges base, own (this device's) and stored (the server's) version of
// one record, each in its wire form with every field present.
// A null base (none kept) counts every field as changed on both sides.
// A note's merged tags and its copy's never hold one of `goneTags` (tags
// deleted on either side), whichever side has it.
export function mergeRecords(
  kind: SyncedStoreName,
  base: Rec | null,
  own: Rec,
  stored: Rec,
  goneTags: ReadonlySet<string> = new Set(),
): Merged {
  const ownLater = Number(own.updatedAt) > Number(stored.updatedAt);
  const later = ownLater ? own : stored;
  const earlier = ownLater ? stored : own;
  const fields = fieldsOf(base ?? {}, own, stored);
  const record: Rec = { ...stored };
  let copy: ConflictCopy | null = null;
  const isNote = kind === 'notes';
  const textChanged = (side: Rec) => changed(base, side, 'title') || changed(base, side, 'content');

  if (own.deleted === true || stored.deleted === true) {
    // A tombstone wins; a note's changed text lives on as a copy.
    const tomb = stored.deleted === true ? stored : own;
    const other = tomb === stored ? own : stored;
    for (const f of fields) record[f] = tomb[f];
    if (isNote && other.deleted !== true && textChanged(other)) {
      copy = {
        title: String(other.title ?? ''),
        content: String(other.content ?? ''),
        updatedAt: Number(other.updatedAt),
        notebookId: String(other.notebookId ?? ''),
        tagIds: Array.isArray(other.tagIds) ? other.tagIds.map(String) : [],
        own: other === own,
      };
    }
  } else {
    for (const f of fields) {
      const ownChanged = changed(base, own, f);
      const storedChanged = changed(base, stored, f);
      if (!ownChanged) record[f] = stored[f];
      else if (!storedChanged) record[f] = own[f];
      else if (sameValue(f, own[f], stored[f])) record[f] = stored[f];
      else if (f === 'tagIds') record[f] = mergedTags(base?.[f], own[f], stored[f]);
      else record[f] = later[f];
    }
    const clash = (f: string) =>
      changed(base, own, f) && changed(base, stored, f) && !sameValue(f, own[f], stored[f]);
    if (isNote && (clash('title') || clash('content'))) {
      record.title = later.title;
      record.content = later.content;
      copy = {
        title: String(earlier.title ?? ''),
        content: String(earlier.content ?? ''),
        updatedAt: Number(earlier.updatedAt),
        notebookId: String(record.notebookId ?? ''),
        tagIds: [...((record.tagIds as string[] | undefined) ?? [])],
        own: !ownLater,
      };
    }
  }
  if (isNote && goneTags.size > 0) {
    if (Array.isArray(record.tagIds)) record.tagIds = record.tagIds.filter((t) => !goneTags.has(String(t)));
    if (copy) copy.tagIds = copy.tagIds.filter((t) => !goneTags.has(t));
  }
  record.id = stored.id;
  record.createdAt = stored.createdAt;
  const same = fields.every((f) => sameValue(f, record[f], stored[f]));
  record.updatedAt = same ? stored.updatedAt : nextStamp(Number(stored.updatedAt), Number(own.updatedAt));
  delete record.rev;
  return { record, same, copy };
}

const two = (n: number) => String(n).padStart(2, '0');

// "<Titel> (Konflikt vom 14.12.2026, 18:03)", the time local, at most
// MAX_TITLE_CHARS long (a longer title is cut before the time); "Ohne Titel"
// for a title that shows nothing. A copy of a copy keeps one suffix, the
// newest.
export function conflictTitle(title: string, updatedAt: number): string {
  const d = new Date(updatedAt);
  // [year, month, day, hour, minute], compared as time goes.
  let newest = [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes()];
  for (let m = COPY_SUFFIX.exec(title); m; m = COPY_SUFFIX.exec(title)) {
    const [day, month, year, hour, minute] = m.slice(1).map(Number);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) break;
    const old = [year, month, day, hour, minute];
    const later = old.findIndex((v, i) => v !== newest[i]);
    if (later >= 0 && old[later] > newest[later]) newest = old;
    title = title.slice(0, m.index);
  }
  const [year, month, day, hour, minute] = newest;
  const suffix = ` (Konflikt vom ${two(day)}.${two(month)}.${year}, ${two(hour)}:${two(minute)})`;
  const kept = Array.from(title).slice(0, MAX_TITLE_CHARS - suffix.length).join('');
  return shownTitle(kept) + suffix;
}
