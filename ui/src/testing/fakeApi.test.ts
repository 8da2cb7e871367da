import { describe, expect, it, vi } from 'vitest';
import type { StoreProgress } from '../api/types';
import { callLine, deferred, fakeApi, fakeNote, holdAnswers } from './fakeApi';

describe('fakeApi', () => {
  it('answers every command plainly and records the calls', async () => {
    const api = fakeApi();
    const answers: [string, Promise<unknown>, unknown][] = [
      ['listNotes', api.listNotes({}), []],
      ['getNote', api.getNote('x'), null],
      ['countNotes', api.countNotes({}), 0],
      ['updateNote', api.updateNote('n1', { title: 'T', content: null }), fakeNote('n1', { title: 'T' })],
      ['attachmentUrl', api.attachmentUrl('a1'), '/att/a1'],
      ['audioUrl', api.audioUrl('a1'), 'blob:a1'],
      ['accountStatus', api.accountStatus().then((s) => s.loggedIn), false],
      ['importInteractive', api.importInteractive(null), null],
    ];
    for (const [name, answer, want] of answers) expect([name, await answer]).toEqual([name, want]);
    const made = await api.createNote({ title: 'Neu', notebookId: 'nb2' });
    expect(made).toMatchObject({ title: 'Neu', notebookId: 'nb2', content: '' });
    expect((await api.createNote({})).id).not.toBe(made.id);
    expect(api.listNotes).toHaveBeenCalledWith({});
    expect(api.kind).toBe('desktop');
  });

  it('takes overrides as they are, leaves out optional members unless given, and drops members given as undefined', async () => {
    const clip = vi.fn(async () => fakeNote('c'));
    const api = fakeApi({ kind: 'web', getNote: async (id) => fakeNote(id), clipUrl: clip, onStoreProgress: undefined });
    expect(await api.getNote('g')).toEqual(fakeNote('g'));
    expect(api.getNote).toHaveBeenCalledWith('g');
    expect(api.clipUrl).toBe(clip);
    expect(api.kind).toBe('web');
    expect('onStoreProgress' in api).toBe(false);
    expect(['mailSettings', 'saveMailSettings', 'checkMailNow', 'releaseUrl'].filter((m) => m in fakeApi())).toEqual([]);
  });

  it('fires events to the listeners subscribed now', () => {
    const api = fakeApi();
    const seen: StoreProgress[] = [];
    const changes = vi.fn();
    const off = api.onStoreProgress!((p) => seen.push(p));
    api.onChange(changes);
    expect([api.listening('storeProgress'), api.listening('change'), api.listening('reminder')]).toEqual([1, 1, 0]);
    api.emit('storeProgress', { done: 1, total: 2, ready: false });
    api.emit('change');
    off();
    api.emit('storeProgress', { done: 2, total: 2, ready: true });
    expect(seen).toEqual([{ done: 1, total: 2, ready: false }]);
    expect(changes).toHaveBeenCalledOnce();
    expect(api.listening('storeProgress')).toBe(0);
  });

  it('writes a line per logged call; a refused line fails the call and is not written', async () => {
    const lines: string[] = [];
    const api = fakeApi(
      { emptyTrash: async () => 3 },
      {
        into: lines,
        commands: ['trashNote', 'emptyTrash', 'exportInteractive'],
        refuse: (line) => {
          if (line.startsWith('trashNote b')) throw 'Nicht gefunden';
        },
      },
    );
    await api.trashNote('a');
    await expect(api.trashNote('b')).rejects.toBe('Nicht gefunden');
    expect(await api.emptyTrash()).toBe(3);
    await api.exportInteractive(['a'], 'html');
    await api.listNotes({ limit: 1 });
    expect(lines).toEqual(['trashNote a', 'emptyTrash', 'exportInteractive ["a"] html']);
    expect(callLine('x', ['s', null, { a: 1 }])).toBe('x s null {"a":1}');
  });

  it('holds answers until the test releases or fails them, in any order', async () => {
    const api = fakeApi();
    const held = holdAnswers(api, 'countNotes');
    const first = api.countNotes({ search: 'a' });
    const second = api.countNotes({ search: 'b' });
    expect(held.map((h) => h.args[0])).toEqual([{ search: 'a' }, { search: 'b' }]);
    held[1].release(7);
    held[0].fail('weg');
    expect(await second).toBe(7);
    await expect(first).rejects.toBe('weg');
    const gate = deferred<number>();
    gate.resolve(4);
    expect(await gate.promise).toBe(4);
  });
});
