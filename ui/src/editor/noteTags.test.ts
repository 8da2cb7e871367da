import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it } from 'vitest';
import { noteForm, notebookForm, SYNCED_STORES } from '../api/companion/db';
import { createWebApi, type WebApi } from '../api/companion/web';
import type { AppApi } from '../api/types';
import { tagEdit } from './noteFields';
import { saveTagEdit } from './useNoteTags';

const SERVER = 'http://127.0.0.1:9';
const T0 = 1_700_000_000_000;
const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };

// A pull that lands between the tag editor's read of the note and its write:
// the tags another device added are kept beside the one added here, and a
// tag taken off here stays off.
describe('a tag edit with a pull between its read and its write', () => {
  const opened: WebApi[] = [];
  afterEach(() => {
    for (const api of opened.splice(0)) api.close();
  });

  it.each([
    { what: 'a tag added here', shown: ['t-0', 'weg'], wanted: ['t-0', 'weg', 'neu'], here: ['t-0', 'weg', 'neu'] },
    { what: 'a tag taken off here', shown: ['t-0', 'weg'], wanted: ['t-0'], here: ['t-0'] },
  ])('$what: the pulled tags stay', async ({ shown, wanted, here }) => {
    const pulledTags = Array.from({ length: 60 }, (_, i) => `fern-${i}`);
    const pulled = {
      ...noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Einkauf', content: '<p>Milch</p>', text: 'Milch' }),
      tagIds: ['t-0', 'weg', ...pulledTags], createdAt: T0, updatedAt: T0 + 5_000, rev: 8,
    }; // prettier-ignore
    let requests = 0;
    const api = await createWebApi(`note-tags-${Math.random()}`, {
      timers: false,
      now: () => T0 + 10_000,
      fetch: (async (input: RequestInfo | URL) => {
        requests += 1;
        if (!String(input).endsWith('/api/sync')) return new Response('{"error":"unerwartet"}', { status: 599 });
        const reply = { rev: 8, changes: { ...EMPTY, notes: [pulled] }, accepted: {}, missingBlobs: [], more: false };
        return new Response(JSON.stringify(reply), { status: 200 });
      }) as typeof fetch,
      location: { protocol: 'http:', hostname: '127.0.0.1', origin: SERVER },
    });
    opened.push(api);
    await api.ready;
    for (const store of SYNCED_STORES) if (store !== 'templates') await api.db.clear(store);
    await api.db.put('notebooks', {
      ...notebookForm({ id: 'nb-1', name: 'Eins', isDefault: true, createdAt: T0, updatedAt: T0 }), dirty: 0, baseRev: 2,
    }); // prettier-ignore
    await api.db.put('notes', {
      ...noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'Einkauf', content: '<p>Milch</p>', text: 'Milch' }),
      tagIds: ['t-0', 'weg'], createdAt: T0, updatedAt: T0, dirty: 0, baseRev: 7,
    }); // prettier-ignore
    for (const [key, value] of Object.entries({ syncToken: 'tok', syncServer: SERVER, syncEmail: 'a@b.de', syncRev: 7 })) {
      await api.db.put('meta', { key, value });
    }

    // The page's api: each read of the note is followed by the pull.
    const racing: AppApi = {
      ...api,
      getNote: async (id) => {
        const read = await api.getNote(id);
        await api.sync.syncNow();
        return read;
      },
    };
    expect((await api.getNote('n-1'))?.tagIds).toEqual(shown);
    const answer = await saveTagEdit(racing, 'n-1', tagEdit(shown, wanted));
    expect(requests).toBe(1);
    const want = [...here, ...pulledTags].sort();
    expect([...(answer?.tagIds ?? [])].sort()).toEqual(want);
    expect([...((await api.getNote('n-1'))?.tagIds ?? [])].sort()).toEqual(want);
  });
});
