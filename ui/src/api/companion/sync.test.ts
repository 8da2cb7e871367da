import 'fake-indexeddb/auto';
import { Blob as NodeBlob } from 'node:buffer';
import { afterEach, describe, expect, it } from 'vitest';

// The database clones what it stores; jsdom's Blob cannot be cloned, Node's can.
globalThis.Blob = NodeBlob as unknown as typeof Blob;
import { completeServerAddress, defaultServerAddress, IMAGE_DOWNLOAD_LIMIT, isLoopbackHost, PUSH_BATCH_BYTES, PUSH_BATCH_RECORDS, SessionExpiredError, SYNC_PAGE_LIMIT } from './sync';
import type { SyncProgress } from '../types';
import { noteForm } from './db';
import { serverStatusText, statusText } from './sync/connection';
import { createWebApi, type WebApi } from './web';
import serverWordsTable from '../../../../tests/fixtures/server_words.json';

interface Seen {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: unknown;
}

type Handler = (req: Seen) => { status?: number; json?: unknown; body?: BodyInit | null } | undefined;

// A scripted server: each request goes to the first handler that answers.
function scripted(handler: Handler) {
  const seen: Seen[] = [];
  const fetchFn = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((v, k) => (headers[k] = v));
    let body: unknown = init.body ?? null;
    if (typeof body === 'string') body = JSON.parse(body);
    const req = { method: init.method ?? 'GET', url: String(input), headers, body };
    seen.push(req);
    const answer = handler(req) ?? { status: 404, json: { error: 'Unbekannt' } };
    const status = answer.status ?? 200;
    const payload = answer.json !== undefined ? JSON.stringify(answer.json) : (answer.body ?? null);
    return new Response(status === 204 ? null : payload, { status });
  }) as typeof fetch;
  return { seen, fetchFn };
}

const SERVER = 'http://127.0.0.1:9';
// The MD5 of the bytes 7, 7 that the scripted server answers for files.
const MD5_OF_77 = 'd0ef81942a79596af5990216e3d17b4e';
const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };
let counter = 0;
let clock = 1_700_000_000_000;
const opened: WebApi[] = [];

async function makeApi(handler: Handler) {
  const server = scripted(handler);
  const api = await createWebApi(`s${++counter}`, {
    timers: false,
    now: () => clock,
    fetch: server.fetchFn,
    location: { protocol: 'http:', hostname: '127.0.0.1', origin: 'http://127.0.0.1:5173' },
  });
  opened.push(api);
  await api.ready;
  return { api, seen: server.seen };
}

afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

const authOk: Handler = (req) =>
  req.url.endsWith('/api/auth/login') || req.url.endsWith('/api/auth/register')
    ? { json: { token: 'tok-1', email: 'anna@example.org' } }
    : undefined;

const chain =
  (...handlers: Handler[]): Handler =>
  (req) => {
    for (const h of handlers) {
      const a = h(req);
      if (a) return a;
    }
    return undefined;
  };

describe('addresses', () => {
  it.each([
    [' example.org/ ', 'https://example.org'],
    ['http://127.0.0.1:8080//', 'http://127.0.0.1:8080'],
    ['', 'https://fallback.example'],
  ])('%j completes to %j', (text, address) => {
    expect(completeServerAddress(text, 'https://fallback.example')).toBe(address);
  });

  it.each([
    [{ protocol: 'https:', hostname: 'notes.example.org', origin: 'https://notes.example.org' }, 'https://notes.example.org'],
    [{ protocol: 'http:', hostname: '127.0.0.1', origin: 'http://127.0.0.1:1' }, 'http://127.0.0.1:1'],
    [{ protocol: 'http:', hostname: 'localhost', origin: 'http://localhost:1' }, 'http://localhost:1'],
    [{ protocol: 'file:', hostname: '', origin: 'null' }, 'https://sync.pelvarix.app'],
  ])('default server for %j', (loc, address) => {
    expect(defaultServerAddress(loc)).toBe(address);
  });

  it.each([
    ['localhost', true],
    ['127.0.0.1', true],
    ['127.1.2.3', true],
    ['[::1]', true],
    ['127.0.0.256', false],
    ['127.example.org', false],
    ['10.0.0.1', false],
  ])('%s is loopback: %s', (host, expected) => {
    expect(isLoopbackHost(host)).toBe(expected);
  });
});

describe('login', () => {
  it('refuses plain http except loopback, and a 2xx answer without a token', async () => {
    const { api, seen } = await makeApi((req) => (req.url.includes('example.org') ? { json: { email: 'a@b.de' } } : undefined));
    await expect(api.login('http://notes.example.org', 'a@b.de', 'geheim123', false)).rejects.toThrow(
      /^Unverschlüsselte Verbindung abgelehnt/,
    );
    expect(seen).toHaveLength(0);
    await expect(api.login('https://notes.example.org', 'a@b.de', 'geheim123', false)).rejects.toThrow(
      'Server antwortet ohne Anmeldung (kein Token)',
    );
    expect(await api.accountStatus()).toMatchObject({ loggedIn: false, firstPull: false });
  });

  it('passes the server error or its status, and a network failure', async () => {
    const { api } = await makeApi((req) =>
      req.url.startsWith('https://a.example') ? { status: 401, json: { error: 'Falsches Passwort' } } : { status: 500, body: 'kaputt' },
    );
    await expect(api.login('a.example', 'x@y.de', 'pw', false)).rejects.toThrow('Falsches Passwort');
    await expect(api.login('b.example', 'x@y.de', 'pw', false)).rejects.toThrow(
      /^Fehler auf dem Server \(500\)\. Später erneut versuchen\.$/,
    );
    const busy = await makeApi(() => ({ status: 503, body: '' }));
    await expect(busy.api.login('c.example', 'x@y.de', 'pw', false)).rejects.toThrow(
      /^Der Server ist gerade nicht erreichbar \(503\)\. Später erneut versuchen\.$/,
    );
    const broken = await createWebApi(`s${++counter}`, {
      timers: false,
      fetch: (async () => {
        throw new TypeError('Failed to fetch');
      }) as typeof fetch,
    });
    opened.push(broken);
    await broken.ready;
    const unreachable =
      'Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung prüfen. (keine Antwort an den Browser: ' +
      'Server aus, Adresse falsch oder Zertifikat nicht anerkannt)';
    await expect(broken.login('c.example', 'x@y.de', 'pw', false)).rejects.toThrow(
      'Server nicht erreichbar: bitte die Serveradresse prüfen (https://c.example)',
    );
    await broken.db.put('meta', { key: 'syncToken', value: 't' });
    await expect(broken.syncNow()).rejects.toThrow(unreachable);
  });

  // The account stored: what a failed or cancelled sign-in must leave.
  const storedAccount = async (api: WebApi) =>
    Promise.all(['syncServer', 'syncEmail', 'syncToken', 'syncRev'].map(async (key) => (await api.db.get('meta', key))?.value));
  const emptySync: Handler = (req) =>
    req.url.endsWith('/api/sync') ? { json: { rev: 1, changes: EMPTY, missingBlobs: [] } } : undefined;

  it.each(serverWordsTable.signIn.map((c) => [c.about, c] as const))(
    'a refused sign-in: %s',
    async (_about, c) => {
      const { api } = await makeApi(
        chain(
          (req) => (req.url.startsWith('https://refusing.example') ? { status: c.status, json: { error: c.said } } : undefined),
          authOk,
          emptySync,
        ),
      );
      await api.login(SERVER, 'anna@example.org', 'geheim123', false);
      const before = await storedAccount(api);
      const failed = await api.login('refusing.example', 'bert@example.org', 'geheim123', c.register).catch((e: Error) => e);
      expect(failed).toBeInstanceOf(Error);
      expect((failed as Error).message).toBe(c.text);
      expect((failed as Error).message.startsWith(c.own)).toBe(true);
      expect(await storedAccount(api)).toEqual(before);
    },
  );

  it('a cancel ends a sign-in the server never answers, and the account stored stays', async () => {
    const server = scripted(chain(authOk, emptySync));
    // Accepts the request and never answers it; only the signal ends it.
    const hanging = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
      if (!String(input).startsWith('https://hanging.example')) return server.fetchFn(input, init);
      return new Promise<Response>((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    }) as typeof fetch;
    const api = await createWebApi(`s${++counter}`, { timers: false, now: () => clock, fetch: hanging });
    opened.push(api);
    await api.ready;
    await api.login(SERVER, 'anna@example.org', 'geheim123', false);
    const before = await storedAccount(api);

    const controller = new AbortController();
    let sent = 0;
    const running = api.login('hanging.example', 'bert@example.org', 'geheim123', false, {
      signal: controller.signal,
      onSent: () => sent++,
    });
    await new Promise((r) => setTimeout(r, 20));
    expect(sent).toBe(1);
    controller.abort();
    await expect(running).rejects.toThrow(/^Abgebrochen$/);
    expect(await storedAccount(api)).toEqual(before);
    expect(await api.accountStatus()).toMatchObject({ loggedIn: true, email: 'anna@example.org', server: SERVER });

    // Cancelled before it starts: no request goes out.
    const seen = server.seen.length;
    await expect(
      api.login(SERVER, 'bert@example.org', 'geheim123', false, { signal: AbortSignal.abort() }),
    ).rejects.toThrow(/^Abgebrochen$/);
    expect(server.seen.length).toBe(seen);
    expect(await storedAccount(api)).toEqual(before);
  });

  it('a first login drops the untouched welcome content, marks the rest and pulls', async () => {
    const pulledNote = {
      id: 'n-1', notebookId: 'nb-1', title: 'Vom Server', content: '<p>Hallo</p>', createdAt: 10, updatedAt: 20,
    }; // prettier-ignore
    let pushed: Record<string, unknown[]> | null = null;
    const { api, seen } = await makeApi(
      chain(authOk, (req) => {
        if (!req.url.endsWith('/api/sync')) return undefined;
        pushed = (req.body as { changes: Record<string, unknown[]> }).changes;
        return {
          json: {
            rev: 7,
            changes: { ...EMPTY, notebooks: [{ id: 'nb-1', name: 'Server', isDefault: true, createdAt: 1, updatedAt: 1 }], notes: [pulledNote] },
            missingBlobs: [],
          },
        };
      }),
    );
    await api.login(SERVER + '/', 'Anna@Example.org', 'geheim123', true);
    expect(seen[0].url).toBe(SERVER + '/api/auth/register');
    expect(seen[0].headers.authorization).toBeUndefined();
    expect(seen[1].headers.authorization).toBe('Bearer tok-1');
    expect(seen[1].body).toMatchObject({ since: 0 });
    expect(pushed!.notes).toEqual([]);
    expect(pushed!.notebooks).toEqual([]);
    expect(pushed!.templates).toEqual([]);
    const status = await api.accountStatus();
    expect(status).toMatchObject({ loggedIn: true, email: 'anna@example.org', server: SERVER, lastSyncAt: clock, pending: 0 });
    const note = await api.getNote('n-1');
    // Optional keys absent from the pulled record get their defaults; text is derived anew.
    expect(note).toMatchObject({ tagIds: [], pinned: false, reminderAt: null, trashedAt: null, shareToken: null, deleted: false, text: 'Hallo' });
    expect((await api.listNotebooks()).map((n) => n.name)).toEqual(['Server']);
    expect(await api.liveUrl()).toBe('ws://127.0.0.1:9/api/live?token=tok-1');
  });

  it('a first login with own notes keeps and pushes them', async () => {
    let pushed: Record<string, { title?: string }[]> | null = null;
    const { api } = await makeApi(
      chain(authOk, (req) => {
        if (!req.url.endsWith('/api/sync')) return undefined;
        pushed ??= (req.body as { changes: Record<string, { title?: string }[]> }).changes;
        return { json: { rev: 1, changes: EMPTY, missingBlobs: [] } };
      }),
    );
    await api.createNote({ title: 'Eigene' });
    await api.login(SERVER, 'anna@example.org', 'geheim123', false);
    expect(pushed!.notes.map((n) => n.title).sort()).toEqual(['Eigene', 'Willkommen bei Pelvarix']);
    expect(pushed!.notebooks).toHaveLength(1);
  });

  // Rev 0 tells the records that another server may hold already from those
  // made here, which only a push of this device can have put there.
  it('a sign-in to another account keeps rev 0 on the records held; a first sign-in keeps none', async () => {
    const { api } = await makeApi((req) => {
      if (req.url.endsWith('/api/auth/login')) return { json: { token: 'tok', email: (req.body as { email: string }).email } };
      return { status: 503, json: { error: 'Dienst nicht verfügbar' } };
    });
    const own = await api.createNote({ title: 'Eigene' });
    await api.login(SERVER, 'anna@example.org', 'geheim123', false);
    expect((await api.db.get('notes', own.id))!.baseRev).toBeUndefined();
    await api.login(SERVER, 'bert@example.org', 'geheim123', false);
    expect((await api.db.get('notes', own.id))!).toMatchObject({ baseRev: 0, dirty: 1 });
  });
});

describe('status texts', () => {
  const GATEWAY = (code: number) => `Der Server ist gerade nicht erreichbar (${code}). Später erneut versuchen.`;
  const AUTH = (code: number) =>
    `Der Server lehnt die Anmeldung ab (${code}). Bitte in den Einstellungen unter „Konto & Sync“ neu anmelden.`;
  const REFUSED = (code: number) =>
    `Der Server lehnt die Anfrage ab (${code}). Bitte die Serveradresse prüfen und das Programm aktualisieren.`;
  const FAULT = (code: number) => `Fehler auf dem Server (${code}). Später erneut versuchen.`;
  const UNEXPECTED = (code: string) => `Unerwartete Antwort des Servers (${code}). Bitte die Serveradresse prüfen.`;
  const cases: [number, string][] = [
    [401, AUTH(401)],
    [403, AUTH(403)],
    [404, 'Der Server kennt diese Anfrage nicht (404). Bitte die Serveradresse prüfen.'],
    [413, 'Die Daten sind zu groß für den Server (413). Bitte große Anhänge verkleinern oder entfernen.'],
    [429, 'Zu viele Anfragen an den Server (429). Bitte kurz warten und erneut versuchen.'],
    [400, REFUSED(400)],
    [402, REFUSED(402)],
    [410, REFUSED(410)],
    [502, GATEWAY(502)],
    [503, GATEWAY(503)],
    [504, GATEWAY(504)],
    [500, FAULT(500)],
    [505, FAULT(505)],
    [599, FAULT(599)],
    [307, UNEXPECTED('307')],
    [600, UNEXPECTED('600')],
    [99, UNEXPECTED('099')],
  ];
  it.each(cases)('%i', (status, text) => {
    expect(serverStatusText(status)).toBe(text);
    expect(statusText(status, null)).toBe(text);
    expect(statusText(status, 5)).toBe(text);
  });

  it("keeps the server's own text", () => {
    expect(statusText(409, 'Schon vergeben')).toBe('Der Server lehnt die Anfrage ab (409). Antwort des Servers: „Schon vergeben“');
    expect(statusText(503, 'Zu viele Verbindungen')).toBe('Server ausgelastet (Antwort des Servers: „Zu viele Verbindungen“)');
  });
});

describe('rounds', () => {
  async function signedIn(handler: Handler) {
    const made = await makeApi(chain(authOk, handler));
    await made.api.login(SERVER, 'anna@example.org', 'geheim123', false);
    made.seen.splice(0);
    return made;
  }

  it('a 401 clears the token and reports it', async () => {
    let expired = false;
    const { api } = await signedIn((req) =>
      req.url.endsWith('/api/sync') ? (expired ? { status: 401, json: {} } : { json: { rev: 1, changes: EMPTY, missingBlobs: [] } }) : undefined,
    );
    expired = true;
    await expect(api.syncNow()).rejects.toThrow('Sitzung abgelaufen, bitte neu anmelden');
    expect((await api.accountStatus()).loggedIn).toBe(false);
    await expect(api.syncNow()).rejects.toThrow('Nicht angemeldet');
  });

  it('a busy server (503) is named as such, keeps the session and loses nothing', async () => {
    let busy = false;
    const { api } = await signedIn((req) => {
      if (!req.url.endsWith('/api/sync')) return undefined;
      if (busy) return { status: 503, json: { error: 'Zu viele Verbindungen, bitte später erneut versuchen' } };
      return { json: { rev: 2, changes: EMPTY, missingBlobs: [] } };
    });
    busy = true;
    await api.createNote({ title: 'Warten' });
    const pending = (await api.accountStatus()).pending;
    await expect(api.syncNow()).rejects.toThrow(
      /^Server ausgelastet \(Antwort des Servers: „Zu viele Verbindungen, bitte später erneut versuchen“\)$/,
    );
    expect(await api.accountStatus()).toMatchObject({ loggedIn: true, pending });
    busy = false;
    await api.syncNow();
    expect((await api.accountStatus()).pending).toBe(0);
  });

  it('pages its pull, stores the rev after every page and resumes a cut pull after the last stored page', async () => {
    // A feed of 25 notes at revs 1..25, answered in pages of at most 10 (a
    // server may send fewer than asked for).
    const feed = Array.from({ length: 25 }, (_, i) => ({
      id: `p-${i}`, notebookId: 'nb-p', title: `Seite ${i}`, content: '<p>x</p>', createdAt: 1, updatedAt: 1, rev: i + 1,
    })); // prettier-ignore
    let cutAfter = Infinity;
    let pages = 0;
    let published = false;
    const asked: { since: number; limit: number; pushed: number }[] = [];
    const { api, seen } = await signedIn((req) => {
      if (!req.url.endsWith('/api/sync')) return undefined;
      const body = req.body as { since: number; limit: number; changes: Record<string, unknown[]> };
      asked.push({ since: body.since, limit: body.limit, pushed: Object.values(body.changes).flat().length });
      if (pages++ >= cutAfter) return { status: 503, json: { error: 'Dienst nicht verfügbar' } };
      const rest = feed.filter((n) => published && n.rev > body.since);
      const page = rest.slice(0, Math.min(body.limit, 10));
      const rev = page.length > 0 ? page[page.length - 1].rev : body.since;
      return { json: { rev, changes: { ...EMPTY, notes: page }, missingBlobs: ['fehlt'], more: rest.length > page.length } };
    });
    // Signed in, nothing pulled yet: the status knows the first pull.
    expect((await api.accountStatus()).firstPull).toBe(true);
    asked.splice(0);
    seen.splice(0);
    pages = 0;
    cutAfter = 2;
    published = true;
    const progress: SyncProgress[] = [];
    api.onSyncProgress!((p) => progress.push(p));
    await api.createNote({ title: 'Eigene' });
    await expect(api.syncNow()).rejects.toThrow('Dienst nicht verfügbar');
    // The progress counts page by page and ends done also when cut.
    expect(progress.map((p) => [p.received, p.done])).toEqual([[0, false], [10, false], [20, false], [20, true]]);
    expect(progress.every((p) => p.sent === 0 || p.sent === 2)).toBe(true);
    // Nothing was pulled before: a first pull, told from the round's first event on.
    expect(progress.map((p) => p.firstPull)).toEqual([true, true, true, true]);
    // With pages stored the store holds the account: a later round goes on from them.
    expect((await api.accountStatus()).firstPull).toBe(false);
    expect(asked.map((a) => a.since)).toEqual([0, 10, 20]);
    expect(asked.every((a) => a.limit === SYNC_PAGE_LIMIT)).toBe(true);
    // The push goes with the first page only.
    expect(asked.map((a) => a.pushed > 0)).toEqual([true, false, false]);
    expect(await api.db.get('meta', 'syncRev')).toMatchObject({ value: 20 });
    expect(await api.db.count('notes')).toBeGreaterThanOrEqual(20);

    asked.splice(0);
    cutAfter = Infinity;
    progress.splice(0);
    await api.syncNow();
    expect(progress.at(-1)).toEqual({
      phase: 'files', sent: 0, received: 5, receivedTotal: 5, file: 0, files: 0, done: true, firstPull: false,
    }); // prettier-ignore
    expect(asked.map((a) => a.since)).toEqual([20]);
    const ids = (await api.db.getAllKeys('notes')).filter((k) => String(k).startsWith('p-'));
    expect(ids).toHaveLength(25);
    expect(await api.db.get('meta', 'syncRev')).toMatchObject({ value: 25 });
  });

  it('pushes many changes in bounded batches, each acknowledged before the next', async () => {
    let failAt = -1;
    let rev = 1;
    const pushes: { records: number; bytes: number; since: number }[] = [];
    const { api } = await signedIn((req) => {
      if (!req.url.endsWith('/api/sync')) return undefined;
      const body = req.body as { since: number; changes: Record<string, { id: string }[]> };
      const records = Object.values(body.changes).flat().length;
      if (records === 0) return { json: { rev, changes: EMPTY, missingBlobs: [] } };
      const index = pushes.length;
      pushes.push({ records, bytes: JSON.stringify(body.changes).length, since: body.since });
      if (index === failAt) return { status: 503, json: { error: 'Dienst nicht verfügbar' } };
      rev += 1;
      return { json: { rev, changes: EMPTY, missingBlobs: [] } };
    });
    pushes.splice(0);
    // More records than one batch takes, and more bytes than one batch
    // takes in a few large notes.
    const tagCount = PUSH_BATCH_RECORDS + 500;
    for (let i = 0; i < tagCount; i++) {
      await api.db.put('tags', {
        id: `t-${String(i).padStart(5, '0')}`, name: `Tag ${i}`, parentId: null, createdAt: 1, updatedAt: 1, deleted: false, dirty: 1,
      }); // prettier-ignore
    }
    const big = 'x'.repeat(Math.floor(PUSH_BATCH_BYTES / 3));
    for (let i = 0; i < 4; i++) {
      await api.db.put('notes', {
        ...noteForm({ id: `gross-${i}`, notebookId: 'nb', title: `Groß ${i}`, content: `<p>${big}</p>`, createdAt: 1, updatedAt: 1 }),
        dirty: 1,
      });
    }
    const pending = (await api.accountStatus()).pending;
    expect(pending).toBeGreaterThan(tagCount);

    // The second batch fails: the first stays done, the rest stays pending.
    failAt = 1;
    await expect(api.syncNow()).rejects.toThrow('Dienst nicht verfügbar');
    expect(pushes).toHaveLength(2);
    expect(pushes[0].records).toBe(PUSH_BATCH_RECORDS);
    expect((await api.accountStatus()).pending).toBe(pending - PUSH_BATCH_RECORDS);
    expect((await api.db.get('tags', 't-00000'))?.dirty).toBe(0);
    expect((await api.db.get('tags', `t-${String(tagCount - 1).padStart(5, '0')}`))?.dirty).toBe(1);

    pushes.splice(0);
    failAt = -1;
    await api.syncNow();
    expect(pushes.reduce((n, p) => n + p.records, 0)).toBe(pending - PUSH_BATCH_RECORDS);
    // Together over the byte limit, so they went in two requests.
    expect(pushes.reduce((n, p) => n + p.bytes, 0)).toBeGreaterThan(PUSH_BATCH_BYTES);
    expect(pushes).toHaveLength(2);
    for (const p of pushes) {
      expect(p.records).toBeLessThanOrEqual(PUSH_BATCH_RECORDS);
      expect(p.bytes).toBeLessThan(PUSH_BATCH_BYTES + 1024);
    }
    // Each batch asks after the rev the one before it brought.
    expect(pushes.map((p) => p.since)).toEqual(pushes.map((_, i) => pushes[0].since + i));
    expect((await api.accountStatus()).pending).toBe(0);
  }, 60_000);

  it('keeps a record dirty when it changed during the request, and is single flight', async () => {
    let calls = 0;
    const { api } = await signedIn((req) => {
      if (!req.url.endsWith('/api/sync')) return undefined;
      calls += 1;
      return { json: { rev: 9, changes: EMPTY, missingBlobs: [] } };
    });
    calls = 0;
    const note = await api.createNote({ title: 'A' });
    const a = api.syncNow();
    const b = api.syncNow();
    clock += 5;
    await api.updateNote(note.id, { title: 'B' });
    await Promise.all([a, b]);
    expect(calls).toBe(1);
    expect((await api.db.get('notes', note.id))?.dirty).toBe(1);
    expect((await api.accountStatus()).pending).toBe(1);
  });

  it('takes newer pulled records, keeps newer local ones, and repairs two defaults', async () => {
    const server = { ...EMPTY } as Record<string, unknown[]>;
    const { api } = await signedIn((req) =>
      req.url.endsWith('/api/sync') ? { json: { rev: 11, changes: server, missingBlobs: [] } } : undefined,
    );
    // The untouched welcome content went at the sign-in; a new note makes a notebook again.
    const kept = await api.createNote({ title: 'Lokal neuer' });
    const taken = await api.createNote({ title: 'Lokal älter' });
    const [nb] = await api.listNotebooks();
    server.notes = [
      { ...kept, title: 'Server älter', updatedAt: kept.updatedAt - 1 },
      { ...taken, title: 'Server neuer', content: '<p>neu<script>x</script></p>', updatedAt: taken.updatedAt + 1 },
      { id: 'fremd', notebookId: nb.id, title: 'Neu', content: '', createdAt: 1, updatedAt: 2 },
    ];
    server.notebooks = [{ id: 'nb-2', name: 'Zweites', isDefault: true, createdAt: clock + 100, updatedAt: 5 }];
    server.templates = [{ id: 'tpl', name: 'T', content: '<p>x</p>', builtin: true, createdAt: 1, updatedAt: 1 }];
    await api.syncNow();
    expect((await api.getNote(kept.id))?.title).toBe('Lokal neuer');
    expect(await api.getNote(taken.id)).toMatchObject({ title: 'Server neuer', content: '<p>neu</p>', text: 'neu' });
    expect((await api.db.get('notes', taken.id))?.dirty).toBe(0);
    expect((await api.getNote('fremd'))?.title).toBe('Neu');
    const notebooks = await api.db.getAll('notebooks');
    expect(notebooks.filter((n) => !n.deleted && n.isDefault).map((n) => n.id)).toEqual([nb.id]);
    expect(notebooks.find((n) => n.id === 'nb-2')).toMatchObject({ isDefault: false, dirty: 1 });
    expect((await api.db.get('templates', 'tpl'))?.builtin).toBe(false);
    expect(await api.db.get('meta', 'syncRev')).toEqual({ key: 'syncRev', value: 11 });
  });

  it('a deleted note pulled removes its versions', async () => {
    const server = { ...EMPTY } as Record<string, unknown[]>;
    const { api } = await signedIn((req) =>
      req.url.endsWith('/api/sync') ? { json: { rev: 2, changes: server, missingBlobs: [] } } : undefined,
    );
    const note = await api.createNote({ title: 'weg' });
    await api.snapshotNote(note.id);
    server.notes = [{ ...note, deleted: true, updatedAt: note.updatedAt + 10 }];
    await api.syncNow();
    expect(await api.getNote(note.id)).toBeNull();
    expect(await api.listVersions(note.id)).toEqual([]);
  });

  it('uploads missing files, skips a refused one for good, downloads small images only', async () => {
    const puts: string[] = [];
    let missing: string[] = [];
    const remote = (id: string, size: number) => ({
      id, noteId: 'x', name: id + '.png', mime: 'image/png', size, hash: MD5_OF_77, createdAt: 1, updatedAt: 1,
    }); // prettier-ignore
    let pullAtts: unknown[] = [];
    const { api, seen } = await signedIn((req) => {
      if (req.url.endsWith('/api/sync')) return { json: { rev: 3, changes: { ...EMPTY, attachments: pullAtts }, missingBlobs: missing } };
      if (req.method === 'PUT') {
        puts.push(req.url);
        return req.url.includes('gross') ? { status: 413, json: { error: 'Die Datei ist zu groß' } } : { status: 204 };
      }
      if (req.method === 'GET' && req.url.includes('/api/blobs/')) return { body: new Uint8Array([7, 7]) };
      return undefined;
    });
    const note = await api.createNote({ title: 'Dateien' });
    const ok = await api.addAttachment(note.id, new Blob(['a'], { type: 'text/plain' }), 'a.txt');
    const big = await api.addAttachment(note.id, new Blob(['b'], { type: 'text/plain' }), 'gross.txt');
    await api.db.put('attachments', { ...(await api.db.get('attachments', big.id))!, id: 'gross/../x' });
    missing = [ok.id, 'gross/../x'];
    pullAtts = [remote('klein', IMAGE_DOWNLOAD_LIMIT - 1), remote('riesig', IMAGE_DOWNLOAD_LIMIT)];
    await expect(api.syncNow()).rejects.toThrow('Vom Server abgelehnt und übersprungen: gross.txt');
    expect(puts).toEqual([SERVER + '/api/blobs/' + ok.id, SERVER + '/api/blobs/gross%2F..%2Fx']);
    expect((await api.db.get('attachments', ok.id))?.uploaded).toBe(1);
    const gets = seen.filter((r) => r.method === 'GET').map((r) => r.url);
    expect(gets).toEqual([SERVER + '/api/blobs/klein']);
    expect((await api.db.get('attachments', 'klein'))?.blob?.size).toBe(2);
    // The next round sends it not again but names it again; once the
    // server no longer asks for it, the round succeeds.
    puts.splice(0);
    pullAtts = [];
    await expect(api.syncNow()).rejects.toThrow('Vom Server abgelehnt und übersprungen: gross.txt');
    expect(puts).toEqual([]);
    missing = [];
    await api.syncNow();
    expect(puts).toEqual([]);
  });

  it.each([
    [400, true], [403, true], [413, true], [415, true], [422, true],
    [404, false], [408, false], [429, false], [500, false], [503, false],
  ])('an upload answered %i is refused for good: %s', async (status, forGood) => {
    let puts = 0;
    let missing: string[] = [];
    const { api } = await signedIn((req) => {
      if (req.url.endsWith('/api/sync')) return { json: { rev: 3, changes: EMPTY, missingBlobs: missing } };
      if (req.method === 'PUT') {
        puts += 1;
        return { status, json: { error: 'Nein' } };
      }
      return undefined;
    });
    const note = await api.createNote({ title: 'Datei' });
    const att = await api.addAttachment(note.id, new Blob(['inhalt'], { type: 'text/plain' }), 'datei.txt');
    missing = [att.id];
    const named = 'Vom Server abgelehnt und übersprungen: datei.txt';
    for (const round of [1, 2, 3]) {
      if (forGood) {
        await expect(api.syncNow()).rejects.toThrow(named);
      } else {
        await api.syncNow();
      }
      // Sent once when refused for good, else every round.
      expect(puts).toBe(forGood ? 1 : round);
      // The record went out; only its file waits, and that is no pending change.
      expect((await api.accountStatus()).pending).toBe(0);
    }
    if (!forGood) return;
    // A changed file is tried again.
    const stored = (await api.db.get('attachments', att.id))!;
    await api.db.put('attachments', { ...stored, blob: new Blob(['anders']), hash: 'anders', size: 6 });
    await expect(api.syncNow()).rejects.toThrow(named);
    expect(puts).toBe(2);
  });

  it('a download answered 401 ends the round; a failure that only reads like it does not', async () => {
    const remote = (id: string) => ({
      id, noteId: 'x', name: id + '.png', mime: 'image/png', size: 2, hash: '', createdAt: 1, updatedAt: 1,
    }); // prettier-ignore
    let first: { status: number; json: { error: string } } = { status: 500, json: { error: 'Sitzung abgelaufen, bitte neu anmelden' } };
    const { api, seen } = await signedIn((req) => {
      if (req.url.endsWith('/api/sync')) return { json: { rev: 3, changes: { ...EMPTY, attachments: [remote('eins'), remote('zwei')] }, missingBlobs: [] } };
      if (req.method === 'GET' && req.url.endsWith('/api/blobs/eins')) return first;
      if (req.method === 'GET' && req.url.includes('/api/blobs/')) return { body: new Uint8Array([7, 7]) };
      return undefined;
    });
    // A server error whose text is the session text: the next file still comes.
    await api.syncNow();
    expect((await api.db.get('attachments', 'zwei'))?.blob?.size).toBe(2);
    expect((await api.accountStatus()).loggedIn).toBe(true);
    // A real 401: the round stops there, signed out.
    await api.db.put('attachments', { ...(await api.db.get('attachments', 'zwei'))!, blob: undefined });
    first = { status: 401, json: { error: 'Sitzung abgelaufen, bitte neu anmelden' } };
    seen.splice(0);
    await expect(api.syncNow()).rejects.toBeInstanceOf(SessionExpiredError);
    expect(seen.some((r) => r.url.endsWith('/api/blobs/zwei'))).toBe(false);
    expect((await api.accountStatus()).loggedIn).toBe(false);
  });

  it('shares, unshares and reaches spaces with every id as one path segment', async () => {
    const { api, seen } = await signedIn((req) => {
      if (req.url.endsWith('/api/sync')) return { json: { rev: 1, changes: EMPTY, missingBlobs: [] } };
      if (req.url.endsWith('/api/shares') && req.method === 'POST') return { json: { token: 'a/b?c', url: 'https://s/x' } };
      if (req.url.includes('/api/shares/')) return { status: 204 };
      if (req.url.endsWith('/api/spaces') && req.method === 'GET') return { json: [{ id: 's1', name: 'S', role: 'owner', members: [] }] };
      if (req.url.includes('/api/spaces')) return { status: 204 };
      if (req.url.endsWith('/api/calendar')) return { json: { url: 'https://cal/1' } };
      if (req.url.endsWith('/api/calendar/reset')) return { json: { url: 'https://cal/2' } };
      return undefined;
    });
    const note = await api.createNote({ title: 'Teilen' });
    expect(await api.shareNote(note.id)).toBe('https://s/x');
    expect((await api.getNote(note.id))?.shareToken).toBe('a/b?c');
    await api.unshareNote(note.id);
    expect((await api.getNote(note.id))?.shareToken).toBeNull();
    expect(seen.some((r) => r.method === 'DELETE' && r.url === SERVER + '/api/shares/a%2Fb%3Fc')).toBe(true);
    expect(await api.listSpaces()).toHaveLength(1);
    await api.renameSpace('../x', 'Neu');
    await api.addSpaceMember('s1', 'b@c.de');
    await api.removeSpaceMember('s1', 'b+1@c.de');
    expect(await api.calendarUrl()).toBe('https://cal/1');
    expect(await api.calendarUrl(true)).toBe('https://cal/2');
    const urls = seen.filter((r) => r.url.includes('/api/spaces/')).map((r) => `${r.method} ${r.url.slice(SERVER.length)}`);
    expect(urls).toEqual(['PATCH /api/spaces/..%2Fx', 'POST /api/spaces/s1/members', 'DELETE /api/spaces/s1/members/b%2B1%40c.de']);
  });

  it('names an answer that is no JSON and marks its bytes, at sign-in and after', async () => {
    const html = '<html>\u202eOK</html>';
    const message =
      'Die Antwort des Servers ist nicht lesbar: Sie ist kein JSON. Bitte später erneut versuchen und sonst die ' +
      'Serveradresse prüfen. (Antwort des Servers: „<html>OK</html>“)';
    const { api } = await signedIn((req) => {
      if (req.url.endsWith('/api/sync')) return { json: { rev: 1, changes: EMPTY, missingBlobs: [] } };
      if (req.url.endsWith('/api/shares')) return { body: html };
      return undefined;
    });
    const note = await api.createNote({ title: 'Teilen' });
    await expect(api.shareNote(note.id)).rejects.toMatchObject({ message });
    const { api: other } = await makeApi(() => ({ body: html }));
    await expect(other.login(SERVER, 'anna@example.org', 'geheim123', false)).rejects.toMatchObject({ message });
  });

  it('leaving a space drops its notebooks and notes locally', async () => {
    const { api } = await signedIn((req) =>
      req.url.endsWith('/api/sync') ? { json: { rev: 1, changes: EMPTY, missingBlobs: [] } } : { status: 204 },
    );
    const nb = await api.createNotebook('Team', null, 'space-1');
    const note = await api.createNote({ title: 'Team-Notiz', notebookId: nb.id });
    let changed = 0;
    api.onChange(() => (changed += 1));
    await api.removeSpaceMember('space-1', 'ANNA@example.org');
    expect(await api.db.get('notebooks', nb.id)).toBeUndefined();
    expect(await api.db.get('notes', note.id)).toBeUndefined();
    expect(changed).toBe(1);
  });

  it('without a token the server methods fail and spaces are empty', async () => {
    const { api } = await makeApi(() => undefined);
    expect(await api.listSpaces()).toEqual([]);
    expect(await api.liveUrl()).toBeNull();
    await expect(api.calendarUrl()).rejects.toThrow('Nicht angemeldet');
    await expect(api.shareNote('x')).rejects.toThrow('Nicht angemeldet');
  });
});
