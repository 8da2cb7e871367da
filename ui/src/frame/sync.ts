// The page's sync run and the hooks through which later parts (live
// channel, text recognition) join it.
import { create } from 'zustand';
import { RoundErrors } from '../api/roundErrors';
import { getApi } from '../api/select';
import { bumpVersion, useAppStore } from '../state/store';
import type { AccountStatus, AppApi, SyncConflict, SyncSummary, Unsubscribe } from '../api/types';
import { CONFLICT_SUFFIX, shownTitle } from '../note/texts';
import { countOf } from '../views/format';
import { showNote } from './notices';
import { failureText, replaceToast, showToast, type ToastPart } from './toasts';

export interface LiveHandlers {
  onChanged: () => void;
  onSpaces: () => void;
}

// Opens the live channel for an account (its server and e-mail).
type LiveOpener = (handlers: LiveHandlers, account: string) => void;
type LiveCloser = () => void;
type Recognizer = () => Promise<number>;

let liveOpener: LiveOpener | null = null;
let liveCloser: LiveCloser | null = null;
let recognizer: Recognizer | null = null;
// Set once a sync has succeeded in this page's life.
let syncedOnce = false;

export function setLiveChannelOpener(open: LiveOpener | null): void {
  liveOpener = open;
}

// Called whenever the page finds no account signed in.
export function setLiveChannelCloser(close: LiveCloser | null): void {
  liveCloser = close;
}

export function setRecognizer(run: Recognizer | null): void {
  recognizer = run;
}

export function resetSyncForTests(): void {
  syncedOnce = false;
  useSessionStore.setState({ ended: null });
  liveOpener = null;
  liveCloser = null;
  recognizer = null;
}

// What both adapters answer when the server no longer knows the login
// (401): the account is signed out.
export const SESSION_EXPIRED = 'Sitzung abgelaufen, bitte neu anmelden';

// Why the account is signed out when the user did not sign out: the text the
// settings and the sync button show until the next sign-in.
export const useSessionStore = create<{ ended: string | null }>(() => ({ ended: null }));

// Keeps what an answer of the account status says of a first pull, and of
// a session the server ended.
function noteStatus(status: AccountStatus): AccountStatus {
  useAppStore.getState().setFirstPullDue(status.loggedIn && status.firstPull === true);
  const ended = !status.loggedIn && status.sessionEnded === true ? SESSION_EXPIRED : null;
  if (useSessionStore.getState().ended !== ended) useSessionStore.setState({ ended });
  return status;
}

// The account status, as every part of the page reads it.
export async function readAccountStatus(): Promise<AccountStatus> {
  return noteStatus(await getApi().accountStatus());
}

// The user's sign-out.
export async function signOut(): Promise<void> {
  await getApi().logout();
  useSessionStore.setState({ ended: null });
}

// Asks the account status again for its first pull: at a round's end.
export async function refreshFirstPull(): Promise<void> {
  try {
    noteStatus(await getApi().accountStatus());
  } catch {
    // It stays as last known.
  }
}

export async function reloadSpaces(): Promise<void> {
  const { setSpaces } = useAppStore.getState();
  try {
    const status = noteStatus(await getApi().accountStatus());
    if (!status.loggedIn) {
      setSpaces([]);
      return;
    }
    setSpaces(await getApi().listSpaces());
  } catch {
    // The spaces stay as they were.
  }
}

// The desktop's answer while one of its rounds runs. The page waits for
// that round's end, asking again four times a second, and then runs its own.
const ROUND_RUNNING = 'Synchronisierung läuft noch';
const ROUND_RUNNING_RETRY_MS = 250;
const NOT_SIGNED_IN = 'Nicht angemeldet';
const NO_CONNECTION = 'Keine Internetverbindung';

async function syncNowWhenFree(): Promise<SyncSummary | void> {
  for (;;) {
    try {
      return await getApi().syncNow();
    } catch (err) {
      if (failureText(err) !== ROUND_RUNNING) throw err;
    }
    await new Promise((resolve) => setTimeout(resolve, ROUND_RUNNING_RETRY_MS));
  }
}

// Copies named one by one in a notice; more are counted.
const NAMED_COPIES = 3;

// What the page says after a round that kept texts changed on two devices
// as conflict copies, naming each note and its copy and whose text the copy
// holds, in pieces (the titles apart from the words around them); null when
// it made none.
function conflictParts(copies: SyncConflict[]): ToastPart[] | null {
  if (copies.length === 0) return null;
  const named = (t: string): ToastPart[] => [{ name: shownTitle(t), quoted: true }];
  if (copies.length === 1) {
    const [c] = copies;
    const where =
      c.side !== 'own'
        ? '. Die andere Fassung steht in '
        : c.noteDeleted
          ? '. Die Notiz wurde auf einem anderen Gerät gelöscht, deine Fassung steht in '
          : '. Die Notiz hat jetzt die Fassung des anderen Geräts, deine Fassung steht in ';
    return ['Konflikt beim Synchronisieren von ', ...named(c.noteTitle), where, ...copyNamed(c.title), '.'];
  }
  const parts: ToastPart[] = [`Konflikt beim Synchronisieren: ${copies.length} Konfliktkopien wurden angelegt.`];
  for (const c of copies.slice(0, NAMED_COPIES)) {
    const where = c.side === 'own' ? ': Deine Fassung steht in ' : ': Die andere Fassung steht in ';
    parts.push('\n', ...named(c.noteTitle), where, ...copyNamed(c.title), '.');
  }
  if (copies.length > NAMED_COPIES) parts.push(`\n… und ${copies.length - NAMED_COPIES} weitere.`);
  return parts;
}

// Shows the notice after every round that made conflict copies, the page's
// own and those of sharing, spaces and the background alike; its button
// opens the (first) copy.
export function announceConflicts(api: AppApi): Unsubscribe | undefined {
  return api.onSyncConflicts?.((copies) => showConflictCopies(copies));
}

// The notice of conflict copies, with the button that opens the (first) one.
export function showConflictCopies(copies: SyncConflict[]): void {
  const parts = conflictParts(copies);
  if (!parts) return;
  showToast(parts, 'info', {
    label: copies.length === 1 ? 'Kopie öffnen' : 'Erste Kopie öffnen',
    run: () => showNote(copies[0].id),
  });
}

// A conflict copy's title in its quotes, its time apart from the name: a
// long name is cut in a notice, the time stays in view; a name that shows
// nothing is "Ohne Titel".
function copyNamed(title: string): ToastPart[] {
  const time = CONFLICT_SUFFIX.exec(title);
  if (!time) return [{ name: shownTitle(title), quoted: true }];
  return [{ name: shownTitle(title.slice(0, time.index)), quoted: true, tail: time[0] }];
}

// Where the user's text of one note is: the newest copy holds the latest
// of it, earlier copies of the same typing are mentioned.
function ownTextLine(copies: SyncConflict[]): ToastPart[] {
  const parts: ToastPart[] = ['Dein Text steht in ', ...copyNamed(copies[copies.length - 1].title)];
  if (copies.length === 2) parts.push(', ein früherer Stand in ', ...copyNamed(copies[0].title));
  if (copies.length > 2) parts.push(`, frühere Stände in ${copies.length - 1} weiteren Kopien`);
  parts.push('.');
  return parts;
}

const OWN_TEXT_REASON = 'inzwischen an anderer Stelle geändert oder gelöscht.';

// The notice of conflict copies that keep the user's own text (saves the
// store refused because the note moved on or went, unsent text it kept so
// at the start), by note, oldest first.
function ownTextParts(copies: SyncConflict[]): ToastPart[] {
  const byNote = new Map<string, SyncConflict[]>();
  for (const c of copies) byNote.set(c.noteTitle, [...(byNote.get(c.noteTitle) ?? []), c]);
  const named = (t: string): ToastPart => ({ name: shownTitle(t), quoted: true });
  if (byNote.size === 1) {
    const [[note, own]] = byNote;
    return [named(note), ` wurde ${OWN_TEXT_REASON} `, ...ownTextLine(own)];
  }
  const parts: ToastPart[] = [`${countOf(byNote.size, 'Notiz', 'Notizen')} wurden ${OWN_TEXT_REASON}`];
  for (const [note, own] of [...byNote].slice(0, NAMED_COPIES)) parts.push('\n', named(note), ': ', ...ownTextLine(own));
  if (byNote.size > NAMED_COPIES) parts.push(`\n… und ${byNote.size - NAMED_COPIES} weitere.`);
  return parts;
}

// Shows that notice, or puts it in place of `shown` while that is still
// shown; its button opens the newest copy. Answers the notice's id.
export function showOwnTextCopies(copies: SyncConflict[], shown?: number): number | null {
  if (copies.length === 0) return null;
  const parts = ownTextParts(copies);
  const newest = copies[copies.length - 1];
  const oneNote = copies.every((c) => c.noteTitle === newest.noteTitle);
  const action = { label: oneNote ? 'Kopie öffnen' : 'Neueste Kopie öffnen', run: () => showNote(newest.id) };
  if (shown !== undefined && replaceToast(shown, parts, 'info', action)) return shown;
  return showToast(parts, 'info', action);
}

// Runs a round; answers null when it succeeded, else the text of its
// failure or of what it left undone.
export async function runSync(): Promise<string | null> {
  const api = getApi();
  const { setSync, setSpaces } = useAppStore.getState();
  let status;
  try {
    status = noteStatus(await api.accountStatus());
  } catch (err) {
    // Without an answer the state stays, but "Synchronisiert" is never
    // claimed before a sync has succeeded, nor a first pull unasked.
    if (!syncedOnce) setSync('offline');
    if (useAppStore.getState().firstPullDue === null) useAppStore.getState().setFirstPullDue(false);
    return failureText(err);
  }
  if (!status.loggedIn) {
    liveCloser?.();
    setSync('offline', useSessionStore.getState().ended);
    setSpaces([]);
    return NOT_SIGNED_IN;
  }
  // Without the server the spaces come from the adapter's last known list.
  if (typeof navigator !== 'undefined' && navigator.onLine === false) {
    setSync('offline', NO_CONNECTION);
    void reloadSpaces();
    return NO_CONNECTION;
  }
  setSync('syncing');
  // A round that finished but left something undone shows what, and is
  // otherwise a finished round. Its conflict copies are announced by the
  // adapter's event, as for every round.
  let undone: string | null = null;
  try {
    await syncNowWhenFree();
  } catch (err) {
    if (!(err instanceof RoundErrors)) {
      const text = failureText(err);
      setSync('error', text);
      void reloadSpaces();
      return text;
    }
    undone = err.message;
  }
  syncedOnce = true;
  if (undone) {
    setSync('error', undone);
  } else {
    setSync('idle');
  }
  bumpVersion();
  liveOpener?.(
    {
      onChanged: () => void runSync(),
      onSpaces: () => void reloadSpaces().then(() => runSync()),
    },
    `${status.server}\n${status.email ?? ''}`,
  );
  void reloadSpaces();
  return undone;
}

// The recognition timer's work; a count above zero means new text.
export async function runRecognition(): Promise<void> {
  if (!recognizer) return;
  try {
    if ((await recognizer()) > 0) bumpVersion();
  } catch (err) {
    console.error('Texterkennung', err);
  }
}

export async function checkPending(): Promise<void> {
  try {
    const status = noteStatus(await getApi().accountStatus());
    if (status.loggedIn && status.pending > 0) await runSync();
  } catch {
    // No message.
  }
}

export async function pollAccount(): Promise<void> {
  try {
    const status = noteStatus(await getApi().accountStatus());
    if (!status.loggedIn) {
      liveCloser?.();
      useAppStore.getState().setSync('offline', useSessionStore.getState().ended);
    }
  } catch {
    // No message.
  }
}
