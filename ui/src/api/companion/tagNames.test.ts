import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it } from 'vitest';
import { nameWithoutInvisible } from '../attachmentName';
import type { StoredTag } from './db';
import table from '../../../../tests/fixtures/names.json';
import { cleanTags, queryFollowingTagNames } from './tagNames';
import { createWebApi, type WebApi } from './web';

const SERVER = 'http://127.0.0.1:9';
const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };
let counter = 0;
const opened: WebApi[] = [];

afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

type Changes = Record<string, Record<string, unknown>[]>;

// A companion signed in to a scripted server (the sign-in syncs once) whose
// second sync answer brings `pull`; each accepts what it is sent.
async function signedIn(pull: Partial<Changes>) {
  const pushes: Changes[] = [];
  let rev = 1;
  let syncs = 0;
  const fetchFn = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    let json: unknown = { error: 'Unbekannt' };
    let status = 404;
    if (url.endsWith('/api/auth/login')) {
      status = 200;
      json = { token: 'tok-1', email: 'anna@example.org' };
    } else if (url.endsWith('/api/sync')) {
      const changes = (JSON.parse(String(init.body)) as { changes: Changes }).changes;
      pushes.push(changes);
      syncs += 1;
      status = 200;
      const accepted: Record<string, Record<string, number>> = {};
      rev += 1;
      for (const [kind, list] of Object.entries(changes)) {
        for (const r of list) (accepted[kind] ??= {})[r.id as string] = rev;
      }
      json = { rev, changes: { ...EMPTY, ...(syncs === 2 ? pull : {}) }, accepted, missingBlobs: [] };
    }
    return new Response(JSON.stringify(json), { status });
  }) as typeof fetch;
  const api = await createWebApi(`tagnames${++counter}`, {
    timers: false,
    fetch: fetchFn,
    location: { protocol: 'http:', hostname: '127.0.0.1', origin: 'http://127.0.0.1:5173' },
  });
  opened.push(api);
  await api.ready;
  await api.login(SERVER, 'anna@example.org', 'geheim123', false);
  return { api, pushes };
}

const tag = (id: string, name: string, createdAt: number, parentId: string | null = null): StoredTag => ({
  id, name, parentId, createdAt, updatedAt: createdAt, deleted: false, dirty: 0,
}); // prettier-ignore

const PERSIAN = '\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645';
const OTHER_SCRIPTS = ['\u05e9\u05dc\u05d5\u05dd', PERSIAN, '\u0939\u093f\u0928\u094d\u0926\u0940', '\u6f22\u5b57'];

describe('tag names in the companion', () => {
  it('stored by an earlier version are cleaned once when the database opens', async () => {
    const name = `tagnames${++counter}`;
    const first = await createWebApi(name, { timers: false });
    await first.ready;
    const rows = [
      tag('eltern', 'Eltern', 1),
      tag('projekt', 'Projekt', 2),
      tag('dirty-under', 'pro\u200bjekt', 3, 'eltern'),
      tag('sache', 'Alte Sache\u0001', 4),
      tag('andere', 'Andere', 5),
      tag('garten', 'Garten', 6, 'andere'),
      tag('garten-rlo', 'Garten\u202e', 7, 'eltern'),
      tag('leer', '\u200b\u200b', 8, 'eltern'),
      tag('unter-leer', 'Kind', 9, 'leer'),
      ...OTHER_SCRIPTS.map((n, i) => tag(`script${i}`, n, 10 + i)),
    ];
    for (const t of rows) await first.db.put('tags', t);
    const note = await first.createNote({ title: 'Alt' });
    await first.updateNote(note.id, { tagIds: ['dirty-under', 'projekt', 'garten-rlo', 'leer', 'script0'] });
    const searches = {
      projekt: 'tag:"pro\u200bjekt" todo:true',
      sache: '-tag:"Alte Sache\u0001" Wort',
      garten: 'tag:garten\u202e',
      scripts: 'tag:\u05e9\u05dc\u05d5\u05dd tag:\u6f22\u5b57',
      untouched: 'tag:Eltern notebook:"Alte Sache\u0001"',
    };
    for (const [id, query] of Object.entries(searches)) {
      await first.db.put('savedSearches', { id, name: id, query, createdAt: 1, updatedAt: 1, deleted: false, dirty: 0 });
    }
    for (const n of await first.db.getAll('notes')) await first.db.put('notes', { ...n, dirty: 0 });
    await first.db.delete('meta', 'tagNameRule');
    first.close();

    const api = await createWebApi(name, { timers: false });
    opened.push(api);
    await api.ready;
    const get = async (id: string) => (await api.db.get('tags', id))!;
    // Joined the tag of their clean name; the top-level one takes the place
    // of the joined one under its parent, one with a parent keeps it.
    expect((await get('dirty-under')).deleted).toBe(true);
    expect(await get('projekt')).toMatchObject({ name: 'Projekt', parentId: 'eltern', dirty: 1, deleted: false });
    expect((await get('garten-rlo')).deleted).toBe(true);
    expect(await get('garten')).toMatchObject({ parentId: 'andere', dirty: 0 });
    // Renamed; a name of nothing visible goes and its child moves up.
    expect(await get('sache')).toMatchObject({ name: 'Alte Sache', dirty: 1 });
    expect((await get('leer')).deleted).toBe(true);
    expect(await get('unter-leer')).toMatchObject({ parentId: null, dirty: 1 });
    for (const [i, n] of OTHER_SCRIPTS.entries()) {
      expect((await get(`script${i}`)).name).toBe(nameWithoutInvisible(n));
    }
    expect((await get('script0')).name).toBe(OTHER_SCRIPTS[0]);
    expect((await get('script3')).name).toBe(OTHER_SCRIPTS[3]);
    // The note keeps every tag it showed, once each.
    const stored = (await api.db.get('notes', note.id))!;
    expect(new Set(stored.tagIds)).toEqual(new Set(['projekt', 'garten', 'script0']));
    expect(stored.dirty).toBe(1);
    // Saved searches follow the kept names.
    const query = async (id: string) => (await api.db.get('savedSearches', id))!;
    expect(await query('projekt')).toMatchObject({ query: 'tag:"Projekt" todo:true', dirty: 1 });
    expect(await query('sache')).toMatchObject({ query: '-tag:"Alte Sache" Wort', dirty: 1 });
    expect(await query('garten')).toMatchObject({ query: 'tag:Garten', dirty: 1 });
    expect(await query('scripts')).toMatchObject({ query: searches.scripts, dirty: 0 });
    expect(await query('untouched')).toMatchObject({ query: searches.untouched, dirty: 0 });

    // Once: a name written behind its back later stays.
    await api.db.put('tags', tag('neu', 'Neu\u0001', 30));
    api.close();
    const again = await createWebApi(name, { timers: false });
    opened.push(again);
    await again.ready;
    expect((await again.db.get('tags', 'neu'))!.name).toBe('Neu\u0001');
  });

  it('cleaned by the previous rule are cleaned again for line separators', async () => {
    const name = `tagnames${++counter}`;
    const first = await createWebApi(name, { timers: false });
    await first.ready;
    const bengali = '\u09b0\u200d\u09cd\u09af\u09be\u09ac';
    for (const t of [
      tag('zeile', 'Zeile Zwei', 1),
      tag('line-sep', 'Zeile\u2028Zwei', 2),
      tag('para-sep', 'Absatz\u2029Ende', 3),
      tag('bengali', bengali, 4),
      tag('persian', PERSIAN, 5),
    ]) {
      await first.db.put('tags', t);
    }
    const note = await first.createNote({ title: 'Alt' });
    await first.updateNote(note.id, { tagIds: ['line-sep', 'bengali'] });
    await first.db.put('meta', { key: 'tagNameRule', value: 1 });
    first.close();

    const api = await createWebApi(name, { timers: false });
    opened.push(api);
    await api.ready;
    const get = async (id: string) => (await api.db.get('tags', id))!;
    expect((await get('line-sep')).deleted).toBe(true);
    expect((await get('para-sep')).name).toBe('Absatz Ende');
    expect(await get('bengali')).toMatchObject({ name: bengali, dirty: 0 });
    expect((await get('persian')).name).toBe(PERSIAN);
    expect((await api.db.get('notes', note.id))!.tagIds).toEqual(['zeile', 'bengali']);
  });

  it('cleaned by the previous rule lose a leading "#" at open, and ENEX brings the same tags back', async () => {
    const name = `tagnames${++counter}`;
    const first = await createWebApi(name, { timers: false });
    await first.ready;
    for (const t of [
      tag('hash', '#Projekt', 1),
      tag('projekt', 'Projekt', 2),
      tag('neu', '## Neu', 3),
      tag('keycap', '#\ufe0f\u20e3', 4),
      tag('sharp', 'C#', 5),
    ]) {
      await first.db.put('tags', t);
    }
    const one = await first.createNote({ title: 'Eins' });
    await first.updateNote(one.id, { tagIds: ['hash', 'neu', 'keycap'] });
    const two = await first.createNote({ title: 'Zwei' });
    await first.updateNote(two.id, { tagIds: ['projekt', 'hash', 'sharp'] });
    await first.db.put('meta', { key: 'tagNameRule', value: 2 });
    first.close();

    const api = await createWebApi(name, { timers: false });
    opened.push(api);
    await api.ready;
    const get = async (id: string) => (await api.db.get('tags', id))!;
    // "#Projekt" was stored first: "Projekt" joins it.
    expect((await get('projekt')).deleted).toBe(true);
    expect(await get('hash')).toMatchObject({ name: 'Projekt', deleted: false, dirty: 1 });
    expect(await get('neu')).toMatchObject({ name: 'Neu', dirty: 1 });
    expect(await get('keycap')).toMatchObject({ name: '#\ufe0f\u20e3', dirty: 0 });
    expect((await get('sharp')).name).toBe('C#');
    const tagsOf = async (id: string) => (await api.db.get('notes', id))!.tagIds;
    expect(await tagsOf(one.id)).toEqual(['hash', 'neu', 'keycap']);
    expect(await tagsOf(two.id)).toEqual(['hash', 'sharp']);

    // Out through ENEX and in again: the same tags, none made.
    const { exportEnex } = await import('./exporter');
    const names = new Map((await api.listTags()).map((t) => [t.id, t.name]));
    const items = [];
    for (const id of [one.id, two.id]) {
      const note = (await api.getNote(id))!;
      items.push({ note, tagNames: note.tagIds.map((t) => names.get(t)!), atts: [] });
    }
    const file = new File([await exportEnex(items, 1)], 'Export.enex', { type: 'application/xml' });
    const live = (await api.listTags()).length;
    const result = await api.importFiles([file], null);
    expect(result.noteIds).toHaveLength(2);
    expect(await tagsOf(result.noteIds[0])).toEqual(await tagsOf(one.id));
    expect(await tagsOf(result.noteIds[1])).toEqual(await tagsOf(two.id));
    expect((await api.listTags()).length).toBe(live);
  });

  it('pulled are cleaned once the pull is in, and the merges go out in the same round', async () => {
    const nfd = 'Cafe\u0301';
    // Made after the tags made here, which they join; "PROJEKT" before.
    const LATER = 4_000_000_000_000;
    const nfcIsOne = nameWithoutInvisible(nfd) === 'Caf\u00e9';
    const wire = (id: string, name: string, createdAt: number, parentId: string | null = null) => ({
      id, name, parentId, createdAt, updatedAt: 100, deleted: false, rev: 2,
    }); // prettier-ignore
    const pulledTags = [
      wire('t-rlo', '\u202eGeheim', LATER),
      wire('t-zwsp', '\u200b\u200b', LATER + 1),
      wire('t-unter', 'Kind', LATER + 2, 't-zwsp'),
      wire('t-nul', 'Ar\u0000beit', LATER + 3),
      wire('t-same', 'PROJEKT', 1),
      wire('t-nfd', nfd, LATER + 4),
      ...OTHER_SCRIPTS.map((n, i) => wire(`t-script${i}`, n, LATER + 10 + i)),
    ];
    const pulledNote = {
      id: 'n-pulled', notebookId: 'nb-x', title: 'Gezogen', content: '<p>x</p>', text: 'x',
      tagIds: pulledTags.map((t) => t.id), pinned: false, reminderAt: null, reminderDone: false, trashedAt: null,
      sourceUrl: null, shareToken: null, createdAt: 100, updatedAt: 100, deleted: false, rev: 2,
    }; // prettier-ignore
    const { api, pushes } = await signedIn({ tags: pulledTags, notes: [pulledNote] });
    // Made here before the pull, and pushed with the round that brings it.
    pushes.splice(0);
    const geheim = await api.createTag('Geheim');
    const projekt = await api.createTag('Projekt');
    const cafe = await api.createTag('Caf\u00e9');
    const local = await api.createNote({ title: 'Lokal', tagIds: [geheim.id, projekt.id, cafe.id] });
    await api.syncNow();
    const get = async (id: string) => (await api.db.get('tags', id))!;
    expect((await get('t-rlo')).deleted).toBe(true);
    expect((await get('t-zwsp')).deleted).toBe(true);
    expect((await get('t-unter')).parentId).toBe(null);
    expect((await get('t-nul')).name).toBe('Arbeit');
    expect((await get(projekt.id)).deleted).toBe(true);
    expect((await get('t-same')).name).toBe('PROJEKT');
    expect((await get('t-nfd')).deleted).toBe(nfcIsOne);
    for (const [i, n] of OTHER_SCRIPTS.entries()) expect((await get(`t-script${i}`)).name).toBe(nameWithoutInvisible(n));
    const pulledTagIds = new Set((await api.db.get('notes', 'n-pulled'))!.tagIds);
    const kept = ['t-unter', 't-nul', 't-same', ...OTHER_SCRIPTS.map((_, i) => `t-script${i}`)];
    expect(pulledTagIds).toEqual(new Set([geheim.id, nfcIsOne ? cafe.id : 't-nfd', ...kept]));
    expect(new Set((await api.db.get('notes', local.id))!.tagIds)).toEqual(new Set([geheim.id, 't-same', cafe.id]));
    // The pass after the pull sends the merges: tombstones, moved child,
    // renamed tag, both notes; and then everything is clean.
    const after = pushes[pushes.length - 1];
    const sentTags = new Map(after.tags.map((t) => [t.id as string, t]));
    expect(sentTags.get('t-rlo')).toMatchObject({ deleted: true });
    expect(sentTags.get('t-zwsp')).toMatchObject({ deleted: true });
    expect(sentTags.get(projekt.id)).toMatchObject({ deleted: true });
    expect(sentTags.get('t-unter')).toMatchObject({ parentId: null });
    expect(sentTags.get('t-nul')).toMatchObject({ name: 'Arbeit' });
    expect(sentTags.has('t-script0')).toBe(false);
    expect(new Set(after.notes.map((n) => n.id))).toEqual(new Set(['n-pulled', local.id]));
    expect((await api.db.getAll('tags')).filter((t) => t.dirty !== 0)).toEqual([]);
    expect((await api.db.getAll('notes')).filter((n) => n.dirty !== 0)).toEqual([]);
  });

  it('follow in saved searches: "tag:" and "-tag:" terms naming the old name take the new one', () => {
    const renames: [string, string][] = [
      ['Pro\u200bjekt', 'Projekt'], ['alt', 'Neue Sache'], ['\u6f22', '\u6f22\u5b57'], ['zitat', 'mit "Zitat"'],
      ['Caf\u00e9', 'Kaffee'],
    ]; // prettier-ignore
    const cases: [string, string][] = [
      ['tag:"Pro\u200bjekt"', 'tag:"Projekt"'],
      ['tag:pro\u200bjekt  Wort', 'tag:Projekt  Wort'],
      ['-TAG:ALT reminder:true', '-TAG:"Neue Sache" reminder:true'],
      ['"tag:alt" notebook:alt alt', '"tag:alt" notebook:alt alt'],
      ['any: tag:\u6f22\u3000tag:\u6f22\u5b57', 'any: tag:\u6f22\u5b57\u3000tag:\u6f22\u5b57'],
      ['tag:alte tag:"alt', 'tag:alte tag:"Neue Sache"'],
      ['tag:zitat', 'tag:zitat'],
      // The value as the rule of tag names reads it.
      ['tag:cafe\u0301 -tag:"Caf\u00e9\u200b"', 'tag:Kaffee -tag:"Kaffee"'],
      ['', ''],
    ];
    for (const [query, expected] of cases) expect(queryFollowingTagNames(query, renames), query).toBe(expected);
  });
});

// The shared table the program runs too: tags of one clean name join the
// one stored first, at open and after a pull alike.
describe('tag joins', () => {
  it('has the table', () => expect(table.tagJoins.length).toBeGreaterThan(5));

  it.each(table.tagJoins.map((c) => [c.what, c] as const))('%s', async (_, c) => {
    const api = await createWebApi(`tagjoins${++counter}`, { timers: false });
    opened.push(api);
    await api.ready;
    const noteOf = new Map<string, string>();
    for (const t of c.tags) {
      await api.db.put('tags', tag(t.id, t.name, t.createdAt));
      noteOf.set(t.id, (await api.createNote({ title: `Notiz ${t.id}`, tagIds: [t.id] })).id);
    }
    const store = { db: api.db, now: () => Date.now(), patchNote: api.updateNote };
    await cleanTags(store, c.pulled ? new Set(c.pulled) : null);
    const live: Record<string, string> = {};
    for (const t of await api.db.getAll('tags')) if (!t.deleted) live[t.id] = t.name;
    expect(live).toEqual(c.kept);
    const joined: Record<string, string | undefined> = c.joined;
    for (const [t, note] of noteOf) expect((await api.db.get('notes', note))!.tagIds, t).toEqual([joined[t] ?? t]);
  });
});
