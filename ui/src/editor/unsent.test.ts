import 'fake-indexeddb/auto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { notebookForm, noteForm } from '../api/companion/db';
import { createWebApi, type WebApi } from '../api/companion/web';
import { SaveConflict, type Note, type NoteQuery, type SyncConflict } from '../api/types';
import { fakeApi, fakeNote, fakeSummary } from '../testing/fakeApi';
import { keptCopyOf, saveCopy, UNSENT_PREFIX, UnsentCopies, type UnsentCopy } from './unsent';

// Named locks as the browser grants them: one holder per name, the others
// queued in order; `ifAvailable` answers null at once when held.
class Locks {
  private held = new Map<string, (() => void)[]>();
  request(name: string, ...rest: unknown[]): Promise<unknown> {
    const callback = rest[rest.length - 1] as (lock: unknown) => unknown;
    const options = (rest.length > 1 ? rest[0] : {}) as { ifAvailable?: boolean };
    const queue = this.held.get(name);
    if (queue && options.ifAvailable) return Promise.resolve(callback(null));
    return new Promise((resolve, reject) => {
      const run = () => {
        new Promise((r) => r(callback({ name })))
          .then(resolve, reject)
          .finally(() => {
            const q = this.held.get(name)!;
            const next = q.shift();
            if (next) next();
            else this.held.delete(name);
          });
      };
      if (queue) queue.push(run);
      else {
        this.held.set(name, []);
        run();
      }
    });
  }
  // A page that lives until `end` is called.
  live(page: string): () => void {
    let end = () => undefined as void;
    void this.request('tarvellon-page-' + page, () => new Promise<void>((r) => (end = r)));
    return () => end();
  }
}

const copiesIn = () =>
  Object.keys(localStorage)
    .filter((k) => k.startsWith(UNSENT_PREFIX))
    .map((k) => JSON.parse(localStorage.getItem(k)!) as UnsentCopy);

describe('UnsentCopies', () => {
  let locks: Locks;
  let saved: UnsentCopy[];
  let recovered: number;
  let announced: SyncConflict[][];
  let clock: number;
  const copies = (page: string) =>
    new UnsentCopies(
      {
        storage: () => localStorage,
        locks: () => locks as unknown as LockManager,
        save: async (copy) => {
          saved.push(copy);
          return copy.noteId === 'weg' ? [{ id: 'k', title: 'Kopie', noteTitle: copy.title ?? '' }] : [];
        },
        recovered: (made) => {
          recovered += 1;
          if (made.length > 0) announced.push(made);
        },
        now: () => clock,
      },
      page,
    );

  beforeEach(() => {
    localStorage.clear();
    locks = new Locks();
    saved = [];
    recovered = 0;
    announced = [];
    clock = 1_000;
  });

  it('keeps the copy of a note found gone whatever the answers, until a later start saves it', async () => {
    const a = copies('A');
    a.keep('weg', { title: 'T', content: '<p>eins</p>' }, { title: 'T', content: '<p>alt</p>' });
    clock = 2_000;
    a.strand('weg', { title: 'T', content: '<p>eins zwei</p>' });
    // The answer to the failed save, and to none at all later.
    a.settle('weg', false, {}, { title: 'T', content: '<p>alt</p>' });
    a.settle('weg', true, { content: '<p>anders</p>' }, undefined);
    const left = {
      page: 'A', noteId: 'weg', title: 'T', content: '<p>eins zwei</p>', base: { title: 'T', content: '<p>alt</p>' },
      typedAt: 2_000,
    }; // prettier-ignore
    expect(copiesIn()).toEqual([left]);
    // The page itself does not save it; the next start does, and says so.
    await a.recover();
    expect(saved).toEqual([]);
    await copies('B').recover();
    expect(saved).toEqual([left]);
    expect(announced).toEqual([[{ id: 'k', title: 'Kopie', noteTitle: 'T' }]]);
    expect(copiesIn()).toEqual([]);
  });

  it('drops the copy of a note deleted on purpose', () => {
    const a = copies('A');
    a.keep('n1', { content: '<p>eins</p>' }, {});
    a.strand('n2', { content: '<p>zwei</p>' });
    a.drop('n1');
    a.drop('n2');
    a.settle('n2', true, { content: '<p>zwei</p>' }, undefined);
    expect(copiesIn()).toEqual([]);
  });

  it('keeps a copy while a change waits or is sent, and drops it once nothing is left', () => {
    const a = copies('A');
    a.keep('n1', { content: '<p>eins</p>' }, { content: '<p>alt</p>' });
    clock = 2_000;
    a.keep('n1', { title: 'Titel' }, { title: '', content: '<p>alt</p>' });
    expect(copiesIn()).toEqual([
      {
        page: 'A', noteId: 'n1', title: 'Titel', content: '<p>eins</p>', base: { title: '', content: '<p>alt</p>' },
        typedAt: 2_000,
      },
    ]); // prettier-ignore
    // The content was stored; the title still waits: the copy goes on from
    // the stored content, with the time it was typed at.
    clock = 3_000;
    a.settle('n1', true, { title: 'Titel 2' }, { title: '', content: '<p>eins</p>' });
    expect(copiesIn()).toEqual([
      {
        page: 'A', noteId: 'n1', title: 'Titel 2', content: '<p>eins</p>', base: { title: '', content: '<p>eins</p>' },
        typedAt: 2_000,
      },
    ]); // prettier-ignore
    a.settle('n1', false, {}, { title: 'Titel 2', content: '<p>eins</p>' });
    expect(copiesIn()).toEqual([]);
  });

  it('saves the copies of a page that is gone at once, and those of a living page once it goes', async () => {
    copies('gone').keep('n1', { content: '<p>a</p>' }, {});
    const end = locks.live('living');
    copies('living').keep('n2', { content: '<p>b</p>' }, {});
    const b = copies('B');
    b.keep('n3', { content: '<p>eigene</p>' }, {});

    await b.recover();
    expect(saved.map((c) => c.noteId)).toEqual(['n1']);
    expect(recovered).toBe(1);
    expect(copiesIn().map((c) => c.noteId).sort()).toEqual(['n2', 'n3']);

    // Told again while it waits: still saved once.
    b.noticed(UNSENT_PREFIX + 'living.n2', '{}');
    end();
    await vi.waitFor(() => expect(saved.map((c) => c.noteId)).toEqual(['n1', 'n2']));
    expect(recovered).toBe(2);
    expect(copiesIn().map((c) => c.noteId)).toEqual(['n3']);
  });

  it('two pages that find the copies of a gone page save them once', async () => {
    const end = locks.live('A');
    copies('A').keep('n1', { content: '<p>a</p>' }, {});
    const b = copies('B');
    const c = copies('C');
    b.noticed(UNSENT_PREFIX + 'A.n1', '{}');
    c.noticed(UNSENT_PREFIX + 'A.n1', '{}');
    end();
    await vi.waitFor(() => expect(copiesIn()).toEqual([]));
    await b.recover();
    await c.recover();
    expect(saved.map((x) => x.noteId)).toEqual(['n1']);
  });
});

describe('saveCopy', () => {
  const opened: WebApi[] = [];
  let counter = 0;
  afterEach(() => {
    for (const api of opened.splice(0)) api.close();
  });

  async function companionNote(content: string) {
    const api = await createWebApi(`unsent-${++counter}`, { timers: false });
    opened.push(api);
    await api.ready;
    const note = await api.createNote({ title: 'Notiz', content });
    return { api, note };
  }

  it.each([
    {
      what: 'the note as the copy found it: the copy is saved',
      stored: '<p>alt</p>',
      copy: { content: '<p>alt neu</p>', base: { content: '<p>alt</p>' } },
      note: '<p>alt neu</p>',
      versions: ['<p>alt</p>'],
    },
    {
      what: 'the note saved anew elsewhere since: it stays, the copy becomes a version',
      stored: '<p>von anderswo</p>',
      copy: { content: '<p>alt neu</p>', base: { content: '<p>alt</p>' } },
      note: '<p>von anderswo</p>',
      versions: ['<p>alt neu</p>', '<p>von anderswo</p>'],
    },
    {
      what: 'the note holds the copy already: nothing is written',
      stored: '<p>alt neu</p>',
      copy: { content: '<p>alt neu</p>', base: { content: '<p>alt</p>' } },
      note: '<p>alt neu</p>',
      versions: [],
    },
  ])('companion, $what', async ({ stored, copy, note: expected, versions }) => {
    const { api, note } = await companionNote(stored);
    await saveCopy(api, { page: 'A', noteId: note.id, ...copy });
    const after = await api.getNote(note.id);
    expect(after?.content).toBe(expected);
    if (expected === stored) expect(after?.updatedAt).toBe(note.updatedAt);
    expect((await api.listVersions(note.id)).map((v) => v.content)).toEqual(versions);
  });

  it('companion, a note that is gone: the copy becomes a note of its own, named as a conflict copy', async () => {
    const { api, note } = await companionNote('');
    const typedAt = Date.UTC(2026, 11, 14, 18, 3);
    const made = await saveCopy(api, {
      page: 'A', noteId: 'weg', title: 'Weg', content: '<p>x</p>', base: { title: 'Weg', content: '' }, typedAt,
    }); // prettier-ignore
    const listed = (await api.listNotes({ limit: 100 })).filter((n) => n.id !== note.id);
    const others = (await Promise.all(listed.map((n) => api.getNote(n.id)))).filter((n) => n?.text === 'x');
    expect(others).toHaveLength(1);
    if (!others[0]) return;
    expect(others[0].title).toMatch(/^Weg \(Konflikt vom \d\d\.\d\d\.\d{4}, \d\d:\d\d\)$/);
    expect(made).toEqual([{ id: others[0].id, title: others[0].title, noteTitle: 'Weg' }]);
  });

  it('program: a copy of a note that moved on becomes a conflict copy beside it, one that did not is saved', async () => {
    const prior = process.env.TZ;
    process.env.TZ = 'UTC';
    try {
      const stored = fakeNote('n', { title: 'T', content: '<p>jetzt</p>', notebookId: 'nb', tagIds: ['t1'] });
      const api = fakeApi({ getNote: async () => stored });
      const typedAt = Date.UTC(2026, 11, 14, 18, 3);
      await saveCopy(api, { page: 'A', noteId: 'n', content: '<p>neu</p>', base: { content: '<p>alt</p>' }, typedAt });
      expect(api.updateNote).not.toHaveBeenCalled();
      expect(api.createNote.mock.calls).toEqual([
        [{ notebookId: 'nb', title: 'T (Konflikt vom 14.12.2026, 18:03)', content: '<p>neu</p>', tagIds: ['t1'] }],
      ]);
      await saveCopy(api, {
        page: 'A', noteId: 'n', title: 'T2', content: '<p>neu</p>', base: { title: 'T', content: '<p>jetzt</p>' }, typedAt,
      }); // prettier-ignore
      expect(api.updateNote.mock.calls).toEqual([
        ['n', { title: 'T2', content: '<p>neu</p>' }, { title: 'T', content: '<p>jetzt</p>' }, typedAt],
      ]);
      expect(api.createNote).toHaveBeenCalledTimes(1);
    } finally {
      if (prior === undefined) delete process.env.TZ;
      else process.env.TZ = prior;
    }
  });

  // A copy of a note that is gone is saved with its base (an empty one when
  // it has none), so that the store keeps it as a new note; a store that
  // does not is passed by: the page makes the note itself.
  const COPY = { id: 'k', title: 'T (Konflikt vom 14.12.2026, 18:03)', noteTitle: 'T' };
  const GONE_CASES = [
    { what: 'the store keeps it', answer: () => Promise.reject(new SaveConflict([COPY])), base: { content: '<p>alt</p>' }, back: false, made: [COPY], creates: 0 },
    { what: 'the store keeps it, from a copy without a base', answer: () => Promise.reject(new SaveConflict([COPY])), base: undefined, back: false, made: [COPY], creates: 0 },
    { what: 'the store refuses it, the note still gone', answer: () => Promise.reject('Nicht gefunden: Notiz n'), base: { content: '<p>alt</p>' }, back: false, made: [{ ...COPY, id: 'neu' }], creates: 1 },
    { what: 'the store refuses it, the note back meanwhile', answer: () => Promise.reject('Nicht gefunden: Notiz n'), base: { content: '<p>alt</p>' }, back: true, made: 'Nicht gefunden: Notiz n', creates: 0 },
  ]; // prettier-ignore
  it.each(GONE_CASES)('program, a note that is gone: $what', async ({ answer, base, back, made, creates }) => {
    const prior = process.env.TZ;
    process.env.TZ = 'UTC';
    try {
      let asked = 0;
      const api = fakeApi({
        getNote: async () => (back && asked++ > 0 ? fakeNote('n') : null),
        updateNote: answer,
        createNote: async (n) => fakeNote('neu', { title: n.title, content: n.content }),
      });
      const typedAt = Date.UTC(2026, 11, 14, 18, 3);
      const saving = saveCopy(api, { page: 'A', noteId: 'n', title: 'T', content: '<p>neu</p>', base, typedAt });
      if (typeof made === 'string') await expect(saving).rejects.toBe(made);
      else expect(await saving).toEqual(made);
      expect(api.updateNote.mock.calls).toEqual([
        ['n', { title: 'T', content: '<p>neu</p>' }, { ...base, shown: { title: 'T' } }, typedAt],
      ]);
      expect(api.createNote.mock.calls).toEqual(
        creates ? [[{ title: 'T (Konflikt vom 14.12.2026, 18:03)', content: '<p>neu</p>' }]] : [],
      );
    } finally {
      if (prior === undefined) delete process.env.TZ;
      else process.env.TZ = prior;
    }
  });
});

// Text typed just before a companion tab went, another device's later edit
// of the same note on the server, and the next start that saves the text
// before its first round: the later edit stays in the note, the text left
// behind becomes the conflict copy.
describe('text left by a companion tab, saved at the next start', () => {
  const T0 = Date.UTC(2026, 11, 14, 8, 0);
  const TYPED = Date.UTC(2026, 11, 14, 9, 15);
  const ELSEWHERE = Date.UTC(2026, 11, 14, 10, 30);
  const RESTART = Date.UTC(2026, 11, 14, 12, 0);
  const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };
  const opened: WebApi[] = [];
  let prior: string | undefined;
  beforeEach(() => {
    localStorage.clear();
    prior = process.env.TZ;
    process.env.TZ = 'UTC';
  });
  afterEach(() => {
    for (const api of opened.splice(0)) api.close();
    if (prior === undefined) delete process.env.TZ;
    else process.env.TZ = prior;
  });

  it('is dated when it was typed, so the later edit from elsewhere stays in the note', async () => {
    type Rec = Record<string, unknown>;
    const stored = {
      ...noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Einkauf', content: '<p>Milch, Eier</p>' }),
      createdAt: T0, updatedAt: ELSEWHERE, rev: 12,
    }; // prettier-ignore
    const replies: ((body: Rec) => unknown)[] = [
      () => ({ rev: 12, changes: EMPTY, stale: { ...EMPTY, notes: [stored] }, accepted: {}, missingBlobs: [] }),
      (body) => ({
        rev: 14, changes: EMPTY, missingBlobs: [],
        accepted: { notes: Object.fromEntries((body.changes as Record<string, Rec[]>).notes.map((n, i) => [n.id, 13 + i])) },
      }), // prettier-ignore
    ];
    let clock = RESTART;
    const api = await createWebApi(`unsent-round-${Math.random()}`, {
      timers: false,
      now: () => clock,
      fetch: (async (_input: RequestInfo | URL, init: RequestInit = {}) => {
        const reply = replies.shift();
        if (!reply) return new Response(JSON.stringify({ error: 'keine Antwort vorgesehen' }), { status: 599 });
        const body = typeof init.body === 'string' ? (JSON.parse(init.body) as Rec) : {};
        return new Response(JSON.stringify(await reply(body)), { status: 200 });
      }) as typeof fetch,
      location: { protocol: 'http:', hostname: '127.0.0.1', origin: 'http://127.0.0.1:9' },
    });
    opened.push(api);
    await api.ready;
    for (const store of ['stacks', 'notebooks', 'tags', 'notes', 'attachments', 'savedSearches'] as const) {
      await api.db.clear(store);
    }
    await api.db.put('notebooks', {
      ...notebookForm({ id: 'nb-1', name: 'Eins', isDefault: true, createdAt: T0, updatedAt: T0 }), dirty: 0, baseRev: 2,
    }); // prettier-ignore
    await api.db.put('notes', {
      ...noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Einkauf', content: '<p>Milch</p>', text: 'Milch' }),
      createdAt: T0, updatedAt: T0, dirty: 0, baseRev: 6,
    }); // prettier-ignore
    for (const [key, value] of Object.entries({ syncToken: 'tok', syncServer: 'http://127.0.0.1:9', syncEmail: 'a@b.de', syncRev: 9 })) {
      await api.db.put('meta', { key, value });
    }

    // The tab that went typed at TYPED; its save never reached the store.
    clock = TYPED;
    const gone = new UnsentCopies({ storage: () => localStorage, locks: () => null, save: async () => undefined, recovered: () => undefined, now: () => clock }, 'gone'); // prettier-ignore
    gone.keep('n-1', { content: '<p>Milch, Brot</p>' }, { content: '<p>Milch</p>' });

    // The next start saves it, then runs its first round.
    clock = RESTART;
    const start = new UnsentCopies({ storage: () => localStorage, locks: () => null, save: (copy) => saveCopy(api, copy), recovered: () => undefined, now: () => clock }, 'next'); // prettier-ignore
    await start.recover();
    expect((await api.db.get('notes', 'n-1'))!.updatedAt).toBe(TYPED);
    const summary = await api.sync.syncNow();

    const title = 'Einkauf (Konflikt vom 14.12.2026, 09:15)';
    expect(summary.conflicts).toEqual([title]);
    expect(await api.db.get('notes', 'n-1')).toMatchObject({ content: '<p>Milch, Eier</p>', dirty: 0 });
    const copies = (await api.db.getAll('notes')).filter((n) => n.id !== 'n-1' && !n.deleted);
    expect(copies.map((n) => [n.title, n.content])).toEqual([[title, '<p>Milch, Brot</p>']]);
  });
});

// The program's store as the page sees it, with answers that can be lost: the
// store does what was asked, the page gets an error instead of the answer.
function programStore(now: () => number) {
  const notes = new Map<string, Note>();
  let made = 0;
  const lost = { create: false, update: false, list: false };
  const conflictOf = (title: string) => {
    const d = new Date(now());
    const two = (n: number) => String(n).padStart(2, '0');
    return `${title || 'Ohne Titel'} (Konflikt vom ${two(d.getUTCDate())}.${two(d.getUTCMonth() + 1)}.${d.getUTCFullYear()}, ${two(d.getUTCHours())}:${two(d.getUTCMinutes())})`;
  };
  const add = (fields: Partial<Note>) => {
    const note = fakeNote(`kopie-${++made}`, { ...fields, createdAt: now(), updatedAt: now() });
    notes.set(note.id, note);
    return note;
  };
  const api = fakeApi({
    getNote: async (id) => notes.get(id) ?? null,
    listNotes: async (query: NoteQuery) => {
      if (lost.list) throw new Error('Keine Internetverbindung');
      expect(query.sort).toBe('createdDesc');
      return [...notes.values()]
        .sort((a, b) => b.createdAt - a.createdAt)
        .map((n) => fakeSummary(n.id, { title: n.title, createdAt: n.createdAt }));
    },
    createNote: async (n) => {
      const note = add({ title: n.title ?? '', content: n.content ?? '', notebookId: n.notebookId ?? 'nb' });
      if (lost.create) throw new Error('Keine Internetverbindung');
      return note;
    },
    // A save into a note that is gone is kept as a new note, as the program
    // does, named after the typed title, else the one the note is shown with.
    updateNote: async (id, patch, base) => {
      const note = notes.get(id);
      if (note) {
        notes.set(id, { ...note, ...(patch as Partial<Note>) });
        if (lost.update) throw new Error('Keine Internetverbindung');
        return notes.get(id)!;
      }
      const title = patch.title ?? base?.shown?.title ?? '';
      const copy = add({ title: conflictOf(title), content: patch.content ?? '' });
      if (lost.update) throw new Error('Keine Internetverbindung');
      throw new SaveConflict([{ id: copy.id, title: copy.title, noteTitle: title }]);
    },
  });
  return { api, notes, lost, copies: () => [...notes.values()].filter((n) => n.id.startsWith('kopie-')) };
}

describe('text saved at the start as a note of its own, on the program', () => {
  const TYPED = Date.UTC(2026, 11, 14, 18, 3);
  let prior: string | undefined;
  let clock: number;
  beforeEach(() => {
    localStorage.clear();
    prior = process.env.TZ;
    process.env.TZ = 'UTC';
    clock = TYPED + 60_000;
  });
  afterEach(() => {
    if (prior === undefined) delete process.env.TZ;
    else process.env.TZ = prior;
  });

  // The copy a page left: of a note moved on since (its base is not what the
  // note holds), or of a note gone.
  const LEFT = {
    moved: { page: 'alt', noteId: 'n', content: '<p>neu</p>', base: { content: '<p>alt</p>' }, typedAt: TYPED },
    gone: { page: 'alt', noteId: 'weg', title: 'Weg', content: '<p>x</p>', base: { title: 'Weg', content: '' }, typedAt: TYPED },
    // Only the text was typed: the note's title is the stored one.
    goneText: { page: 'alt', noteId: 'weg', content: '<p>ناپدید</p>', base: { title: 'גשר 橋', content: '' }, typedAt: TYPED },
  } satisfies Record<string, UnsentCopy>; // prettier-ignore
  const starts = (api: ReturnType<typeof programStore>['api'], announced: SyncConflict[][], page: string) =>
    new UnsentCopies({ storage: () => localStorage, locks: () => null, save: (c) => saveCopy(api, c), recovered: (made) => announced.push(made), now: () => clock }, page); // prettier-ignore
  const leave = (copy: UnsentCopy) => localStorage.setItem(`${UNSENT_PREFIX}${copy.page}.${copy.noteId}`, JSON.stringify(copy));

  it.each([
    { left: 'moved' as const, lose: 'nothing', title: 'T (Konflikt vom 14.12.2026, 18:03)', noteTitle: 'T' },
    { left: 'moved' as const, lose: 'the answer', title: 'T (Konflikt vom 14.12.2026, 18:03)', noteTitle: 'T' },
    { left: 'moved' as const, lose: 'the answer and the look that follows', title: 'T (Konflikt vom 14.12.2026, 18:03)', noteTitle: 'T' },
    { left: 'gone' as const, lose: 'nothing', title: 'Weg (Konflikt vom 14.12.2026, 18:04)', noteTitle: 'Weg' },
    { left: 'gone' as const, lose: 'the answer', title: 'Weg (Konflikt vom 14.12.2026, 18:04)', noteTitle: 'Weg' },
    { left: 'gone' as const, lose: 'the answer and the look that follows', title: 'Weg (Konflikt vom 14.12.2026, 18:04)', noteTitle: 'Weg' },
    { left: 'goneText' as const, lose: 'nothing', title: 'גשר 橋 (Konflikt vom 14.12.2026, 18:04)', noteTitle: 'גשר 橋' },
    { left: 'goneText' as const, lose: 'the answer', title: 'גשר 橋 (Konflikt vom 14.12.2026, 18:04)', noteTitle: 'גשר 橋' },
    { left: 'goneText' as const, lose: 'the answer and the look that follows', title: 'גשר 橋 (Konflikt vom 14.12.2026, 18:04)', noteTitle: 'גשר 橋' },
  ])('a copy of a note $left, losing $lose: one note, named', async ({ left, lose, title, noteTitle }) => {
    const store = programStore(() => clock);
    store.notes.set('n', fakeNote('n', { title: 'T', content: '<p>jetzt</p>', notebookId: 'nb' }));
    leave(LEFT[left]);
    const announced: SyncConflict[][] = [];
    const losing = lose !== 'nothing';
    store.lost.create = store.lost.update = losing;
    if (lose === 'the answer and the look that follows') {
      // The connection goes with the answer: the look for the note fails too.
      const create = store.api.createNote.getMockImplementation()!;
      const update = store.api.updateNote.getMockImplementation()!;
      store.api.createNote.mockImplementation(async (n) => create(n).finally(() => (store.lost.list = true)));
      store.api.updateNote.mockImplementation(async (...a) => update(...a).finally(() => (store.lost.list = true)));
    }
    await starts(store.api, announced, 'eins').recover();
    if (lose === 'the answer and the look that follows') {
      // Not known to be saved: the copy waits for the next start.
      expect(announced).toEqual([]);
      expect(copiesIn()).toHaveLength(1);
      Object.assign(store.lost, { create: false, update: false, list: false });
      store.api.createNote.mockImplementation(async (n) => {
        const note = fakeNote('zweite', { title: n.title, content: n.content });
        store.notes.set(note.id, note);
        return note;
      });
      clock += 60_000;
      await starts(store.api, announced, 'zwei').recover();
    }
    const made = store.copies();
    expect(made.map((n) => [n.title, n.content])).toEqual([[title, LEFT[left].content]]);
    expect(announced).toEqual([[{ id: made[0].id, title, noteTitle }]]);
    expect(copiesIn()).toEqual([]);
    expect(store.notes.has('zweite')).toBe(false);
  });

  it('a save refused as moved on names the copy the program kept', async () => {
    const COPY = { id: 'k', title: 'T (Konflikt vom 14.12.2026, 18:04)', noteTitle: 'T' };
    const api = fakeApi({
      getNote: async () => fakeNote('n', { title: 'T', content: '<p>alt</p>' }),
      updateNote: () => Promise.reject(new SaveConflict([COPY])),
    });
    expect(await saveCopy(api, LEFT.moved)).toEqual([COPY]);
  });

  it('a save of a note found gone whose answer was lost: the note the store kept is named, nothing waits', async () => {
    const store = programStore(() => clock);
    const page = new UnsentCopies({ storage: () => localStorage, locks: () => null, save: async () => undefined, recovered: () => undefined, now: () => clock }, 'jetzt'); // prettier-ignore
    page.keep('weg', { title: 'Weg', content: '<p>x</p>' }, { title: 'Weg', content: '' });
    // The save went out and the store kept it as a note; its answer was lost.
    store.lost.update = true;
    await expect(store.api.updateNote('weg', { title: 'Weg', content: '<p>x</p>' }, {})).rejects.toThrow();
    page.strand('weg', { title: 'Weg', content: '<p>x</p>' });
    const [made] = store.copies();
    expect(await page.settleStranded('weg', (c) => keptCopyOf(store.api, c))).toEqual([
      { id: made.id, title: made.title, noteTitle: 'Weg' },
    ]);
    expect(copiesIn()).toEqual([]);
    // Nothing is left for the next start.
    const announced: SyncConflict[][] = [];
    await starts(store.api, announced, 'zwei').recover();
    expect(announced).toEqual([]);
    expect(store.copies()).toHaveLength(1);
  });

  it('a save of a note found gone that the store did not keep: the copy waits for the next start', async () => {
    const store = programStore(() => clock);
    const page = new UnsentCopies({ storage: () => localStorage, locks: () => null, save: async () => undefined, recovered: () => undefined, now: () => clock }, 'jetzt'); // prettier-ignore
    page.strand('weg', { title: 'Weg', content: '<p>x</p>' });
    expect(await page.settleStranded('weg', (c) => keptCopyOf(store.api, c))).toEqual([]);
    expect(copiesIn()).toMatchObject([{ noteId: 'weg', content: '<p>x</p>' }]);
  });
});
