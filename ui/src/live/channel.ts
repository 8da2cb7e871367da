// The live channel: one WebSocket to the sync server while an account is
// signed in. Change messages start the page's sync; presence messages fill
// the presence list; the page announces the note its user is editing.
import { getApi } from '../api/select';
import type { LiveHandlers } from '../frame/sync';
import { useAppStore } from '../state/store';

export type { LiveHandlers };

export const NO_ADDRESS_RETRY_MS = 60_000;
export const BACKOFF_BASE_MS = 2_000;
export const BACKOFF_MAX_MS = 60_000;
// A connection that stayed open this long resets the back-off; a server
// that accepts and closes at once is tried less and less often.
export const STABLE_OPEN_MS = 30_000;
export const ECHO_GAP_MS = 5_000;
export const PRESENCE_REPEAT_MS = 25_000;

const OPEN = 1;

interface Channel {
  socket: WebSocket | null;
  stopped: boolean;
  n: number;
  timer: ReturnType<typeof setTimeout> | null;
  handlers: LiveHandlers | null;
  ownNote: string | null;
  lastEcho: number;
  // Raised by every attempt and every stop; an attempt whose number is no
  // longer current drops its address.
  attempt: number;
  // True while an attempt waits for its address.
  asking: boolean;
  // The account the channel was started for.
  account: string | null;
}

function fresh(): Channel {
  return {
    socket: null,
    stopped: true,
    n: 0,
    timer: null,
    handlers: null,
    ownNote: null,
    lastEcho: 0,
    attempt: 0,
    asking: false,
    account: null,
  };
}

let ch: Channel = fresh();

export function backoffDelay(n: number): number {
  return Math.min(BACKOFF_MAX_MS, BACKOFF_BASE_MS * 2 ** n);
}

export function presenceMessage(noteId: string, editing: boolean): string {
  return JSON.stringify({ type: 'presence', noteId, state: editing ? 'editing' : 'idle' });
}

function send(noteId: string, editing: boolean): void {
  const s = ch.socket;
  if (!s || s.readyState !== OPEN) return;
  try {
    s.send(presenceMessage(noteId, editing));
  } catch {
    // A socket that fails to send closes by itself.
  }
}

function cancelTimer(): void {
  if (ch.timer !== null) clearTimeout(ch.timer);
  ch.timer = null;
}

export function scheduleLiveConnect(delay: number): void {
  cancelTimer();
  if (ch.stopped) return;
  ch.timer = setTimeout(() => {
    ch.timer = null;
    void liveConnect();
  }, delay);
}

function handleMessage(data: unknown): void {
  if (typeof data !== 'string') return;
  let msg: unknown;
  try {
    msg = JSON.parse(data);
  } catch {
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  const m = msg as Record<string, unknown>;
  switch (m.type) {
    case 'hello':
    case 'changed':
      ch.handlers?.onChanged();
      return;
    case 'spaces':
      ch.handlers?.onSpaces();
      return;
    case 'presence': {
      const { noteId, email, state } = m;
      if (typeof noteId !== 'string' || noteId === '' || typeof email !== 'string' || email === '') return;
      const editing = state === 'editing';
      useAppStore.getState().setPresence(noteId, email, editing);
      const now = Date.now();
      if (editing && noteId === ch.ownNote && now - ch.lastEcho > ECHO_GAP_MS) {
        ch.lastEcho = now;
        send(noteId, true);
      }
      return;
    }
    default:
  }
}

// One connection attempt.
export async function liveConnect(): Promise<void> {
  if (ch.stopped || ch.socket || ch.asking) return;
  const attempt = ++ch.attempt;
  const channel = ch;
  ch.asking = true;
  let url: string | null = null;
  try {
    url = await getApi().liveUrl();
  } catch {
    url = null;
  }
  if (channel !== ch || attempt !== ch.attempt) return;
  ch.asking = false;
  if (ch.stopped) return;
  if (!url) {
    scheduleLiveConnect(NO_ADDRESS_RETRY_MS);
    return;
  }
  let ws: WebSocket;
  try {
    ws = new WebSocket(url);
  } catch {
    return;
  }
  ch.socket = ws;
  let openedAt: number | null = null;
  ws.onopen = () => {
    if (channel !== ch || ch.socket !== ws) return;
    openedAt = Date.now();
    if (ch.ownNote) send(ch.ownNote, true);
  };
  ws.onmessage = (e: MessageEvent) => {
    if (channel !== ch || ch.socket !== ws) return;
    handleMessage(e.data);
  };
  ws.onerror = () => {
    try {
      ws.close();
    } catch {
      // Closing anyway.
    }
  };
  ws.onclose = () => {
    // Only the channel's own socket leads to a new attempt.
    if (channel !== ch || ch.socket !== ws) return;
    ch.socket = null;
    if (openedAt !== null && Date.now() - openedAt >= STABLE_OPEN_MS) ch.n = 0;
    scheduleLiveConnect(backoffDelay(ch.n));
    ch.n += 1;
  };
}

export function stopLiveChannel(): void {
  ch.stopped = true;
  cancelTimer();
  ch.attempt += 1;
  ch.asking = false;
  const s = ch.socket;
  ch.socket = null;
  if (s) {
    try {
      s.close();
    } catch {
      // Gone already.
    }
  }
}

export function startLiveChannel(handlers: LiveHandlers): void {
  ch.handlers = handlers;
  stopLiveChannel();
  ch.stopped = false;
  ch.n = 0;
  void liveConnect();
}

export function ensureLiveChannel(handlers: LiveHandlers): void {
  ch.handlers = handlers;
  if (ch.stopped) {
    startLiveChannel(handlers);
    return;
  }
  if (!ch.socket && !ch.asking) {
    cancelTimer();
    void liveConnect();
  }
}

// After a sync of the given account: a channel of another account (or a
// stopped one) is started afresh, never reused.
export function openLiveChannelFor(account: string, handlers: LiveHandlers): void {
  if (ch.account !== account || ch.stopped) {
    ch.account = account;
    startLiveChannel(handlers);
  } else {
    ensureLiveChannel(handlers);
  }
}

// Signed out: the socket closes and nothing reconnects until the next start.
export function closeLiveChannel(): void {
  stopLiveChannel();
  ch.account = null;
}

export function announcePresence(noteId: string, editing: boolean): void {
  if (editing) ch.ownNote = noteId;
  else if (ch.ownNote === noteId) ch.ownNote = null;
  send(noteId, editing);
}

export function liveStateForTests() {
  return { socket: ch.socket, stopped: ch.stopped, n: ch.n, ownNote: ch.ownNote, account: ch.account, pending: ch.timer !== null };
}

export function resetLiveChannelForTests(): void {
  stopLiveChannel();
  ch = fresh();
}
