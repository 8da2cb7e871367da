// A deleted tag stays off every note: a pull that leaves notes on one takes
// it from them and sends them again, a merge never brings one back, and
// the open takes it from the notes an earlier version left on it.
import 'fake-indexeddb/auto';
import { Blob as NodeBlob } from 'node:buffer';
import { afterEach, describe, expect, it } from 'vitest';

// The database clones what it stores; jsdom's Blob cannot be cloned, Node's can.
globalThis.Blob = NodeBlob as unknown as typeof Blob;
import { noteForm, notebookForm, tagForm, type SyncedStoreName } from './db';
import { createWebApi, type WebApi } from './web';

const SERVER = 'http://127.0.0.1:9';
const T0 = 1_700_000_000_000;
let clock = T0;
let counter = 0;
const opened: WebApi[] = [];

afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

type Rec = Record<string, unknown>;
type Reply = (body: Rec) => unknown;
const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };

// Tag names in several scripts; the search looks for the first word.
const GONE = 'Weg פרויקט پروژه परियोजना 项目';
const KEPT = 'Bleibt שלום';
const TITLES = ['שלום', 'سلام', 'नमस्ते', 'こんにちは 你好'];

async function makeApi(replies: Reply[], name = `gone${++counter}`) {
  const bodies: Rec[] = [];
  const fetchFn = (async (_input: RequestInfo | URL, init: RequestInit = {}) => {
    const body = typeof init.body === 'string' ? (JSON.parse(init.body) as Rec) : {};
    bodies.push(body);
    const reply = replies.shift();
    if (!reply) return new Response(JSON.stringify({ error: 'keine Antwort vorgesehen' }), { status: 599 });
    return new Response(JSON.stringify(await reply(body)), { status: 200 });
  }) as typeof fetch;
  const api = await createWebApi(name, {
    timers: false,
    now: () => clock,
    fetch: fetchFn,
    location: { protocol: 'http:', hostname: '127.0.0.1', origin: SERVER },
  });
  opened.push(api);
  await api.ready;
  return { api, bodies };
}

// Clean records at revs of the server, signed in: tags `t-weg` and
// `t-bleibt`, notes n-0.. on `t-weg` (every second one also on `t-bleibt`).
async function seed(api: WebApi, notes: number) {
  for (const store of ['stacks', 'notebooks', 'tags', 'notes', 'attachments', 'savedSearches'] as const) {
    await api.db.clear(store);
  }
  const at = { createdAt: T0 - 10_000, updatedAt: T0 - 10_000 };
  const put = (store: SyncedStoreName, rec: object, rev: number) =>
    api.db.put(store, { ...rec, dirty: 0, baseRev: rev } as never);
  await put('notebooks', notebookForm({ id: 'nb-1', name: 'Eins', isDefault: true, ...at }), 1);
  await put('tags', tagForm({ id: 't-weg', name: GONE, ...at }), 2);
  await put('tags', tagForm({ id: 't-bleibt', name: KEPT, ...at }), 3);
  for (let i = 0; i < notes; i++) {
    const tagIds = i % 2 === 0 ? ['t-weg', 't-bleibt'] : ['t-weg'];
    const title = `${TITLES[i % 4]} ${i}`;
    await put('notes', noteForm({ id: `n-${i}`, notebookId: 'nb-1', title, content: `<p>${title}</p>`, tagIds, ...at }), 4 + i);
  }
  for (const [key, value] of Object.entries({ syncToken: 'tok', syncServer: SERVER, syncEmail: 'a@b.de', syncRev: 20 })) {
    await api.db.put('meta', { key, value });
  }
}

const sentNotes = (bodies: Rec[]) => bodies.flatMap((b) => ((b.changes as Record<string, Rec[]>)?.notes ?? []) as Rec[]);
const accepted = (body: Rec, rev: number) => {
  const notes = ((body.changes as Record<string, Rec[]>).notes ?? []).map((n) => [n.id, rev]);
  return { rev, changes: EMPTY, accepted: { notes: Object.fromEntries(notes) }, missingBlobs: [] };
};

async function expectNoneOn(api: WebApi, tag: string, notes: number) {
  const all = (await api.db.getAll('notes')).filter((n) => !n.deleted);
  expect(all).toHaveLength(notes);
  expect(all.filter((n) => n.tagIds.includes(tag))).toEqual([]);
  expect(all.filter((n) => n.tagIds.includes('t-bleibt'))).toHaveLength(Math.ceil(notes / 2));
  expect((await api.counts()).perTag[tag]).toBeUndefined();
  expect(await api.listNotes({ search: 'Weg' })).toEqual([]);
  expect(await api.listNotes({ search: 'پروژه' })).toEqual([]);
}

describe('a deleted tag stays off every note', () => {
  it("a pulled tag's tombstone takes it from the notes that still name it, which go out without it", async () => {
    const notes = 6;
    const tomb = { ...tagForm({ id: 't-weg', name: GONE }), deleted: true, createdAt: T0 - 10_000, updatedAt: T0, rev: 21 };
    const { api, bodies } = await makeApi([
      () => ({ rev: 21, changes: { ...EMPTY, tags: [tomb] }, accepted: {}, missingBlobs: [] }),
      (body) => accepted(body, 22),
    ]);
    await seed(api, notes);
    clock += 1_000;
    await api.sync.syncNow();
    await expectNoneOn(api, 't-weg', notes);
    const sent = sentNotes(bodies);
    expect(sent.map((n) => n.id).sort()).toEqual(Array.from({ length: notes }, (_, i) => `n-${i}`).sort());
    for (const n of sent) expect(n.tagIds).not.toContain('t-weg');
    expect((await api.db.getAll('notes')).filter((n) => n.dirty !== 0)).toEqual([]);
  });

  it('a pulled note naming a deleted tag loses it and goes out again', async () => {
    const tomb = { ...tagForm({ id: 't-weg', name: GONE }), deleted: true, createdAt: T0 - 10_000, updatedAt: T0, rev: 21 };
    const pulled = {
      ...noteForm({ id: 'n-9', notebookId: 'nb-1', title: 'Neu', content: '<p>x</p>', tagIds: ['t-weg', 't-bleibt'] }),
      createdAt: T0, updatedAt: T0 + 5, rev: 23,
    }; // prettier-ignore
    const { api, bodies } = await makeApi([
      () => ({ rev: 21, changes: { ...EMPTY, tags: [tomb] }, accepted: {}, missingBlobs: [] }),
      (body) => accepted(body, 22),
      () => ({ rev: 23, changes: { ...EMPTY, notes: [pulled] }, accepted: {}, missingBlobs: [] }),
      (body) => accepted(body, 24),
    ]);
    await seed(api, 2);
    clock += 1_000;
    await api.sync.syncNow();
    bodies.splice(0);
    await api.sync.syncNow();
    expect(await api.db.get('notes', 'n-9')).toMatchObject({ tagIds: ['t-bleibt'], dirty: 0, baseRev: 24 });
    expect(sentNotes(bodies).map((n) => [n.id, n.tagIds])).toEqual([['n-9', ['t-bleibt']]]);
    await expectNoneOn(api, 't-weg', 3);
  });

  it("a stale note's merge does not bring back a tag deleted here that the other side moved it to", async () => {
    // Here the note went from t-alt to t-weg and t-weg was deleted: the note is
    // left on no tag, on a base that still names t-alt. The server holds the
    // note on t-weg from another device.
    const stored = {
      ...noteForm({ id: 'n-0', notebookId: 'nb-1', title: 'שלום 0', content: '<p>שלום 0</p>', tagIds: ['t-weg', 't-bleibt'] }),
      createdAt: T0 - 10_000, updatedAt: T0 + 500, rev: 30,
    }; // prettier-ignore
    const { api, bodies } = await makeApi([
      () => ({ rev: 30, changes: EMPTY, stale: { ...EMPTY, notes: [stored] }, accepted: {}, missingBlobs: [] }),
      (body) => accepted(body, 31),
    ]);
    await seed(api, 1);
    const note = (await api.db.get('notes', 'n-0'))!;
    await api.db.put('notes', { ...note, tagIds: ['t-alt', 't-bleibt'] });
    await api.db.put('tags', { ...tagForm({ id: 't-alt', name: 'Alt' }), createdAt: T0, updatedAt: T0, dirty: 0, baseRev: 5 });
    clock += 1_000;
    await api.updateNote('n-0', { tagIds: ['t-weg', 't-bleibt'] });
    await api.deleteTag('t-weg');
    expect((await api.db.get('notes', 'n-0'))?.tagIds).toEqual(['t-bleibt']);
    const summary = await api.sync.syncNow();
    expect(summary.conflicts).toEqual([]);
    expect(await api.db.get('notes', 'n-0')).toMatchObject({ tagIds: ['t-bleibt'], dirty: 0 });
    expect(sentNotes(bodies).map((n) => n.tagIds)).toEqual([['t-bleibt'], ['t-bleibt']]);
    await expectNoneOn(api, 't-weg', 1);
  });

  it('the open takes a deleted tag from the notes an earlier version left on it', async () => {
    const name = `gone${++counter}`;
    const { api } = await makeApi([], name);
    await seed(api, 4);
    const tag = (await api.db.get('tags', 't-weg'))!;
    await api.db.put('tags', { ...tag, deleted: true });
    api.close();
    opened.splice(opened.indexOf(api), 1);
    const { api: again } = await makeApi([], name);
    await expectNoneOn(again, 't-weg', 4);
    expect((await again.db.getAll('notes')).every((n) => n.dirty === 1)).toBe(true);
  });
});
