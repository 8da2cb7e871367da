// The shared table of sync rules (tests/fixtures/sync_rules.json), run
// against the companion's round with a scripted server; the program's own
// round runs the same table in its tests.
import 'fake-indexeddb/auto';
import { Blob as NodeBlob } from 'node:buffer';
import { afterEach, describe, expect, it } from 'vitest';

// The database clones what it stores; jsdom's Blob cannot be cloned, Node's can.
globalThis.Blob = NodeBlob as unknown as typeof Blob;
import table from '../../../../tests/fixtures/sync_rules.json';
import { SaveConflict, type NotePatch, type SaveBase, type SyncSummary } from '../types';
import {
  attachmentForm, dirtied, notebookForm, noteForm, savedSearchForm, SYNCED_STORES, tagForm, type StoredNote,
} from './db'; // prettier-ignore
import { RoundErrors } from './sync';
import { createWebApi, type WebApi } from './web';

// Conflict copies carry the time in their title, in local time.
process.env.TZ = 'UTC';

const SERVER = 'http://127.0.0.1:9';
// Ids the client made itself (conflict copies).
const OWN_ID = '?';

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
  merge?: boolean;
  pushed?: Record<string, string[]>;
  baseRevs?: Record<string, Record<string, number>>;
}
interface Save {
  id: string;
  patch: NotePatch;
  base: SaveBase;
  conflictCopy: { title: string; noteTitle: string } | null;
}
// A conflict copy as a round names it to the page.
interface Notice {
  title: string;
  noteTitle: string;
  side: 'own' | 'other' | null;
  noteDeleted?: boolean;
}

interface Round {
  signIn?: string;
  before?: { notes?: Rec[] };
  saves?: Save[];
  restart?: boolean;
  notices?: Notice[];
  replies: Reply[];
  requests: ExpectedRequest[];
  result?: Omit<SyncSummary, never>;
  failure?: string;
  pending?: number;
}
type Rec = Record<string, unknown>;
interface Case {
  name: string;
  local: { notebooks?: Rec[]; tags?: Rec[]; notes?: Rec[]; attachments?: Rec[]; savedSearches?: Rec[]; rev: number };
  rounds: Round[];
  expect: {
    notes?: Rec[];
    // Fields of the records named, by id.
    tags?: Rec[];
    savedSearches?: Rec[];
    attachments?: Rec[];
    versions?: Record<string, string[]>;
    files?: Record<string, string | null>;
    absent?: { notes?: string[] };
    baseRevs?: Record<string, number>;
    rev: number;
  };
}

const opened: WebApi[] = [];
let counter = 0;
afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

type Pushed = Record<string, { id: string; baseRev?: number }[]>;

// What a request carried, in the table's terms.
function described(method: string, path: string, body: unknown): ExpectedRequest {
  if (path !== '/api/sync') return { method, path };
  const b = body as { since: number; limit: number; merge?: boolean; changes: Pushed };
  const pushed: Record<string, string[]> = {};
  const baseRevs: Record<string, Record<string, number>> = {};
  for (const [table, list] of Object.entries(b.changes)) {
    if (list.length > 0) pushed[table] = list.map((r) => r.id);
    for (const r of list) {
      // 0 (never confirmed by the server) is the table's default; a record
      // without any baseRev shows as null, which no case expects.
      if (r.baseRev !== 0) (baseRevs[table] ??= {})[r.id] = (r.baseRev ?? null) as number;
    }
  }
  return { method, path, since: b.since, limit: b.limit, merge: b.merge === true, pushed, baseRevs };
}

// The table's form of a sync request: no merge and no base revs when not
// named, pushed ids as sets.
function expected(r: ExpectedRequest): ExpectedRequest {
  if (r.path !== '/api/sync') return r;
  const pushed = Object.fromEntries(Object.entries(r.pushed ?? {}).map(([k, ids]) => [k, [...ids].sort()]));
  return { merge: false, baseRevs: {}, ...r, pushed };
}

// The seen request with the ids the table does not name (the client's own)
// as OWN_ID, pushed ids as sets.
function comparable(seen: ExpectedRequest, want: ExpectedRequest, names: Set<string>): ExpectedRequest {
  if (!seen.pushed || want.path !== '/api/sync') return seen;
  const pushed = Object.fromEntries(
    Object.entries(seen.pushed).map(([k, ids]) => [k, ids.map((id) => (names.has(id) ? id : OWN_ID)).sort()]),
  );
  return { ...seen, pushed };
}

// Every id the case names.
function namedIds(c: Case): Set<string> {
  const out = new Set<string>();
  const walk = (v: unknown) => {
    if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object') {
      const o = v as Rec;
      if (typeof o.id === 'string' && o.id !== OWN_ID) out.add(o.id);
      Object.values(o).forEach(walk);
    }
  };
  walk(c.local);
  for (const round of c.rounds) {
    walk(round.replies);
    for (const r of round.requests) for (const ids of Object.values(r.pushed ?? {})) ids.forEach((id) => out.add(id));
  }
  walk(c.expect);
  out.delete(OWN_ID);
  return out;
}

// A reply's "accepted" with OWN_ID standing for the records of that kind
// the request pushed without a base rev (or with 0) and did not name beside it.
function withOwnIds(reply: Reply, body: unknown): Reply {
  const json = reply.json as { accepted?: Record<string, Record<string, number>> } | undefined;
  if (!json?.accepted || !body) return reply;
  const changes = (body as { changes: Pushed }).changes;
  const accepted: Record<string, Record<string, number>> = {};
  for (const [kind, revs] of Object.entries(json.accepted)) {
    const out: Record<string, number> = {};
    for (const [id, rev] of Object.entries(revs)) {
      if (id !== OWN_ID) out[id] = rev;
    }
    if (OWN_ID in revs) {
      for (const r of changes[kind] ?? []) {
        if ((r.baseRev === undefined || r.baseRev === 0) && !(r.id in revs)) out[r.id] = revs[OWN_ID];
      }
    }
    accepted[kind] = out;
  }
  return { ...reply, json: { ...json, accepted } };
}

// The stored record with its sync marks as the table gives them.
const marks = (r: Rec) => ({
  dirty: r.dirty as 0 | 1,
  ...(typeof r.baseRev === 'number' ? { baseRev: r.baseRev } : {}),
  ...(r.base && typeof r.base === 'object' ? { base: r.base as Rec } : {}),
});

async function start(c: Case) {
  let replies: Reply[] = [];
  const seen: ExpectedRequest[] = [];
  // Called at the next sync request, once.
  let atSync: (() => void) | null = null;
  const fetchFn = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    if (url.endsWith('/api/sync') && atSync) {
      const call = atSync;
      atSync = null;
      call();
    }
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : null;
    seen.push(described(init.method ?? 'GET', url.slice(SERVER.length), body));
    const reply = withOwnIds(replies.shift() ?? { status: 599, json: { error: 'keine Antwort vorgesehen' } }, body);
    const payload = reply.json !== undefined ? JSON.stringify(reply.json) : (reply.body ?? null);
    return new Response(reply.status === 204 ? null : payload, { status: reply.status });
  }) as typeof fetch;
  const name = `rules${++counter}`;
  // The page on the case's database, opened anew after a restart.
  const open = async () => {
    const opening = await createWebApi(name, {
      timers: false,
      now: () => 1_700_000_000_000,
      fetch: fetchFn,
      location: { protocol: 'http:', hostname: '127.0.0.1', origin: SERVER },
    });
    opened.push(opening);
    await opening.ready;
    return opening;
  };
  const api = await open();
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
    await api.db.put('notebooks', { ...notebookForm(r), ...marks(r) });
  }
  for (const r of c.local.tags ?? []) await api.db.put('tags', { ...tagForm(r), ...marks(r) });
  for (const r of c.local.notes ?? []) await api.db.put('notes', { ...noteForm(r), ...marks(r) });
  for (const r of c.local.savedSearches ?? []) await api.db.put('savedSearches', { ...savedSearchForm(r), ...marks(r) });
  for (const r of c.local.attachments ?? []) {
    const file = typeof r.file === 'string' ? { blob: new Blob([r.file]) } : {};
    await api.db.put('attachments', { ...attachmentForm(r), ...marks(r), uploaded: r.uploaded as 0 | 1, ...file });
  }
  return {
    api, open, seen,
    answer: (r: Reply[]) => (replies = [...r]),
    onSync: (call: () => void) => (atSync = call),
  }; // prettier-ignore
}

describe('the shared sync rules hold for the companion', () => {
  const cases = table.cases as unknown as Case[];
  it('has cases', () => {
    expect(cases.length).toBeGreaterThanOrEqual(10);
  });
  for (const c of cases) {
    it(c.name, async () => {
      const started = await start(c);
      const { open, seen, answer, onSync } = started;
      let api = started.api;
      const names = namedIds(c);
      for (const [i, round] of c.rounds.entries()) {
        const at = `round ${i + 1}`;
        seen.splice(0);
        if (round.restart) {
          api.close();
          api = await open();
        }
        const notices: Notice[] = [];
        const unsubscribe = api.sync.onConflicts((copies) => {
          for (const { title, noteTitle, side, noteDeleted } of copies) {
            notices.push({ title, noteTitle, side: side ?? null, ...(noteDeleted ? { noteDeleted } : {}) });
          }
        });
        for (const change of round.before?.notes ?? []) {
          const stored = (await api.db.get('notes', change.id as string)) as StoredNote;
          await api.db.put('notes', dirtied(stored, change as Partial<StoredNote>));
        }
        answer(round.replies);
        let summary: SyncSummary | null = null;
        let failure: string | null = null;
        try {
          if (round.signIn !== undefined) {
            // The sign-in runs the round itself; its summary is the one a
            // call during that round joins.
            let joined: Promise<SyncSummary> | null = null;
            const current = api;
            onSync(() => (joined = current.sync.syncNow()));
            await api.sync.login(SERVER, round.signIn, 'geheim1234', false);
            summary = await (joined ?? Promise.reject(new Error('Die Anmeldung startet keine Synchronisierung')));
          } else {
            summary = await api.sync.syncNow();
          }
        } catch (err) {
          if (err instanceof RoundErrors) summary = err.summary;
          else failure = err instanceof Error ? err.message : String(err);
        }
        const want = round.requests.map((r) => expected(r.path === '/api/sync' ? { pushed: {}, ...r } : r));
        expect(
          seen.map((r, j) => comparable(r, want[j] ?? r, names)),
          at,
        ).toEqual(want);
        if (round.failure !== undefined) {
          expect(failure, at).toBe(round.failure);
        } else {
          expect(failure, at).toBeNull();
          expect(summary, at).toEqual({ conflicts: [], ...round.result });
        }
        unsubscribe();
        if (round.notices !== undefined) expect(notices, at).toEqual(round.notices);
        for (const save of round.saves ?? []) {
          // As the page sends it; the table's time is the clock's.
          const answer = await api.updateNote(save.id, save.patch, save.base).then(
            () => null,
            (err: unknown) => err,
          );
          if (save.conflictCopy === null) {
            expect(answer, `${at}: save of ${save.id}`).toBeNull();
            continue;
          }
          expect(answer, `${at}: save of ${save.id}`).toBeInstanceOf(SaveConflict);
          const copies = (answer as SaveConflict).copies;
          expect(copies.map(({ title, noteTitle }) => ({ title, noteTitle })), at).toEqual([save.conflictCopy]);
          expect(await api.getNote(copies[0].id), at).not.toBeNull();
        }
        if (round.pending !== undefined) expect((await api.accountStatus()).pending, at).toBe(round.pending);
      }
      const want = c.expect;
      const pick = (stored: Rec, n: Rec) => Object.fromEntries(Object.keys(n).map((k) => [k, stored[k]]));
      for (const n of (want.notes ?? []).filter((n) => n.id !== OWN_ID)) {
        const stored = (await api.db.get('notes', n.id as string)) as Rec | undefined;
        expect(stored, n.id as string).toBeDefined();
        expect(pick(stored!, n)).toEqual(n);
      }
      if (want.notes) {
        // The notes no entry names are the client's own, one to one.
        const named = new Set(want.notes.map((n) => n.id));
        const own = ((await api.db.getAll('notes')) as unknown as Rec[]).filter((n) => !named.has(n.id as string));
        const wanted = want.notes.filter((n) => n.id === OWN_ID);
        expect(own.length, 'notes of the client\'s own').toBe(wanted.length);
        const left = [...own];
        for (const n of wanted) {
          const at = left.findIndex((o) => JSON.stringify(pick(o, { ...n, id: o.id })) === JSON.stringify({ ...n, id: o.id }));
          expect(at, JSON.stringify(n)).toBeGreaterThanOrEqual(0);
          left.splice(at, 1);
        }
      }
      for (const kind of ['tags', 'savedSearches', 'attachments'] as const) {
        for (const r of want[kind] ?? []) {
          const stored = (await api.db.get(kind, r.id as string)) as Rec | undefined;
          expect(stored, r.id as string).toBeDefined();
          expect(pick(stored!, r)).toEqual(r);
        }
      }
      for (const [id, rev] of Object.entries(want.baseRevs ?? {})) {
        expect(((await api.db.get('notes', id)) as Rec | undefined)?.baseRev, `baseRev ${id}`).toBe(rev);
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
