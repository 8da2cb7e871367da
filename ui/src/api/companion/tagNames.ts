// Tag names brought to the name rule, as the program does: once when the
// database opens, and for the tags a pull brings once the pull is in. A tag
// of nothing visible goes (its notes lose it, its children move up), tags
// of one clean name (in ASCII case) join the one stored first (the notes of
// the others take it, their children move under it, and it takes the place
// of a joined one under its parent when it has none), any other is renamed;
// saved searches that name a tag by its old name follow it. Every change is
// dirty, so it goes out with the next round.
import { isVirama, showsSomething } from '../attachmentName';
import { MAX_TAG_NAME_CHARS, cleanTagName, codePoints, nameWithoutInvisible } from '../noteNames';
import type { NotePatch } from '../types';
import { dirtied, type CompanionDb, type StoredTag } from './db';
import { nextStamp } from './stamps';

// What the cleaning needs of the database.
export interface TagStore {
  db: CompanionDb;
  now(): number;
  patchNote(id: string, patch: NotePatch): Promise<unknown>;
}

// The records a cleaning changed, by id.
export interface TagCleaning {
  tags: Set<string>;
  notes: Set<string>;
  savedSearches: Set<string>;
}

// The rule the stored tags were last brought to; the open cleans them
// again when it is older (2: line and paragraph separators become blanks,
// more joiners and signs are kept; 3: a leading "#" goes).
export const TAG_NAME_RULE = 3;
const RULE_KEY = 'tagNameRule';
// The tags a pull brought that wait for cleanPulledTags().
const TO_CLEAN = 'syncTagsToClean';

// Lower case as the program compares tag names: ASCII letters only.
const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// White space as the store's search reads it (Unicode White_Space).
const SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;

// A name as a search term compares it: what shows, trimmed.
function shownName(name: string): string {
  const clean = nameWithoutInvisible(name).replace(new RegExp(`^${SPACE.source}+|${SPACE.source}+$`, 'gu'), '');
  return showsSomething(clean) ? clean : '';
}

let segmenter: Intl.Segmenter | null = null;

// The characters of a text as the program cuts tag names: a virama joins
// the letter after it into one conjunct in every script, and a joiner
// whatever follows it.
function tagNameCharacters(text: string): string[] {
  segmenter ??= new Intl.Segmenter('und', { granularity: 'grapheme' });
  const out: string[] = [];
  for (const { segment } of segmenter.segment(text)) {
    const last = out.length > 0 ? Array.from(out[out.length - 1]).pop()! : '';
    if (last === '\u200d' || (last !== '' && isVirama(last) && /^\p{L}/u.test(segment))) out[out.length - 1] += segment;
    else out.push(segment);
  }
  return out;
}

// A clean name longer than a tag's may be, cut at the end of a character
// to the longest allowed; " (2)", " (3)", ... when the cut name is taken.
// The cut starts at the first character that shows.
function cutTagName(clean: string, taken: Set<string>): string {
  const chars = Array.from(clean);
  const first = chars.findIndex((c) => showsSomething(c));
  const text = chars.slice(Math.max(first, 0)).join('');
  const graphemes = tagNameCharacters(text);
  for (let n = 1; ; n++) {
    const suffix = n === 1 ? '' : ` (${n})`;
    const room = MAX_TAG_NAME_CHARS - suffix.length;
    let start = '';
    for (const g of graphemes) {
      if (codePoints(start) + codePoints(g) > room) break;
      start += g;
    }
    // Even the first character is longer: its first code points.
    if (start === '') start = Array.from(text).slice(0, room).join('');
    const name = start.replace(new RegExp(`${SPACE.source}+$`, 'u'), '') + suffix;
    if (!taken.has(asciiLower(name))) {
      taken.add(asciiLower(name));
      return name;
    }
  }
}

function stripQuotes(s: string): string {
  return s.replace(/^"+/, '').replace(/"+$/, '');
}

// One token of a search text with a tag's old name made the new one.
function tokenFollowing(token: string, renames: [string, string][]): string {
  const excluded = token.length > 1 && token.startsWith('-');
  const rest = excluded ? token.slice(1) : token;
  const colon = rest.indexOf(':');
  if (colon < 0 || asciiLower(rest.slice(0, colon)) !== 'tag') return token;
  const raw = rest.slice(colon + 1);
  const value = stripQuotes(raw);
  if (!value) return token;
  // Both names as the search reads them, as the program compares them.
  const wanted = asciiLower(shownName(value));
  const found = renames.find(([old]) => asciiLower(shownName(old)) === wanted);
  if (!found || found[1].includes('"')) return token;
  const quoted = raw.startsWith('"') || SPACE.test(found[1]);
  return token.slice(0, token.length - rest.length + colon + 1) + (quoted ? `"${found[1]}"` : found[1]);
}

// The search text with each "tag:" and "-tag:" term that names an old name
// (in ASCII case, quotes aside) naming the new one instead, in quotes when
// the term had them or the name holds white space; tokens as the search
// splits them, at white space outside double quotes.
export function queryFollowingTagNames(query: string, renames: [string, string][]): string {
  let out = '';
  let token = '';
  let quoted = false;
  for (const ch of query) {
    if (ch === '"') quoted = !quoted;
    if (!quoted && ch !== '"' && SPACE.test(ch)) {
      out += tokenFollowing(token, renames) + ch;
      token = '';
    } else {
      token += ch;
    }
  }
  return out + tokenFollowing(token, renames);
}

const stamp = (store: TagStore, rec: { updatedAt: number }) => nextStamp(rec.updatedAt, store.now());

async function parentOf(store: TagStore, id: string | null): Promise<string | null> {
  return id ? ((await store.db.get('tags', id))?.parentId ?? null) : null;
}

// True when `id` is `top` or lies under it.
async function liesUnder(store: TagStore, id: string | null, top: string): Promise<boolean> {
  const walked = new Set<string>();
  for (let at = id; at && !walked.has(at); at = await parentOf(store, at)) {
    if (at === top) return true;
    walked.add(at);
  }
  return false;
}

async function setTag(store: TagStore, id: string, changes: Partial<StoredTag>, changed: TagCleaning) {
  const rec = await store.db.get('tags', id);
  if (!rec) return;
  await store.db.put('tags', dirtied(rec, { ...changes, updatedAt: stamp(store, rec) }));
  changed.tags.add(id);
}

async function liveNotesWith(store: TagStore, tagId: string) {
  return (await store.db.getAllFromIndex('notes', 'tagIds', tagId)).filter((n) => !n.deleted);
}

// Moves the notes and children of `from` to `into` and deletes `from`.
async function mergeTag(store: TagStore, from: string, into: string, changed: TagCleaning) {
  for (const note of await liveNotesWith(store, from)) {
    await store.patchNote(note.id, { tagIds: Array.from(new Set(note.tagIds.map((t) => (t === from ? into : t)))) });
    changed.notes.add(note.id);
  }
  const grand = await parentOf(store, from);
  const own = await parentOf(store, into);
  // A tag under `from` would, with the children moved, lie under itself:
  // it takes the place of `from` first. So does a tag at the top.
  let takePlace = (await liesUnder(store, own, from)) || (!own && !!grand);
  if (takePlace && grand && (await liesUnder(store, grand, into))) takePlace = false;
  if (takePlace && own !== grand) await setTag(store, into, { parentId: grand }, changed);
  for (const child of await store.db.getAllFromIndex('tags', 'parentId', from)) {
    if (child.id !== into) await setTag(store, child.id, { parentId: into }, changed);
  }
  await setTag(store, from, { deleted: true }, changed);
}

// Nothing of it shows: its notes lose it, its children move up.
async function removeTag(store: TagStore, id: string, changed: TagCleaning) {
  for (const note of await liveNotesWith(store, id)) {
    await store.patchNote(note.id, { tagIds: note.tagIds.filter((t) => t !== id) });
    changed.notes.add(note.id);
  }
  for (const child of await store.db.getAllFromIndex('tags', 'parentId', id)) {
    await setTag(store, child.id, { parentId: null }, changed);
  }
  await setTag(store, id, { deleted: true }, changed);
}

// Of two tags that join, the one that keeps its id: the one stored first
// (made first, then the smaller id). Every device knows both values of
// every synced tag, so each join keeps the same tag.
export function tagStoredFirst(a: { id: string; createdAt: number }, b: { id: string; createdAt: number }): boolean {
  return a.createdAt !== b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
}

// A live tag as the cleaning plans from it.
export interface TagRow {
  id: string;
  name: string;
  createdAt: number;
}

// What a cleaning does, step by step: a tag removed, renamed (`to` the new
// name) or joined with another (`to` its id); and the old and new names,
// for the saved searches.
export type TagCleaningStep =
  | { kind: 'remove'; id: string }
  | { kind: 'rename'; id: string; to: string }
  | { kind: 'merge'; id: string; to: string };

export interface TagCleaningPlan {
  steps: TagCleaningStep[];
  renamed: [string, string][];
}

// `rows`: the live tags by creation, then id. Without `pulled`, every tag
// whose name is not clean; with it, the tags a sync brought. Each of them
// joins the other tags of its clean name, all of them the one stored first,
// so that every device, at open or after a pull, keeps the same one.
export function planTagCleaning(tags: readonly TagRow[], pulled: ReadonlySet<string> | null): TagCleaningPlan {
  const rows = tags.map((t) => ({ ...t, clean: cleanTagName(t.name) }));
  const keeper = new Map<string, number>();
  const named = new Map<string, number[]>();
  rows.forEach((r, i) => {
    if (!r.clean) return;
    const key = asciiLower(r.clean);
    named.set(key, [...(named.get(key) ?? []), i]);
    const at = keeper.get(key);
    if (at === undefined || tagStoredFirst(r, rows[at])) keeper.set(key, i);
  });
  // Changed: not clean, or sharing its name with one that is (at open) or
  // that was pulled.
  const touched = rows.map(() => false);
  rows.forEach((r, i) => {
    if (pulled && !pulled.has(r.id)) return;
    if (r.name !== r.clean) touched[i] = true;
    if (!r.clean || (!pulled && !touched[i])) return;
    const same = named.get(asciiLower(r.clean))!;
    if (same.length > 1) for (const j of same) touched[j] = true;
  });
  // The names the tags keep; a name cut to the longest allowed must not be
  // one of them.
  const taken = new Set<string>();
  rows.forEach((r, i) => {
    if (!touched[i]) taken.add(asciiLower(r.name));
    else if (r.clean && keeper.get(asciiLower(r.clean)) === i && codePoints(r.clean) <= MAX_TAG_NAME_CHARS) {
      taken.add(asciiLower(r.clean));
    }
  });
  const finalName = new Map<number, string>();
  rows.forEach((r, i) => {
    if (!r.clean || keeper.get(asciiLower(r.clean)) !== i) return;
    if (r.name === r.clean || !touched[i]) finalName.set(i, r.name);
    else finalName.set(i, codePoints(r.clean) <= MAX_TAG_NAME_CHARS ? r.clean : cutTagName(r.clean, taken));
  });
  const plan: TagCleaningPlan = { steps: [], renamed: [] };
  rows.forEach((r, i) => {
    if (!touched[i]) return;
    if (!r.clean) {
      // Nothing of it shows: its notes lose it, its children move up.
      plan.steps.push({ kind: 'remove', id: r.id });
      return;
    }
    const k = keeper.get(asciiLower(r.clean))!;
    const name = finalName.get(k)!;
    if (name !== r.name) plan.renamed.push([r.name, name]);
    if (k === i) {
      if (name !== r.name) plan.steps.push({ kind: 'rename', id: r.id, to: name });
    } else {
      plan.steps.push({ kind: 'merge', id: r.id, to: rows[k].id });
    }
  });
  return plan;
}

// Brings the live tags to the name rule as planTagCleaning() plans it.
export async function cleanTags(store: TagStore, pulled: ReadonlySet<string> | null): Promise<TagCleaning> {
  const changed: TagCleaning = { tags: new Set(), notes: new Set(), savedSearches: new Set() };
  const rows = (await store.db.getAll('tags'))
    .filter((t) => !t.deleted)
    .sort((a, b) => (tagStoredFirst(a, b) ? -1 : tagStoredFirst(b, a) ? 1 : 0))
    .map((t) => ({ id: t.id, name: t.name, createdAt: t.createdAt }));
  const plan = planTagCleaning(rows, pulled);
  for (const step of plan.steps) {
    if (step.kind === 'remove') await removeTag(store, step.id, changed);
    else if (step.kind === 'rename') await setTag(store, step.id, { name: step.to }, changed);
    else await mergeTag(store, step.id, step.to, changed);
  }
  if (plan.renamed.length > 0) {
    for (const s of await store.db.getAll('savedSearches')) {
      if (s.deleted) continue;
      const query = queryFollowingTagNames(s.query, plan.renamed);
      if (query === s.query) continue;
      await store.db.put('savedSearches', dirtied(s, { query, updatedAt: stamp(store, s) }));
      changed.savedSearches.add(s.id);
    }
  }
  return changed;
}

// Once per rule, when the database opens: the tags an earlier version took
// from a pull without cleaning them.
export async function cleanStoredTagNames(store: TagStore): Promise<void> {
  const row = await store.db.get('meta', RULE_KEY);
  if (typeof row?.value === 'number' && row.value >= TAG_NAME_RULE) return;
  await cleanTags(store, null);
  await store.db.put('meta', { key: RULE_KEY, value: TAG_NAME_RULE });
}

// Notes the live tags of a pulled page whose name is not clean or is
// another live tag's, for cleanPulledTags().
export async function notePulledTags(db: CompanionDb, ids: string[]): Promise<void> {
  if (ids.length === 0) return;
  const live = (await db.getAll('tags')).filter((t) => !t.deleted);
  const count = new Map<string, number>();
  for (const t of live) count.set(asciiLower(t.name), (count.get(asciiLower(t.name)) ?? 0) + 1);
  const wanted = new Set(ids);
  const noted = live
    .filter((t) => wanted.has(t.id))
    .filter((t) => cleanTagName(t.name) !== t.name || (count.get(asciiLower(t.name)) ?? 0) > 1)
    .map((t) => t.id);
  if (noted.length === 0) return;
  const kept = (await db.get('meta', TO_CLEAN))?.value;
  const before = Array.isArray(kept) ? (kept as string[]) : [];
  await db.put('meta', { key: TO_CLEAN, value: Array.from(new Set([...before, ...noted])) });
}

// Brings the tags noted by notePulledTags() to the rule, once the pull is
// in (the notes naming them are there too), and forgets them.
export async function cleanPulledTags(store: TagStore): Promise<TagCleaning | null> {
  const kept = (await store.db.get('meta', TO_CLEAN))?.value;
  if (!Array.isArray(kept)) return null;
  const changed = await cleanTags(store, new Set(kept as string[]));
  await store.db.put('meta', { key: TO_CLEAN, value: null });
  return changed;
}
