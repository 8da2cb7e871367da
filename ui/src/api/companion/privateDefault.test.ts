import 'fake-indexeddb/auto';
import { afterEach, expect, it } from 'vitest';
import type { Notebook } from '../types';
import { createWebApi, type WebApi } from './web';

// A new account signs up in a fresh companion and its first round brings
// the notebooks of a space it was added to: a note made without a chosen
// notebook stays private, also when it is pushed.

const SERVER = 'http://127.0.0.1:9';
const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };
let counter = 0;
const opened: WebApi[] = [];

afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

type Pulled = Partial<Notebook> & { id: string; name: string };

const space = (id: string, name: string, isDefault = false): Pulled => ({
  id, name, spaceId: 'sp-1', isDefault, stackId: null, createdAt: 1, updatedAt: 1,
}); // prettier-ignore

// Signs up with a server whose first round answers `notebooks` (and a note
// in the first of them); answers the api and the notes every later round pushed.
async function signedUp(notebooks: Pulled[]) {
  const pushed: { id: string; notebookId: string }[] = [];
  let rounds = 0;
  const fetchFn = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    if (url.endsWith('/api/auth/register')) return Response.json({ token: 'tok', email: 'neu@example.org' });
    if (url.endsWith('/api/sync')) {
      const body = JSON.parse(String(init.body)) as { changes: { notes: { id: string; notebookId: string }[] } };
      if (rounds++ > 0) pushed.push(...body.changes.notes);
      const notes = [{ id: 'team-note', notebookId: notebooks[0].id, title: 'Team', content: '', createdAt: 1, updatedAt: 1 }];
      const changes = rounds === 1 ? { ...EMPTY, notebooks, notes } : EMPTY;
      return Response.json({ rev: rounds, changes, missingBlobs: [] });
    }
    return Response.json({ error: 'Unbekannt' }, { status: 404 });
  }) as typeof fetch;
  const api = await createWebApi(`private-default-${++counter}`, {
    timers: false,
    fetch: fetchFn,
    location: { protocol: 'http:', hostname: '127.0.0.1', origin: 'http://127.0.0.1:5173' },
  });
  opened.push(api);
  await api.ready;
  await api.login(SERVER, 'neu@example.org', 'geheim123', true);
  return { api, pushed };
}

it.each([
  {
    what: 'only a space notebook: a private one is made',
    notebooks: [space('nb-team', 'Team')],
    expected: { name: 'Erstes Notizbuch', isDefault: true },
  },
  {
    what: 'a space notebook marked default beside a private one: the private one',
    notebooks: [space('nb-team', 'A-Team', true), { id: 'nb-own', name: 'Privat', spaceId: null, isDefault: false, stackId: null, createdAt: 2, updatedAt: 2 }],
    expected: { id: 'nb-own', name: 'Privat' },
  },
])('a new note without a chosen notebook stays private: $what', async ({ notebooks, expected }) => {
  const { api, pushed } = await signedUp(notebooks);
  expect((await api.listNotebooks()).map((n) => n.name)).toEqual(notebooks.map((n) => n.name).sort());

  const note = await api.createNote({ notebookId: null, title: '' });
  const nb = (await api.listNotebooks()).find((n) => n.id === note.notebookId);
  expect(nb).toMatchObject({ spaceId: null, ...expected });

  await api.syncNow();
  expect(pushed.find((n) => n.id === note.id)?.notebookId).toBe(nb!.id);
  // Made once: the next note goes to the same notebook.
  expect((await api.createNote({ title: 'Zweite' })).notebookId).toBe(nb!.id);
});

it('a note made in a space notebook the user chose stays there', async () => {
  const { api } = await signedUp([space('nb-team', 'Team')]);
  expect((await api.createNote({ notebookId: 'nb-team', title: 'Für alle' })).notebookId).toBe('nb-team');
});

it('deleting the default notebook never makes a space notebook the default', async () => {
  const { api } = await signedUp([space('nb-team', 'A-Team')]);
  const own = await api.createNote({ title: 'Privat' });
  await api.deleteNotebook(own.notebookId);
  const made = await api.createNote({ title: 'Danach' });
  const notebooks = await api.listNotebooks();
  expect(notebooks.find((n) => n.id === made.notebookId)).toMatchObject({ spaceId: null, name: 'Erstes Notizbuch', isDefault: true });
  expect(notebooks.find((n) => n.id === 'nb-team')?.isDefault).toBe(false);
  // The deleted notebook's note went to the private default's trash.
  expect((await api.getNote(own.id))?.notebookId).toBe(made.notebookId);
});
