// The sync base a record keeps while dirty: every local change of a clean
// record the server gave a rev keeps the record as it was; the database
// of the earlier version opens with its records intact.
import 'fake-indexeddb/auto';
import { Blob as NodeBlob } from 'node:buffer';
import { openDB } from 'idb';
import { afterEach, describe, expect, it } from 'vitest';

// The database clones what it stores; jsdom's Blob cannot be cloned, Node's can.
globalThis.Blob = NodeBlob as unknown as typeof Blob;
import {
  attachmentForm,
  DB_VERSION,
  notebookForm,
  noteForm,
  openCompanionDb,
  publicRecord,
  savedSearchForm,
  stackForm,
  tagForm,
  templateForm,
  type SyncedStoreName,
} from './db';
import { createWebApi, type WebApi } from './web';
import { setApiForTests } from '../select';
import { announceConflicts, runSync } from '../../frame/sync';
import { useToastStore } from '../../frame/toasts';
import { useAppStore } from '../../state/store';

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

async function makeApi(replies: Reply[] = []) {
  clock = T0;
  const bodies: Rec[] = [];
  const fetchFn = (async (_input: RequestInfo | URL, init: RequestInit = {}) => {
    const body = typeof init.body === 'string' ? (JSON.parse(init.body) as Rec) : {};
    bodies.push(body);
    const reply = replies.shift();
    if (!reply) return new Response(JSON.stringify({ error: 'keine Antwort vorgesehen' }), { status: 599 });
    return new Response(JSON.stringify(await reply(body)), { status: 200 });
  }) as typeof fetch;
  const api = await createWebApi(`base${++counter}`, {
    timers: false,
    now: () => clock,
    fetch: fetchFn,
    location: { protocol: 'http:', hostname: '127.0.0.1', origin: SERVER },
  });
  opened.push(api);
  await api.ready;
  for (const store of ['stacks', 'notebooks', 'tags', 'notes', 'attachments', 'savedSearches'] as const) {
    await api.db.clear(store);
  }
  return { api, bodies };
}

// One clean record of each kind, each at a rev of the server.
async function seedClean(api: WebApi) {
  const at = { createdAt: T0 - 10_000, updatedAt: T0 - 10_000 };
  const put = (store: SyncedStoreName, rec: object, rev: number) =>
    api.db.put(store, { ...rec, dirty: 0, baseRev: rev } as never);
  await put('stacks', stackForm({ id: 's-1', name: 'Stapel', ...at }), 1);
  await put('notebooks', notebookForm({ id: 'nb-1', name: 'Eins', isDefault: true, stackId: 's-1', ...at }), 2);
  await put('notebooks', notebookForm({ id: 'nb-2', name: 'Zwei', ...at }), 3);
  await put('tags', tagForm({ id: 't-1', name: 'oben', ...at }), 4);
  await put('tags', tagForm({ id: 't-2', name: 'unten', parentId: 't-1', ...at }), 5);
  const note = noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Titel', content: '<p>Text</p>', text: 'Text', tagIds: ['t-1'], ...at });
  await put('notes', note, 6);
  await api.db.put('attachments', {
    ...attachmentForm({ id: 'a-1', noteId: 'n-1', name: 'b.png', mime: 'image/png', size: 2, hash: 'h', ...at }),
    dirty: 0, baseRev: 7, uploaded: 1, blob: new Blob([new Uint8Array([1, 2])], { type: 'image/png' }),
  }); // prettier-ignore
  await put('templates', templateForm({ id: 'tp-1', name: 'Vorlage', content: '<p>V</p>', ...at }), 8);
  await put('savedSearches', savedSearchForm({ id: 'ss-1', name: 'Suche', query: 'x', ...at }), 9);
  await api.db.put('versions', { id: 'v-1', noteId: 'n-1', title: 'Alt', content: '<p>Alt</p>', savedAt: T0 - 20_000 });
}

interface PathCase {
  name: string;
  change(api: WebApi): Promise<unknown>;
  // The records the change dirties.
  dirtied: [SyncedStoreName, string][];
}

const paths: PathCase[] = [
  { name: 'saving a note', change: (api) => api.updateNote('n-1', { title: 'Neu' }), dirtied: [['notes', 'n-1']] },
  { name: 'tagging a note', change: (api) => api.addTagToNote('n-1', 'unten'), dirtied: [['notes', 'n-1']] },
  { name: 'moving a note to the trash', change: (api) => api.trashNote('n-1'), dirtied: [['notes', 'n-1']] },
  {
    name: 'deleting a note for good, with its attachment',
    change: (api) => api.deleteNoteForever('n-1'),
    dirtied: [['notes', 'n-1'], ['attachments', 'a-1']],
  },
  { name: 'restoring a version', change: (api) => api.restoreVersion('v-1'), dirtied: [['notes', 'n-1']] },
  { name: 'renaming a stack', change: (api) => api.renameStack('s-1', 'Neu'), dirtied: [['stacks', 's-1']] },
  { name: 'deleting a stack', change: (api) => api.deleteStack('s-1'), dirtied: [['stacks', 's-1'], ['notebooks', 'nb-1']] },
  { name: 'renaming a notebook', change: (api) => api.renameNotebook('nb-2', 'Neu'), dirtied: [['notebooks', 'nb-2']] },
  { name: 'moving a notebook to no stack', change: (api) => api.moveNotebookToStack('nb-1', null), dirtied: [['notebooks', 'nb-1']] },
  {
    name: 'making another notebook the default',
    change: (api) => api.setDefaultNotebook('nb-2'),
    dirtied: [['notebooks', 'nb-1'], ['notebooks', 'nb-2']],
  },
  {
    name: 'deleting a notebook, its notes moved to the trash',
    change: (api) => api.deleteNotebook('nb-1'),
    dirtied: [['notebooks', 'nb-1'], ['notebooks', 'nb-2'], ['notes', 'n-1']],
  },
  { name: 'renaming a tag', change: (api) => api.renameTag('t-1', 'neu'), dirtied: [['tags', 't-1']] },
  { name: 'moving a tag', change: (api) => api.setTagParent('t-2', null), dirtied: [['tags', 't-2']] },
  {
    name: 'deleting a tag, taken off its notes and children',
    change: (api) => api.deleteTag('t-1'),
    dirtied: [['tags', 't-1'], ['tags', 't-2'], ['notes', 'n-1']],
  },
  { name: 'deleting a template', change: (api) => api.deleteTemplate('tp-1'), dirtied: [['templates', 'tp-1']] },
  { name: 'deleting a saved search', change: (api) => api.deleteSavedSearch('ss-1'), dirtied: [['savedSearches', 'ss-1']] },
  { name: 'removing an attachment', change: (api) => api.removeAttachment('a-1'), dirtied: [['attachments', 'a-1']] },
  {
    name: 'annotating an attachment',
    change: (api) => api.setAttachmentAnnotations('a-1', '[]'),
    dirtied: [['attachments', 'a-1']],
  },
  {
    name: 'the recognised text of an attachment',
    change: (api) => api.setAttachmentRecognition('a-1', 'Erkannt'),
    dirtied: [['attachments', 'a-1']],
  },
]; // prettier-ignore

describe('a local change keeps the record as the server last gave it', () => {
  it.each(paths.map((p) => [p.name, p] as const))('%s', async (_name, p) => {
    const { api } = await makeApi();
    await seedClean(api);
    const before = new Map<string, Rec>();
    for (const [store, id] of p.dirtied) before.set(`${store}/${id}`, (await api.db.get(store, id)) as unknown as Rec);
    clock += 1_000;
    await p.change(api);
    for (const [store, id] of p.dirtied) {
      const prev = before.get(`${store}/${id}`)!;
      const now = (await api.db.get(store, id)) as unknown as Rec;
      expect(now.dirty, `${store}/${id}`).toBe(1);
      expect(now.baseRev, `${store}/${id}`).toBe(prev.baseRev);
      expect(now.base, `${store}/${id}`).toEqual(publicRecord(prev));
      expect(now.updatedAt, `${store}/${id}`).not.toBe(prev.updatedAt);
    }
  });

  it('a second change keeps the first base; a record without a rev gets none', async () => {
    const { api } = await makeApi();
    await seedClean(api);
    clock += 1_000;
    await api.updateNote('n-1', { title: 'Eins' });
    clock += 1_000;
    await api.updateNote('n-1', { title: 'Zwei' });
    const note = (await api.db.get('notes', 'n-1'))!;
    expect(note.base).toMatchObject({ title: 'Titel', content: '<p>Text</p>' });
    expect(note.base).not.toHaveProperty('baseRev');
    expect(note.base).not.toHaveProperty('dirty');
    expect(await api.getNote('n-1')).not.toHaveProperty('base');

    const old = await api.createNote({ title: 'Ohne Rev' });
    await api.db.put('notes', { ...(await api.db.get('notes', old.id))!, dirty: 0 });
    clock += 1_000;
    await api.updateNote(old.id, { title: 'Geändert' });
    const changed = (await api.db.get('notes', old.id))!;
    expect(changed.dirty).toBe(1);
    expect(changed.base).toBeUndefined();
    expect(changed.baseRev).toBeUndefined();
  });
});

const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };
const signIn = async (api: WebApi) => {
  for (const [key, value] of Object.entries({ syncToken: 'tok', syncServer: SERVER, syncEmail: 'a@b.de', syncRev: 9 })) {
    await api.db.put('meta', { key, value });
  }
};

describe('the round keeps the base revs', () => {
  it('a record edited while its push was answered keeps what was pushed as its base', async () => {
    let api!: WebApi;
    const { api: made, bodies } = await makeApi([
      (body) => {
        // The user saves again while the push is on its way.
        void body;
        return api
          .updateNote('n-1', { content: '<p>Später</p>' })
          .then(() => ({ rev: 10, changes: EMPTY, accepted: { notes: { 'n-1': 10 } }, missingBlobs: [] }));
      },
    ]);
    api = made;
    await seedClean(api);
    await signIn(api);
    clock += 1_000;
    await api.updateNote('n-1', { content: '<p>Erst</p>' });
    clock += 1_000;
    await api.sync.syncNow();
    const pushed = (bodies[0].changes as Record<string, Rec[]>).notes[0];
    expect(bodies[0].merge).toBe(true);
    expect(pushed.baseRev).toBe(6);
    expect(Object.keys(pushed).slice(-2)).toEqual(['deleted', 'baseRev']);
    const note = (await api.db.get('notes', 'n-1'))!;
    expect(note).toMatchObject({ dirty: 1, baseRev: 10, content: '<p>Später</p>' });
    expect(note.base).toMatchObject({ content: '<p>Erst</p>' });
    expect(note.base).not.toHaveProperty('baseRev');
  });

  it('a pulled record meeting a local change with a base is merged and goes again in the round', async () => {
    const stored = {
      ...noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Titel', content: '<p>Dort</p>', tagIds: ['t-1'] }),
      createdAt: T0 - 10_000, updatedAt: T0 + 5_000, rev: 12,
    }; // prettier-ignore
    let api!: WebApi;
    const { api: made, bodies } = await makeApi([
      // The note is pinned here while the round's first push is on its way.
      () =>
        api.updateNote('n-1', { pinned: true }).then(() => ({
          rev: 12, changes: { ...EMPTY, notes: [stored] }, accepted: { tags: { 't-2': 11 } }, missingBlobs: [],
        })), // prettier-ignore
      () => ({ rev: 13, changes: EMPTY, accepted: { notes: { 'n-1': 13 } }, missingBlobs: [] }),
    ]);
    api = made;
    await seedClean(api);
    await signIn(api);
    clock += 1_000;
    await api.setTagParent('t-2', null);
    const summary = await api.sync.syncNow();
    const kinds = (b: Rec) => Object.entries(b.changes as Record<string, unknown[]>).filter(([, l]) => l.length > 0);
    expect(bodies.map((b) => kinds(b).map(([k]) => k))).toEqual([['tags'], ['notes']]);
    expect((bodies[1].changes as Record<string, Rec[]>).notes[0]).toMatchObject({ pinned: true, content: '<p>Dort</p>', baseRev: 12 });
    expect(summary.conflicts).toEqual([]);
    expect(await api.db.get('notes', 'n-1')).toMatchObject({ dirty: 0, baseRev: 13, pinned: true, content: '<p>Dort</p>' });
  });

  it('a stale record with no base to merge with: merged against an empty base, the later text stays, the other becomes a conflict copy', async () => {
    const stored = {
      ...noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Titel', content: '<p>Dort</p>' }),
      createdAt: T0 - 10_000, updatedAt: T0 + 60_000, rev: 12,
    }; // prettier-ignore
    const { api, bodies } = await makeApi([
      () => ({ rev: 12, changes: EMPTY, stale: { ...EMPTY, notes: [stored] }, accepted: {}, missingBlobs: [] }),
      (body) => {
        const copies = (body.changes as Record<string, Rec[]>).notes.map((n) => [n.id, 13]);
        return { rev: 13, changes: EMPTY, accepted: { notes: Object.fromEntries(copies) }, missingBlobs: [] };
      },
    ]);
    await seedClean(api);
    await signIn(api);
    clock += 1_000;
    await api.updateNote('n-1', { title: 'Hier' });
    const note = (await api.db.get('notes', 'n-1'))!;
    delete note.base;
    await api.db.put('notes', note);
    const summary = await api.sync.syncNow();
    expect(summary).toMatchObject({ pulled: 1 });
    expect(summary.conflicts).toHaveLength(1);
    expect((bodies[0].changes as Record<string, Rec[]>).notes[0]).toMatchObject({ id: 'n-1', baseRev: 0 });
    // Every field counts as changed on both sides: the tag kept here stays.
    expect(await api.db.get('notes', 'n-1')).toMatchObject({
      title: 'Titel', content: '<p>Dort</p>', tagIds: ['t-1'], dirty: 0, baseRev: 13,
    }); // prettier-ignore
    const copies = (await api.db.getAll('notes')).filter((n) => n.id !== 'n-1');
    expect(copies).toHaveLength(1);
    expect(copies[0]).toMatchObject({ title: summary.conflicts?.[0], dirty: 0 });
    expect(copies[0].title.startsWith('Hier (Konflikt vom ')).toBe(true);
  });

  it('a second default notebook pulled gives way, keeping its base', async () => {
    const pulled = { ...notebookForm({ id: 'nb-9', name: 'Neun', isDefault: true }), createdAt: T0, updatedAt: T0, rev: 10 };
    const { api } = await makeApi([
      () => ({ rev: 10, changes: { ...EMPTY, notebooks: [pulled] }, accepted: {}, missingBlobs: [] }),
    ]);
    await seedClean(api);
    await signIn(api);
    await api.sync.syncNow();
    const nb = (await api.db.get('notebooks', 'nb-9'))!;
    expect(nb).toMatchObject({ isDefault: false, dirty: 1, baseRev: 10 });
    const { rev: _, ...wire } = pulled;
    expect(nb.base).toEqual(wire);
  });

  it('a stale attachment merges field by field and keeps its file', async () => {
    const stored = {
      ...attachmentForm({ id: 'a-1', noteId: 'n-1', name: 'b.png', mime: 'image/png', size: 2, hash: 'h', annotations: '[1]' }),
      createdAt: T0 - 10_000, updatedAt: T0 + 5_000, rev: 12,
    }; // prettier-ignore
    const { api, bodies } = await makeApi([
      () => ({ rev: 12, changes: EMPTY, stale: { ...EMPTY, attachments: [stored] }, accepted: {}, missingBlobs: [] }),
      () => ({ rev: 13, changes: EMPTY, accepted: { attachments: { 'a-1': 13 } }, missingBlobs: [] }),
    ]);
    await seedClean(api);
    await signIn(api);
    clock += 1_000;
    await api.setAttachmentRecognition('a-1', 'Erkannt');
    const summary = await api.sync.syncNow();
    expect(summary).toMatchObject({ pushed: 2, pulled: 1, conflicts: [] });
    expect((bodies[1].changes as Record<string, Rec[]>).attachments[0]).toMatchObject({
      recognition: 'Erkannt', annotations: '[1]', baseRev: 12, updatedAt: T0 + 5_001,
    }); // prettier-ignore
    const att = (await api.db.get('attachments', 'a-1'))!;
    expect(att).toMatchObject({ dirty: 0, baseRev: 13, recognition: 'Erkannt', annotations: '[1]', uploaded: 1 });
    expect(att.blob?.size).toBe(2);
  });

  it('a server that does not merge gets the old round and leaves no base revs', async () => {
    const { api, bodies } = await makeApi([
      () => ({ rev: 10, changes: { ...EMPTY, notes: [{ ...noteForm({ id: 'n-2', notebookId: 'nb-1', title: 'Neu' }), createdAt: T0, updatedAt: T0 }] }, missingBlobs: [] }),
    ]);
    await seedClean(api);
    await signIn(api);
    clock += 1_000;
    await api.updateNote('n-1', { title: 'Hier' });
    const summary = await api.sync.syncNow();
    expect(bodies).toHaveLength(1);
    expect(summary).toMatchObject({ pushed: 1, pulled: 1, conflicts: [] });
    const note = (await api.db.get('notes', 'n-1'))!;
    expect(note).toMatchObject({ dirty: 0, title: 'Hier', baseRev: 6 });
    expect(note.base).toBeUndefined();
    expect((await api.db.get('notes', 'n-2'))!.baseRev).toBeUndefined();
  });
});

// Text as the editor saves it, in several scripts.
const TYPED = '<p>hier שלום سلام नमस्ते 你好</p>';

interface SaveCase {
  name: string;
  // Prepares the note and answers the reply that meets the save.
  setUp(api: WebApi): Promise<Reply>;
  // What the editor's save started from.
  base: string;
}

const saveCases: SaveCase[] = [
  {
    name: 'a pull brings the note as another device changed it',
    base: '<p>Text</p>',
    setUp: async () => {
      const other = {
        ...noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Titel', content: '<p>Dort</p>', tagIds: ['t-1'] }),
        createdAt: T0 - 10_000, updatedAt: T0 + 5_000, rev: 12,
      }; // prettier-ignore
      return () => ({ rev: 12, changes: { ...EMPTY, notes: [other] }, accepted: {}, missingBlobs: [] });
    },
  },
  {
    name: 'the push of an earlier save is answered',
    base: '<p>Erst</p>',
    setUp: async (api) => {
      clock += 1_000;
      await api.updateNote('n-1', { content: '<p>Erst</p>' }, { content: '<p>Text</p>' });
      return () => ({ rev: 10, changes: EMPTY, accepted: { notes: { 'n-1': 10 } }, missingBlobs: [] });
    },
  },
]; // prettier-ignore

describe('a save made while a sync reply is stored', () => {
  it.each(saveCases)('is kept: $name', async ({ setUp, base }) => {
    let reply: Reply = () => ({});
    let armed = false;
    const { api } = await makeApi([
      (body) => {
        armed = true;
        return reply(body);
      },
    ]);
    await seedClean(api);
    await signIn(api);
    reply = await setUp(api);
    // The editor's save lands right after the round read the note.
    let save: Promise<unknown> | null = null;
    const get = api.db.get.bind(api.db);
    api.db.get = (async (store: string, key: string) => {
      const read = await get(store as 'notes', key);
      if (armed && store === 'notes' && key === 'n-1' && !save) {
        clock += 1_000;
        save = api.updateNote('n-1', { content: TYPED }, { content: base }).catch((err: unknown) => err);
        await Promise.race([save, new Promise((r) => setTimeout(r, 100))]);
      }
      return read;
    }) as typeof api.db.get;
    await api.sync.syncNow().catch(() => undefined);
    expect(save).not.toBeNull();
    await save;
    api.db.get = get;
    const note = (await api.db.get('notes', 'n-1'))!;
    const versions = await api.db.getAllFromIndex('versions', 'noteId', 'n-1');
    expect([note.content, ...versions.map((v) => v.content)]).toContain(TYPED);
  });
});

describe('the page hears of the conflict copies', () => {
  it('the adapter answers the round with the copies made, for the notice', async () => {
    const prior = process.env.TZ;
    process.env.TZ = 'UTC';
    try {
      const stored = {
        ...noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Titel', content: '<p>Dort</p>', tagIds: ['t-1'] }),
        createdAt: T0 - 10_000, updatedAt: Date.UTC(2026, 11, 14, 18, 3), rev: 12,
      }; // prettier-ignore
      const { api, bodies } = await makeApi([
        () => ({ rev: 12, changes: EMPTY, stale: { ...EMPTY, notes: [stored] }, accepted: {}, missingBlobs: [] }),
        (body) => ({
          rev: 14, changes: EMPTY, missingBlobs: [],
          accepted: {
            notes: Object.fromEntries((body.changes as Record<string, Rec[]>).notes.map((n) => [n.id, n.id === 'n-1' ? 13 : 14])),
          },
        }), // prettier-ignore
      ]);
      await seedClean(api);
      await signIn(api);
      clock = Date.UTC(2026, 11, 14, 19, 0);
      await api.updateNote('n-1', { content: '<p>Hier</p>' });
      const summary = await api.syncNow();
      const title = 'Titel (Konflikt vom 14.12.2026, 18:03)';
      expect(summary).toMatchObject({ conflicts: [title], pushed: 3, pulled: 1 });
      expect(bodies).toHaveLength(2);
      const copy = (await api.db.getAll('notes')).find((n) => n.title === title)!;
      expect(copy).toMatchObject({ content: '<p>Dort</p>', notebookId: 'nb-1', tagIds: ['t-1'], dirty: 0 });
      expect(await api.db.get('notes', 'n-1')).toMatchObject({ content: '<p>Hier</p>', dirty: 0, baseRev: 13 });
    } finally {
      if (prior === undefined) delete process.env.TZ;
      else process.env.TZ = prior;
    }
  });

  // The page's sync, the live channel and the background timer may all ask
  // while one round runs: they share it, and its copies are named once.
  it.each([
    ['two page syncs', () => [runSync(), runSync()]],
    ['a page sync and the background', (api: WebApi) => [runSync(), api.sync.backgroundSync()]],
    ['the background alone', (api: WebApi) => [api.sync.backgroundSync()]],
  ])('%s: a round that made a copy shows one notice', async (_label, start) => {
    const stored = {
      ...noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Titel', content: '<p>Dort</p>', tagIds: ['t-1'] }),
      createdAt: T0 - 10_000, updatedAt: T0 + 500, rev: 12,
    }; // prettier-ignore
    const { api } = await makeApi([
      () => ({ rev: 12, changes: EMPTY, stale: { ...EMPTY, notes: [stored] }, accepted: {}, missingBlobs: [] }),
      (body) => ({
        rev: 14, changes: EMPTY, missingBlobs: [],
        accepted: {
          notes: Object.fromEntries((body.changes as Record<string, Rec[]>).notes.map((n) => [n.id, n.id === 'n-1' ? 13 : 14])),
        },
      }), // prettier-ignore
    ]);
    await seedClean(api);
    await signIn(api);
    clock += 1_000;
    await api.updateNote('n-1', { content: '<p>Hier</p>' });
    setApiForTests(api);
    useToastStore.setState({ toasts: [] });
    const off = announceConflicts(api);
    try {
      await Promise.all(start(api));
    } finally {
      off?.();
      setApiForTests(null);
    }
    const copies = (await api.db.getAll('notes')).filter((n) => n.title.startsWith('Titel (Konflikt vom '));
    expect(copies).toHaveLength(1);
    const toasts = useToastStore.getState().toasts;
    expect(toasts.map((t) => t.text)).toEqual([
      `Konflikt beim Synchronisieren von „Titel“. Die andere Fassung steht in „${copies[0].title}“.`,
    ]);
    // Its button opens the copy.
    expect(toasts[0].action?.label).toBe('Kopie öffnen');
    toasts[0].action!.run();
    expect(useAppStore.getState().selectedId).toBe(copies[0].id);
  });
});

describe('the database of the earlier version', () => {
  it('opens with its records and their sync state', async () => {
    const name = `v1-${++counter}`;
    const v1 = await openCompanionDb(name, {}, 1);
    const note = { ...noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Alt', content: '<p>a</p>' }), dirty: 1 as const };
    await v1.put('notes', note);
    await v1.put('meta', { key: 'syncRev', value: 41 });
    v1.close();
    expect(DB_VERSION).toBe(2);
    const db = await openCompanionDb(name);
    expect(db.version).toBe(DB_VERSION);
    expect(await db.get('notes', 'n-1')).toEqual(note);
    expect(await db.getAllFromIndex('notes', 'dirty', 1)).toHaveLength(1);
    expect(await db.get('meta', 'syncRev')).toEqual({ key: 'syncRev', value: 41 });
    expect(Array.from(db.objectStoreNames).sort()).toEqual(
      ['attachments', 'meta', 'notebooks', 'notes', 'savedSearches', 'stacks', 'tags', 'templates', 'versions'],
    );
    db.close();
    // A page of the earlier version can no longer open it.
    await expect(openDB(name, 1)).rejects.toThrow();
  });
});
