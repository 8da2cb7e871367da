// The shared table of sync rules (tests/fixtures/sync_rules.json), run
// against the companion's round with a scripted server; the program's own
// round runs the same table in its tests.
import 'fake-indexeddb/auto';
import { Blob as NodeBlob } from 'node:buffer';
import { afterEach, describe, expect, it } from 'vitest';

// The database clones what it stores; jsdom's Blob cannot be cloned, Node's can.
globalThis.Blob = NodeBlob as unknown as typeof Blob;
import table from '../../../../tests/fixtures/sync_rules.json';
import type { SyncSummary } from '../types';
import { attachmentForm, notebookForm, noteForm, SYNCED_STORES } from './db';
import { RoundErrors } from './sync';
import { createWebApi, type WebApi } from './web';

const SERVER = 'http://127.0.0.1:9';

interface Reply {
  status: number;
  json?: unknown;
  body?: string;
}
interface ExpectedRequest {
  method: string;
  path: string;
  since?: number;
  limit?: number;
  pushed?: Record<string, string[]>;
}
interface Round {
  replies: Reply[];
  requests: ExpectedRequest[];
  result?: Omit<SyncSummary, never>;
  failure?: string;
  pending?: number;
}
type Rec = Record<string, unknown>;
interface Case {
  name: string;
  local: { notebooks?: Rec[]; notes?: Rec[]; attachments?: Rec[]; rev: number };
  rounds: Round[];
  expect: {
    notes?: Rec[];
    versions?: Record<string, string[]>;
    files?: Record<string, string | null>;
    absent?: { notes?: string[] };
    rev: number;
  };
}

const opened: WebApi[] = [];
let counter = 0;
afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

// What a request carried, in the table's terms.
function described(method: string, path: string, body: unknown): ExpectedRequest {
  if (path !== '/api/sync') return { method, path };
  const b = body as { since: number; limit: number; changes: Record<string, { id: string }[]> };
  const pushed: Record<string, string[]> = {};
  for (const [table, list] of Object.entries(b.changes)) {
    if (list.length > 0) pushed[table] = list.map((r) => r.id);
  }
  return { method, path, since: b.since, limit: b.limit, pushed };
}

async function start(c: Case) {
  let replies: Reply[] = [];
  const seen: ExpectedRequest[] = [];
  const fetchFn = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : null;
    seen.push(described(init.method ?? 'GET', url.slice(SERVER.length), body));
    const reply = replies.shift() ?? { status: 599, json: { error: 'keine Antwort vorgesehen' } };
    const payload = reply.json !== undefined ? JSON.stringify(reply.json) : (reply.body ?? null);
    return new Response(reply.status === 204 ? null : payload, { status: reply.status });
  }) as typeof fetch;
  const api = await createWebApi(`rules${++counter}`, {
    timers: false,
    now: () => 1_700_000_000_000,
    fetch: fetchFn,
    location: { protocol: 'http:', hostname: '127.0.0.1', origin: SERVER },
  });
  opened.push(api);
  await api.ready;
  // Only the case's records, none of the first-run content.
  for (const store of SYNCED_STORES) {
    if (store !== 'templates') await api.db.clear(store);
  }
  await api.db.clear('versions');
  for (const [key, value] of Object.entries({ syncToken: 'tok', syncServer: SERVER, syncEmail: 'a@b.de' })) {
    await api.db.put('meta', { key, value });
  }
  await api.db.put('meta', { key: 'syncRev', value: c.local.rev });
  for (const r of c.local.notebooks ?? []) {
    await api.db.put('notebooks', { ...notebookForm(r), dirty: r.dirty as 0 | 1 });
  }
  for (const r of c.local.notes ?? []) await api.db.put('notes', { ...noteForm(r), dirty: r.dirty as 0 | 1 });
  for (const r of c.local.attachments ?? []) {
    const file = typeof r.file === 'string' ? { blob: new Blob([r.file]) } : {};
    await api.db.put('attachments', { ...attachmentForm(r), dirty: r.dirty as 0 | 1, uploaded: r.uploaded as 0 | 1, ...file });
  }
  return { api, seen, answer: (r: Reply[]) => (replies = [...r]) };
}

describe('the shared sync rules hold for the companion', () => {
  const cases = table.cases as unknown as Case[];
  it('has cases', () => {
    expect(cases.length).toBeGreaterThanOrEqual(10);
  });
  for (const c of cases) {
    it(c.name, async () => {
      const { api, seen, answer } = await start(c);
      for (const [i, round] of c.rounds.entries()) {
        const at = `round ${i + 1}`;
        seen.splice(0);
        answer(round.replies);
        let summary: SyncSummary | null = null;
        let failure: string | null = null;
        try {
          summary = await api.sync.syncNow();
        } catch (err) {
          if (err instanceof RoundErrors) summary = err.summary;
          else failure = err instanceof Error ? err.message : String(err);
        }
        expect(seen, at).toEqual(round.requests.map((r) => (r.path === '/api/sync' ? { pushed: {}, ...r } : r)));
        if (round.failure !== undefined) {
          expect(failure, at).toBe(round.failure);
        } else {
          expect(failure, at).toBeNull();
          expect(summary, at).toEqual(round.result);
        }
        if (round.pending !== undefined) expect((await api.accountStatus()).pending, at).toBe(round.pending);
      }
      const want = c.expect;
      for (const n of want.notes ?? []) {
        const stored = (await api.db.get('notes', n.id as string)) as Rec | undefined;
        expect(stored, n.id as string).toBeDefined();
        const got: Rec = {};
        for (const key of Object.keys(n)) got[key] = stored![key];
        expect(got).toEqual(n);
      }
      for (const id of want.absent?.notes ?? []) expect(await api.db.get('notes', id)).toBeUndefined();
      for (const [id, titles] of Object.entries(want.versions ?? {})) {
        const versions = await api.db.getAllFromIndex('versions', 'noteId', id);
        expect(versions.map((v) => v.title).sort(), id).toEqual([...titles].sort());
      }
      for (const [id, text] of Object.entries(want.files ?? {})) {
        const blob = (await api.db.get('attachments', id))?.blob;
        expect(blob ? await blob.text() : null, id).toBe(text);
      }
      expect(await api.db.get('meta', 'syncRev')).toMatchObject({ value: want.rev });
    });
  }
});
