// A server on 127.0.0.1 that answers a request with no reason for a large
// answer (sign-in, spaces, sharing, the calendar link) with an endless
// body of success: the companion stops reading it soon and says so.
import 'fake-indexeddb/auto';
import { Blob as NodeBlob } from 'node:buffer';
import { createServer, type Server, type Socket } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';

// The database clones what it stores; jsdom's Blob cannot be cloned, Node's can.
globalThis.Blob = NodeBlob as unknown as typeof Blob;
import { createWebApi, type WebApi } from './web';
import { noteForm } from './db';
import { SMALL_REPLY_BYTES } from './sync/connection';

const BODY = 300 << 20;
const TOO_LARGE = 'Antwort des Servers zu groß (über 4 MB)';
const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };

// Answers /api/sync with an empty page and anything else with a body of
// success 300 MB long, announced or chunked, sent as fast as it is taken.
// `written`: the bytes of the large answers the client took.
async function hostile(announced: boolean) {
  const conns = new Set<Socket>();
  const finished: Promise<void>[] = [];
  let written = 0;
  const server: Server = createServer((socket) => {
    conns.add(socket);
    const closed = new Promise<void>((resolve) => socket.on('close', () => resolve()));
    socket.on('error', () => undefined);
    let data = '';
    socket.on('data', async (chunk) => {
      // A connection that asks for something; the client may open others.
      if (data === '') finished.push(closed);
      data += chunk.toString('latin1');
      const end = data.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = /content-length: *(\d+)/i.exec(data.slice(0, end));
      if (data.length < end + 4 + (length ? Number(length[1]) : 0)) return;
      const path = data.split(' ')[1];
      socket.removeAllListeners('data');
      if (path === '/api/sync') {
        const body = JSON.stringify({ rev: 0, changes: EMPTY, missingBlobs: [], more: false, accepted: {} });
        socket.end(
          `HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
        );
        return;
      }
      const head = announced ? `Content-Length: ${BODY}` : 'Transfer-Encoding: chunked';
      socket.write(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n${head}\r\nConnection: close\r\n\r\n`);
      const fill = Buffer.alloc(1 << 20, 0x20);
      const part = announced ? fill : Buffer.concat([Buffer.from(`${fill.length.toString(16)}\r\n`), fill, Buffer.from('\r\n')]);
      for (let sent = 0; sent < BODY && !socket.destroyed; sent += fill.length) {
        written += fill.length;
        if (!socket.write(part)) {
          await new Promise<void>((resolve) => {
            socket.once('drain', resolve);
            socket.once('close', resolve);
          });
        }
      }
      socket.end();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  return {
    base: `http://127.0.0.1:${port}`,
    written: () => written,
    // Every connection that asked ended, then the server.
    stop: async () => {
      await Promise.all(finished);
      const closed = new Promise<void>((resolve) => server.close(() => resolve()));
      for (const c of conns) c.destroy();
      await closed;
    },
    destroy: () => {
      for (const c of conns) c.destroy();
      server.close();
    },
  };
}

const opened: WebApi[] = [];
const servers: { destroy(): void }[] = [];
let counter = 0;
afterEach(() => {
  for (const api of opened.splice(0)) api.close();
  for (const s of servers.splice(0)) s.destroy();
});

async function pageAt(base: string, signedIn: boolean) {
  const api = await createWebApi(`limits${++counter}`, {
    timers: false,
    fetch: (input, init) => fetch(input, init),
    location: { protocol: 'http:', hostname: '127.0.0.1', origin: base },
  });
  opened.push(api);
  await api.ready;
  if (signedIn) {
    for (const [key, value] of Object.entries({ syncServer: base, syncToken: 'tok', syncEmail: 'anna@example.org' })) {
      await api.db.put('meta', { key, value });
    }
  }
  return api;
}

const requests: [string, boolean, (api: WebApi, base: string) => Promise<unknown>][] = [
  ['sign-in', false, (api, base) => api.sync.login(base, 'anna@example.org', 'geheim1234', false)],
  ['registration', false, (api, base) => api.sync.login(base, 'anna@example.org', 'geheim1234', true)],
  ['spaces', true, (api) => api.sync.listSpaces()],
  ['new space', true, (api) => api.sync.createSpace('Reise')],
  ['calendar link', true, (api) => api.sync.calendarUrl(false)],
  [
    'share link',
    true,
    async (api) => {
      const note = noteForm({ id: 'n-1', notebookId: 'nb-x', title: 'T', content: '<p>x</p>', createdAt: 1, updatedAt: 1 });
      await api.db.put('notes', { ...note, dirty: 0, baseRev: 1 });
      return api.sync.shareNote('n-1');
    },
  ],
];

describe('answers with no reason to be large are read only up to their limit', () => {
  it('is a few megabytes', () => {
    expect(SMALL_REPLY_BYTES).toBe(4 << 20);
  });
  for (const announced of [true, false]) {
    for (const [what, signedIn, run] of requests) {
      it(`${what}, ${announced ? 'with its length announced' : 'chunked'}`, async () => {
        const server = await hostile(announced);
        servers.push(server);
        const api = await pageAt(server.base, signedIn);
        const failure = await run(api, server.base).then(
          () => null,
          (err: unknown) => (err instanceof Error ? err.message : String(err)),
        );
        expect(failure).toBe(TOO_LARGE);
        await server.stop();
        expect(server.written()).toBeLessThan(40 << 20);
        // Nothing of the refused sign-in is stored.
        if (!signedIn) expect(await api.db.get('meta', 'syncToken')).toBeUndefined();
      });
    }
  }
});
