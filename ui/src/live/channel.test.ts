// The live channel against a fake socket and a fake adapter whose address
// answers the tests hold back or fail: back-off, messages, presence echo,
// and the channel's life across logout and account switch.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { setApiForTests } from '../api/select';
import type { AccountStatus } from '../api/types';
import { resetSyncForTests, runSync, setLiveChannelCloser, setLiveChannelOpener } from '../frame/sync';
import { initialState, useAppStore } from '../state/store';
import { deferred, fakeApi, type FakeOverrides } from '../testing/fakeApi';
import {
  announcePresence,
  backoffDelay,
  closeLiveChannel,
  ensureLiveChannel,
  liveStateForTests,
  openLiveChannelFor,
  presenceMessage,
  resetLiveChannelForTests,
  startLiveChannel,
} from './channel';

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    this.readyState = 3;
    // The close event comes later, as in a browser.
    setTimeout(() => this.onclose?.(), 0);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  message(data: unknown) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
  // The server refuses or drops the connection.
  drop() {
    this.closed = true;
    this.readyState = 3;
    this.onclose?.();
  }
}

interface UrlAnswer {
  url?: string | null;
  fail?: string;
  gate?: Promise<void>;
}

let answers: UrlAnswer[];
let defaultUrl: string | null;
let asked: number;
let handlers: { onChanged: Mock<() => void>; onSpaces: Mock<() => void> };

function channelApi(extra: FakeOverrides = {}) {
  return fakeApi({
    liveUrl: async () => {
      asked++;
      const a = answers.shift() ?? { url: defaultUrl };
      if (a.gate) await a.gate;
      if (a.fail) throw a.fail;
      return a.url ?? null;
    },
    ...extra,
  });
}

const sockets = () => FakeSocket.all;
const last = () => FakeSocket.all[FakeSocket.all.length - 1];
const openSockets = () => FakeSocket.all.filter((s) => !s.closed);
const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2026, 5, 1, 10, 0) });
  vi.stubGlobal('WebSocket', FakeSocket);
  FakeSocket.all = [];
  answers = [];
  defaultUrl = 'ws://server/api/live?token=abc';
  asked = 0;
  handlers = { onChanged: vi.fn<() => void>(), onSpaces: vi.fn<() => void>() };
  useAppStore.setState(initialState());
  resetLiveChannelForTests();
  resetSyncForTests();
  setApiForTests(channelApi());
});
afterEach(() => {
  resetLiveChannelForTests();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  setApiForTests(null);
});

describe('connecting', () => {
  it('waits 60 s between attempts while there is no address, failed or empty', async () => {
    answers = [{ url: null }, { fail: 'Noch nicht verfügbar' }, { url: '' }];
    startLiveChannel(handlers);
    await tick();
    expect(asked).toBe(1);
    await tick(59_999);
    expect(asked).toBe(1);
    await tick(1);
    expect(asked).toBe(2);
    await tick(60_000);
    expect(asked).toBe(3);
    expect(sockets()).toHaveLength(0);
    // The missing address leaves the back-off untouched.
    expect(liveStateForTests().n).toBe(0);
  });

  it('backs off 2, 4, 8, 16, 32, 60, 60 s while every connection is refused', async () => {
    startLiveChannel(handlers);
    await tick();
    const delays: number[] = [];
    let at = Date.now();
    for (let i = 0; i < 7; i++) {
      last().drop();
      const before = sockets().length;
      while (sockets().length === before) await tick(1000);
      delays.push(Math.round((Date.now() - at) / 1000));
      at = Date.now();
    }
    expect(delays).toEqual([2, 4, 8, 16, 32, 60, 60]);
    expect([0, 1, 2, 4, 5, 6].map(backoffDelay)).toEqual([2000, 4000, 8000, 32000, 60000, 60000]);
  });

  it('only a connection that stayed open 30 s resets the back-off', async () => {
    startLiveChannel(handlers);
    await tick();
    // [how long each connection stays open in s, the wait before the next attempt in s]
    const cases: [number, number][] = [
      [0, 2],
      [0, 4],
      [0, 8],
      [29, 16],
      [0, 32],
      [0, 60],
      [0, 60],
      [30, 2],
      [0, 4],
      [45, 2],
    ];
    const got: [number, number][] = [];
    for (const [open] of cases) {
      const s = last();
      s.open();
      await tick(open * 1000);
      s.drop();
      const at = Date.now();
      const before = sockets().length;
      while (sockets().length === before) await tick(1000);
      got.push([open, Math.round((Date.now() - at) / 1000)]);
    }
    expect(got).toEqual(cases);
  });

  it('an address that cannot be opened ends the attempt until the next ensure', async () => {
    vi.stubGlobal(
      'WebSocket',
      class {
        constructor() {
          throw new SyntaxError('bad url');
        }
      },
    );
    startLiveChannel(handlers);
    await tick(600_000);
    expect(asked).toBe(1);
    vi.stubGlobal('WebSocket', FakeSocket);
    ensureLiveChannel(handlers);
    await tick();
    expect(asked).toBe(2);
    expect(sockets()).toHaveLength(1);
  });

  it('an ensure while the address is still coming opens no second socket', async () => {
    const gate = deferred();
    answers = [{ url: 'ws://one', gate: gate.promise }];
    startLiveChannel(handlers);
    await tick();
    ensureLiveChannel(handlers);
    ensureLiveChannel(handlers);
    await tick();
    gate.resolve();
    await tick();
    expect(asked).toBe(1);
    expect(sockets().map((s) => s.url)).toEqual(['ws://one']);
  });

  it('an ensure turns a waiting back-off into an attempt at once and keeps an open socket', async () => {
    startLiveChannel(handlers);
    await tick();
    last().drop();
    await tick(100);
    ensureLiveChannel(handlers);
    await tick();
    expect(sockets()).toHaveLength(2);
    last().open();
    const newer = { onChanged: vi.fn<() => void>(), onSpaces: vi.fn<() => void>() };
    ensureLiveChannel(newer);
    await tick();
    expect(sockets()).toHaveLength(2);
    last().message({ type: 'changed' });
    expect(newer.onChanged).toHaveBeenCalledOnce();
    expect(handlers.onChanged).not.toHaveBeenCalled();
  });
});

describe('messages', () => {
  it('hello and changed sync, spaces reloads; everything else is ignored', async () => {
    startLiveChannel(handlers);
    await tick();
    const s = last();
    s.open();
    for (const m of [
      { type: 'hello' },
      { type: 'changed' },
      { type: 'spaces' },
      { type: 'other' },
      'kein json',
      '[1,2]',
      'null',
      { type: 'presence', noteId: '', email: 'x@y', state: 'editing' },
      { type: 'presence', noteId: 'n1', state: 'editing' },
    ]) {
      s.message(m);
    }
    expect(handlers.onChanged).toHaveBeenCalledTimes(2);
    expect(handlers.onSpaces).toHaveBeenCalledTimes(1);
    expect(useAppStore.getState().presence).toEqual({});
  });

  it('presence fills the list; idle removes the entry and drops entries 60 s old', async () => {
    startLiveChannel(handlers);
    await tick();
    const s = last();
    s.open();
    s.message({ type: 'presence', noteId: 'n1', email: 'alt@x', state: 'editing' });
    await tick(60_000);
    s.message({ type: 'presence', noteId: 'n1', email: 'bea@x', state: 'editing' });
    s.message({ type: 'presence', noteId: 'n1', email: 'cem@x', state: 'editing' });
    expect(useAppStore.getState().presence.n1.map((e) => e.email)).toEqual(['bea@x', 'cem@x']);
    s.message({ type: 'presence', noteId: 'n1', email: 'bea@x', state: 'idle' });
    expect(useAppStore.getState().presence.n1.map((e) => e.email)).toEqual(['cem@x']);
  });

  it('answers another user editing the own note with one echo per 5 s', async () => {
    startLiveChannel(handlers);
    await tick();
    const s = last();
    s.open();
    announcePresence('n1', true);
    expect(s.sent).toEqual(['{"type":"presence","noteId":"n1","state":"editing"}']);
    s.sent = [];
    s.message({ type: 'presence', noteId: 'n1', email: 'bea@x', state: 'editing' });
    await tick(3000);
    s.message({ type: 'presence', noteId: 'n1', email: 'bea@x', state: 'editing' });
    s.message({ type: 'presence', noteId: 'other', email: 'bea@x', state: 'editing' });
    expect(s.sent).toEqual([presenceMessage('n1', true)]);
    await tick(2001);
    s.message({ type: 'presence', noteId: 'n1', email: 'bea@x', state: 'editing' });
    expect(s.sent).toHaveLength(2);
  });

  it('presence is not queued while closed, but the own note is announced on opening', async () => {
    startLiveChannel(handlers);
    await tick();
    const s = last();
    announcePresence('n1', true);
    announcePresence('n2', true);
    announcePresence('n2', false);
    announcePresence('n3', true);
    expect(s.sent).toEqual([]);
    s.open();
    expect(s.sent).toEqual([presenceMessage('n3', true)]);
    announcePresence('n3', false);
    expect(s.sent[1]).toBe('{"type":"presence","noteId":"n3","state":"idle"}');
    expect(liveStateForTests().ownNote).toBeNull();
  });

  it('a socket that is no longer the channel\'s changes nothing when it speaks or closes', async () => {
    openLiveChannelFor('s\na@x', handlers);
    await tick();
    const old = last();
    old.open();
    openLiveChannelFor('s\nb@x', handlers);
    await tick();
    expect(old.closed).toBe(true);
    old.message({ type: 'changed' });
    await tick(10);
    expect(handlers.onChanged).not.toHaveBeenCalled();
    expect(sockets()).toHaveLength(2);
    expect(openSockets()).toEqual([last()]);
  });
});

describe('account changes', () => {
  function status(s: Partial<AccountStatus>): AccountStatus {
    return { loggedIn: true, email: 'a@x', server: 'https://s', lastSyncAt: null, pending: 0, ...s };
  }

  it('stops on logout and starts afresh after login and after an account switch', async () => {
    let current = status({});
    setApiForTests(
      channelApi({
        accountStatus: async () => current,
        syncNow: async () => undefined,
        listSpaces: async () => [],
      }),
    );
    setLiveChannelOpener((h, account) => openLiveChannelFor(account, h));
    setLiveChannelCloser(closeLiveChannel);

    await runSync();
    await tick();
    const first = last();
    first.open();
    // A second sync of the same account keeps the socket.
    await runSync();
    await tick();
    expect(sockets()).toEqual([first]);

    current = status({ loggedIn: false, email: null });
    await runSync();
    await tick(600_000);
    expect(first.closed).toBe(true);
    expect(sockets()).toHaveLength(1);
    expect(liveStateForTests()).toMatchObject({ socket: null, stopped: true, pending: false });

    current = status({});
    await runSync();
    await tick();
    const second = last();
    expect(second).not.toBe(first);
    second.open();

    current = status({ email: 'b@x' });
    await runSync();
    await tick();
    expect(second.closed).toBe(true);
    expect(openSockets()).toEqual([last()]);
    expect(sockets()).toHaveLength(3);
  });

  it('a spaces message reloads the spaces, then syncs', async () => {
    const order: string[] = [];
    setApiForTests(
      channelApi({
        accountStatus: async () => status({}),
        syncNow: async () => void order.push('sync'),
        listSpaces: async () => {
          order.push('spaces');
          return [];
        },
      }),
    );
    setLiveChannelOpener((h, account) => openLiveChannelFor(account, h));
    await runSync();
    await tick();
    order.length = 0;
    last().open();
    last().message({ type: 'spaces' });
    await tick();
    expect(order.slice(0, 2)).toEqual(['spaces', 'sync']);
  });
});
