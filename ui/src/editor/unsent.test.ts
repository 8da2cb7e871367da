import 'fake-indexeddb/auto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createWebApi, type WebApi } from '../api/companion/web';
import { fakeApi, fakeNote } from '../testing/fakeApi';
import { saveCopy, UNSENT_PREFIX, UnsentCopies, type UnsentCopy } from './unsent';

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
  const copies = (page: string) =>
    new UnsentCopies(
      {
        storage: () => localStorage,
        locks: () => locks as unknown as LockManager,
        save: async (copy) => void saved.push(copy),
        recovered: () => void (recovered += 1),
      },
      page,
    );

  beforeEach(() => {
    localStorage.clear();
    locks = new Locks();
    saved = [];
    recovered = 0;
  });

  it('keeps a copy while a change waits or is sent, and drops it once nothing is left', () => {
    const a = copies('A');
    a.keep('n1', { content: '<p>eins</p>' }, { content: '<p>alt</p>' });
    a.keep('n1', { title: 'Titel' }, { title: '', content: '<p>alt</p>' });
    expect(copiesIn()).toEqual([
      { page: 'A', noteId: 'n1', title: 'Titel', content: '<p>eins</p>', base: { title: '', content: '<p>alt</p>' } },
    ]);
    // The content was stored; the title still waits: the copy goes on from the stored content.
    a.settle('n1', true, { title: 'Titel 2' }, { title: '', content: '<p>eins</p>' });
    expect(copiesIn()).toEqual([
      { page: 'A', noteId: 'n1', title: 'Titel 2', content: '<p>eins</p>', base: { title: '', content: '<p>eins</p>' } },
    ]);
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

  it('companion, a note that is gone: nothing happens', async () => {
    const { api } = await companionNote('');
    await expect(saveCopy(api, { page: 'A', noteId: 'weg', content: '<p>x</p>' })).resolves.toBeUndefined();
  });

  it('program: a copy of a note that moved on is left out, one that did not is saved', async () => {
    const api = fakeApi({ getNote: async (id) => fakeNote(id, { title: 'T', content: '<p>jetzt</p>' }) });
    await saveCopy(api, { page: 'A', noteId: 'n', content: '<p>neu</p>', base: { content: '<p>alt</p>' } });
    expect(api.updateNote).not.toHaveBeenCalled();
    await saveCopy(api, { page: 'A', noteId: 'n', title: 'T2', content: '<p>neu</p>', base: { title: 'T', content: '<p>jetzt</p>' } });
    expect(api.updateNote.mock.calls).toEqual([['n', { title: 'T2', content: '<p>neu</p>' }, { title: 'T', content: '<p>jetzt</p>' }]]);
  });
});
