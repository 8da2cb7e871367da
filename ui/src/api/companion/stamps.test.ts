// No change is stamped past the last millisecond a stamp may carry: not from
// a clock running past it, nor after a record pulled with that stamp.
import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it } from 'vitest';
import { LAST_STAMP, nextStamp } from './stamps';
import { createWebApi, type WebApi } from './web';

const opened: WebApi[] = [];
afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

let counter = 0;
async function makeApi(now: () => number) {
  const api = await createWebApi(`stamps${++counter}`, {
    timers: false,
    now,
    fetch: (async () => new Response('{}', { status: 599 })) as typeof fetch,
    location: { protocol: 'http:', hostname: '127.0.0.1', origin: 'http://127.0.0.1:9' },
  });
  opened.push(api);
  await api.ready;
  return api;
}

describe('stamps', () => {
  it.each([
    [5, 1000, 1000],
    [1000, 1000, 1001],
    [LAST_STAMP - 1, 1000, LAST_STAMP],
    [LAST_STAMP, 1000, LAST_STAMP],
    [0, LAST_STAMP + 5, LAST_STAMP],
  ])('after %d at %d: %d', (old, now, next) => {
    expect(nextStamp(old, now)).toBe(next);
  });

  it('a change to a note stamped at the last millisecond keeps that stamp', async () => {
    const api = await makeApi(() => 1_700_000_000_000);
    const note = await api.createNote({ title: 'Alt' });
    await api.db.put('notes', { ...(await api.db.get('notes', note.id))!, updatedAt: LAST_STAMP, dirty: 0 });
    await api.updateNote(note.id, { title: 'Neu' });
    expect(await api.db.get('notes', note.id)).toMatchObject({ title: 'Neu', updatedAt: LAST_STAMP, dirty: 1 });
  });

  it('a clock past the last millisecond stamps the last millisecond', async () => {
    const api = await makeApi(() => LAST_STAMP + 60_000);
    const note = await api.createNote({ title: 'Zukunft' });
    expect(await api.db.get('notes', note.id)).toMatchObject({ createdAt: LAST_STAMP, updatedAt: LAST_STAMP });
  });
});
