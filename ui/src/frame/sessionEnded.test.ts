import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it, vi } from 'vitest';

const SERVER = 'http://127.0.0.1:9';
const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };
const EXPIRED = 'Sitzung abgelaufen, bitte neu anmelden';

// The server: it signs in, and answers rounds until it refuses the token.
let refusing = false;
const fetchFn = (async (input: RequestInfo | URL) => {
  const url = String(input);
  if (url.endsWith('/api/auth/login')) return Response.json({ token: 'tok', email: 'anna@example.org' });
  if (url.endsWith('/api/sync')) {
    return refusing ? Response.json({}, { status: 401 }) : Response.json({ rev: 1, changes: EMPTY, missingBlobs: [] });
  }
  return Response.json({ error: 'Unbekannt' }, { status: 404 });
}) as typeof fetch;

const closers: (() => void)[] = [];
let counter = 0;

afterEach(() => {
  for (const close of closers.splice(0)) close();
  refusing = false;
});

// A tab of the companion: its own page modules over the shared database.
async function openTab(name: string) {
  vi.resetModules();
  const { setApiForTests } = await import('../api/select');
  const { createWebApi } = await import('../api/companion/web');
  const sync = await import('./sync');
  const api = await createWebApi(name, {
    timers: false,
    fetch: fetchFn,
    location: { protocol: 'http:', hostname: '127.0.0.1', origin: 'http://127.0.0.1:5173' },
  });
  closers.push(() => api.close());
  await api.ready;
  setApiForTests(api);
  // What the page shows after asking the status.
  const shown = async () => {
    await sync.readAccountStatus();
    return sync.useSessionStore.getState().ended;
  };
  return { api, sync, shown };
}

describe('two tabs on one database', () => {
  it('show the ended session after a 401, not after a sign-out in the other tab', async () => {
    const name = `tabs${++counter}`;
    const a = await openTab(name);
    const b = await openTab(name);
    await a.api.login(SERVER, 'anna@example.org', 'geheim123', false);
    expect([await a.shown(), await b.shown()]).toEqual([null, null]);

    await a.sync.signOut();
    expect((await b.api.accountStatus()).loggedIn).toBe(false);
    expect([await a.shown(), await b.shown()]).toEqual([null, null]);

    await a.api.login(SERVER, 'anna@example.org', 'geheim123', false);
    expect([await a.shown(), await b.shown()]).toEqual([null, null]);
    refusing = true;
    await expect(b.api.syncNow()).rejects.toThrow(EXPIRED);
    expect([await a.shown(), await b.shown()]).toEqual([EXPIRED, EXPIRED]);

    refusing = false;
    await b.api.login(SERVER, 'anna@example.org', 'geheim123', false);
    expect([await a.shown(), await b.shown()]).toEqual([null, null]);
    refusing = true;
    await expect(a.api.syncNow()).rejects.toThrow(EXPIRED);
    expect(await b.shown()).toBe(EXPIRED);
    await b.sync.signOut();
    expect([await a.shown(), await b.shown()]).toEqual([null, null]);
  });
});
