import 'fake-indexeddb/auto';
import { Blob as NodeBlob } from 'node:buffer';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { NoteQuery } from '../types';
import * as summary from './summary';
import { createWebApi, type WebApi } from './web';

// The database clones what it stores; jsdom's Blob cannot be cloned, Node's can.
globalThis.Blob = NodeBlob as unknown as typeof Blob;

let counter = 0;
let clock = new Date(2026, 2, 18, 12).getTime();
const opened: WebApi[] = [];
const tick = (ms = 1000) => {
  clock += ms;
};

afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

// Another page's write reaches this one through a broadcast channel, on a
// later turn of the event loop however busy the machine is: polled for.
const heard = (check: () => Promise<void>) => vi.waitFor(check, { timeout: 10_000, interval: 20 });

// A store with notebooks in a stack, a tag tree, tasks, reminders and attachments.
async function fixture() {
  const api = await createWebApi(`l${++counter}`, { timers: false, now: () => clock });
  opened.push(api);
  await api.ready;
  const welcome = (await api.listNotes({}))[0];
  await api.deleteNoteForever(welcome.id);
  const stack = await api.createStack('Arbeit');
  const projekte = await api.createNotebook('Projekte', stack.id);
  const privat = await api.createNotebook('Privât');
  const reise = await api.createTag('Reise');
  const italien = await api.createTag('Italien');
  await api.setTagParent(italien.id, reise.id);
  const make = async (title: string, fields: Record<string, unknown>, patch: Record<string, unknown> = {}) => {
    clock += 1000;
    const n = await api.createNote({ title, ...fields });
    if (Object.keys(patch).length) await api.updateNote(n.id, patch);
    return n;
  };
  const a = await make('Angebot', { notebookId: projekte.id, content: '<p>Kosten für Müller</p>' }, { pinned: true });
  const b = await make('Besprechung', {
    notebookId: projekte.id,
    content: '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>Folien</p></li></ul>',
    reminderAt: clock + 5000,
  });
  const c = await make('Rom', { notebookId: privat.id, content: '<p>Kolosseum</p>', tagIds: [italien.id] });
  const d = await make('Packliste', {
    notebookId: privat.id,
    content: '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>Pass</p></li></ul>',
    tagIds: [reise.id],
  });
  const e = await make('Zettel', { notebookId: privat.id, content: '<p>Quittung</p>' });
  const att = await api.addAttachment(e.id, new Blob(['x'], { type: 'image/png' }), 'kassenbon.png');
  await api.setAttachmentRecognition(att.id, 'Supermarkt Summe 12,40');
  const f = await make('Alt', { notebookId: privat.id, content: '<p>weg</p>' });
  await api.trashNote(f.id);
  return { api, ids: { a: a.id, b: b.id, c: c.id, d: d.id, e: e.id, f: f.id }, stack, projekte, reise };
}

describe('the companion note list', () => {
  it('filters, searches and sorts', async () => {
    const { api, ids, stack, projekte, reise } = await fixture();
    const name = Object.fromEntries(Object.entries(ids).map(([k, v]) => [v, k]));
    const list = async (q: NoteQuery) => (await api.listNotes(q)).map((n) => name[n.id]).join('');
    const cases: [NoteQuery, string][] = [
      [{}, 'aedcb'],
      [{ trashed: true }, 'f'],
      [{ notebookId: projekte.id }, 'ab'],
      [{ stackId: stack.id }, 'ab'],
      [{ tagId: reise.id }, 'dc'],
      [{ pinnedOnly: true }, 'a'],
      [{ remindersOnly: true }, 'b'],
      [{ sort: 'titleAsc' }, 'abdce'],
      [{ sort: 'titleAsc', pinnedFirst: false }, 'abdce'],
      [{ sort: 'titleDesc' }, 'aecdb'],
      [{ sort: 'createdAsc' }, 'abcde'],
      [{ sort: 'reminderAsc', limit: 2 }, 'ab'],
      [{ limit: 2 }, 'ae'],
      [{ limit: -1 }, 'aedcb'],
      [{ search: 'mull' }, 'a'],
      [{ search: 'supermarkt' }, 'e'],
      [{ search: 'kassenbon' }, 'e'],
      [{ search: 'italien' }, 'c'],
      [{ search: 'tag:reise' }, 'd'],
      [{ search: 'tag:rei*' }, 'd'],
      [{ search: 'tag:*i*' }, 'dc'],
      [{ search: 'notebook:privat -tag:italien' }, 'ed'],
      [{ search: '-notebook:projekte' }, 'ab'],
      [{ search: 'stack:arbeit' }, 'ab'],
      [{ search: 'todo:true' }, 'b'],
      [{ search: 'todo:false' }, 'd'],
      [{ search: 'todo:*' }, 'db'],
      [{ search: 'reminder:true' }, 'b'],
      [{ search: '-summe' }, 'adcb'],
      [{ search: 'any: kolos quitt' }, 'ec'],
      [{ search: 'intitle:pack' }, 'd'],
      [{ search: 'created:day' }, 'aedcb'],
      [{ search: 'created:20990101' }, ''],
      [{ search: 'weg', trashed: true }, 'f'],
      [{ search: '   ' }, 'aedcb'],
    ];
    const got: [NoteQuery, string][] = [];
    for (const [q] of cases) got.push([q, await list(q)]);
    expect(got).toEqual(cases);
  });

  it('counts the notes of a query whatever its limit', async () => {
    const { api, projekte, reise } = await fixture();
    const cases: [NoteQuery, number][] = [
      [{}, 5],
      [{ limit: 2 }, 5],
      [{ trashed: true, limit: 0 }, 1],
      [{ notebookId: projekte.id, limit: 1 }, 2],
      [{ tagId: reise.id }, 2],
      [{ search: 'tag:*i*', limit: 1 }, 2],
      [{ search: 'nirgends' }, 0],
    ];
    const got: [NoteQuery, number][] = [];
    // A count tests each note once and makes no rows.
    const rows = vi.spyOn(summary, 'toSummary');
    for (const [q] of cases) got.push([q, await api.countNotes(q)]);
    expect(rows).not.toHaveBeenCalled();
    rows.mockRestore();
    expect(got).toEqual(cases);
  });
});

describe('the kept notes', () => {
  it('are read again after writes from this page and from another page on the same database', async () => {
    const name = `shared${++counter}`;
    const a = await createWebApi(name, { timers: false, now: () => clock });
    const b = await createWebApi(name, { timers: false, now: () => clock });
    opened.push(a, b);
    await a.ready;
    await b.ready;
    expect(await b.listNotes({})).toHaveLength(1);
    const note = await a.createNote({ title: 'Von A' });
    await heard(async () =>
      expect((await b.listNotes({})).map((n) => n.title).sort()).toEqual(['Von A', 'Willkommen bei Pelvarix']),
    );
    await a.deleteNoteForever(note.id);
    await heard(async () => expect(await b.listNotes({})).toHaveLength(1));
    await b.trashNote((await b.listNotes({}))[0].id);
    expect(await b.listNotes({})).toHaveLength(0);
  });
});

describe('the kept notes after this page’s own writes', () => {
  const QUERIES: NoteQuery[] = [
    {}, { trashed: true }, { pinnedOnly: true }, { remindersOnly: true }, { sort: 'titleAsc' },
    { sort: 'createdAsc', limit: 3 }, { search: 'alpha' }, { search: 'beta -gamma' }, { search: 'todo:open' },
    { search: 'todo:done' }, { search: 'tag:Rot*' }, { search: 'plan.pdf' }, { search: 'notebook:Zweit*' },
    { search: 'neu' },
  ]; // prettier-ignore

  // What the page answers, and what a fresh adapter on the same database answers.
  async function answers(api: WebApi) {
    const lists = [];
    for (const q of QUERIES) lists.push(await api.listNotes(q));
    const nb = await api.listNotebooks();
    for (const n of nb) lists.push(await api.listNotes({ notebookId: n.id }));
    for (const t of await api.listTags()) lists.push(await api.listNotes({ tagId: t.id }));
    return { lists, counts: await api.counts(), tasks: await api.listTaskNotes() };
  }
  async function fresh(name: string) {
    const other = await createWebApi(name, { timers: false, now: () => clock });
    try {
      await other.ready;
      return await answers(other);
    } finally {
      other.close();
    }
  }

  it('answer as a fresh read after every kind of write, and a save reads no note again', async () => {
    const name = `oracle${++counter}`;
    const api = await createWebApi(name, { timers: false, now: () => clock });
    opened.push(api);
    await api.ready;
    const reads = vi.spyOn(api.db, 'getAll');
    const noteReads = () => reads.mock.calls.filter((c) => c[0] === 'notes').length;
    const zweit = await api.createNotebook('Zweitbuch');
    const a = await api.createNote({ title: 'Alpha', content: '<p>alpha beta</p>' });
    const b = await api.createNote({ title: 'Beta', content: '<p>beta gamma</p>', notebookId: zweit.id });
    await answers(api);
    const before = noteReads();
    const task = (checked: boolean) =>
      `<ul data-type="taskList"><li data-type="taskItem" data-checked="${checked}"><p>neu</p></li></ul>`;
    const steps: [string, () => Promise<unknown>][] = [
      ['create', () => api.createNote({ title: 'Neu', content: '<p>neu</p>' + task(false) })],
      ['title', () => api.updateNote(a.id, { title: 'Alpha zwei' })],
      ['content', () => api.updateNote(b.id, { content: '<p>beta</p>' + task(true) + '<img src="att:x">' })],
      ['tag', () => api.addTagToNote(a.id, 'Rot')],
      ['tags', () => api.updateNote(b.id, { tagIds: [] })],
      ['pin', () => api.updateNote(b.id, { pinned: true })],
      ['reminder', () => api.updateNote(a.id, { reminderAt: clock - 1 })],
      ['reminder shown', () => api.checkReminders()],
      ['move', () => api.updateNote(a.id, { notebookId: zweit.id })],
      ['attachment', () => api.addAttachment(b.id, new Blob(['x'], { type: 'application/pdf' }), 'plan.pdf')],
      ['trash', () => api.trashNote(b.id)],
      ['restore', () => api.restoreNote(b.id)],
      ['duplicate', () => api.duplicateNote(b.id)],
      ['delete forever', () => api.deleteNoteForever(a.id)],
      ['delete notebook', () => api.deleteNotebook(zweit.id)],
      ['empty trash', () => api.emptyTrash()],
    ];
    for (const [step, write] of steps) {
      if (step === 'tags' || step === 'restore') tick(0);
      else tick();
      await write();
      expect({ step, ...(await answers(api)) }).toEqual({ step, ...(await fresh(name)) });
    }
    // Only the fresh adapters read the notes store.
    expect(noteReads()).toBe(before);
  });

  it('are read again after a write from another page on the same database', async () => {
    const name = `tabs${++counter}`;
    const a = await createWebApi(name, { timers: false, now: () => clock });
    const b = await createWebApi(name, { timers: false, now: () => clock });
    opened.push(a, b);
    await a.ready;
    await b.ready;
    const note = await a.createNote({ title: 'Eins', content: '<p>alpha</p>' });
    await answers(a);
    await answers(b);
    const cases: [string, () => Promise<unknown>][] = [
      ['title', () => b.updateNote(note.id, { title: 'Zwei' })],
      ['trash', () => b.trashNote(note.id)],
      ['delete forever', () => b.deleteNoteForever(note.id)],
      ['create', () => b.createNote({ title: 'Drei', content: '<p>beta</p>' })],
    ];
    for (const [step, write] of cases) {
      tick();
      await write();
      const want = { step, ...(await fresh(name)) };
      await heard(async () => expect({ step, ...(await answers(a)) }).toEqual(want));
    }
  });
});
