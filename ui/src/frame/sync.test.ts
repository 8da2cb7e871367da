import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RoundErrors } from '../api/roundErrors';
import { setApiForTests } from '../api/select';
import type { AccountStatus, SyncConflict } from '../api/types';
import { initialState, useAppStore } from '../state/store';
import { fakeApi, fakeSpace, type FakeApi } from '../testing/fakeApi';
import { announceConflicts, checkPending, pollAccount, resetSyncForTests, runSync, setLiveChannelOpener, showOwnTextCopies } from './sync';
import { useToastStore } from './toasts';

let status: AccountStatus | Error;
let syncFailure: string | null;
let undone: string[];
let conflicts: SyncConflict[];
let syncs: number;
let api: FakeApi;
let offConflicts: (() => void) | undefined;

beforeEach(() => {
  useAppStore.setState(initialState());
  resetSyncForTests();
  status = { loggedIn: false, email: null, server: 'https://s', lastSyncAt: null, pending: 0 };
  syncFailure = null;
  undone = [];
  conflicts = [];
  syncs = 0;
  api = fakeApi({
    accountStatus: async () => {
      if (status instanceof Error) throw status.message;
      return status;
    },
    syncNow: async () => {
      syncs++;
      if (syncFailure) throw syncFailure;
      const summary = {
        pushed: 0, pulled: 2, uploaded: 0, downloaded: 0, skipped: 0, errors: undone,
        conflicts: conflicts.map((c) => c.title),
      }; // prettier-ignore
      // The adapters name a round's copies with an event, as for rounds
      // the page did not start.
      if (conflicts.length > 0) api.emit('syncConflicts', conflicts);
      if (undone.length > 0) throw new RoundErrors(summary);
      return summary;
    },
    listSpaces: async () => [fakeSpace('sp', { name: 'S' })],
  });
  setApiForTests(api);
  offConflicts = announceConflicts(api);
});
afterEach(() => {
  offConflicts?.();
  setApiForTests(null);
  vi.unstubAllGlobals();
});

const copy = (n: number, noteTitle = `Notiz ${n}`) => ({
  id: `c${n}`,
  title: `${noteTitle || 'Ohne Titel'} (Konflikt vom 14.12.2025, 10:0${n})`,
  noteTitle,
});

// Copies that keep the user's own text (refused saves, unsent text): where
// that text is, the newest copy named, each copy's time apart from its name
// so a long one is cut before the time.
describe('showOwnTextCopies', () => {
  const REASON = 'wurde inzwischen an anderer Stelle geändert oder gelöscht.';
  const long = 'Quartalsplanung '.repeat(10).trim();
  it.each([
    [[copy(1)], `„Notiz 1“ ${REASON} Dein Text steht in „Notiz 1 (Konflikt vom 14.12.2025, 10:01)“.`, 'Kopie öffnen', 'c1'],
    [[copy(1, '')], `„Ohne Titel“ ${REASON} Dein Text steht in „Ohne Titel (Konflikt vom 14.12.2025, 10:01)“.`, 'Kopie öffnen', 'c1'],
    [[{ id: 'k', title: 'Anders benannt', noteTitle: 'A' }], `„A“ ${REASON} Dein Text steht in „Anders benannt“.`, 'Kopie öffnen', 'k'],
    // A copy of a title that shows nothing, named as such a copy was named before.
    [
      [{ id: 'k', title: '\u200b (Konflikt vom 14.12.2025, 10:01)', noteTitle: '\u200b' }],
      `„Ohne Titel“ ${REASON} Dein Text steht in „Ohne Titel (Konflikt vom 14.12.2025, 10:01)“.`,
      'Kopie öffnen',
      'k',
    ],
    [
      [copy(1, 'A'), copy(2, 'A'), copy(3, 'A')],
      `„A“ ${REASON} Dein Text steht in „A (Konflikt vom 14.12.2025, 10:03)“, frühere Stände in 2 weiteren Kopien.`,
      'Kopie öffnen',
      'c3',
    ],
    [
      [copy(1, 'A'), copy(2, 'B'), copy(3, 'A'), copy(4, 'C'), copy(5, 'D')],
      `4 Notizen wurden inzwischen an anderer Stelle geändert oder gelöscht.\n` +
        '„A“: Dein Text steht in „A (Konflikt vom 14.12.2025, 10:03)“, ein früherer Stand in „A (Konflikt vom 14.12.2025, 10:01)“.\n' +
        '„B“: Dein Text steht in „B (Konflikt vom 14.12.2025, 10:02)“.\n' +
        '„C“: Dein Text steht in „C (Konflikt vom 14.12.2025, 10:04)“.\n' +
        '… und 1 weitere.',
      'Neueste Kopie öffnen',
      'c5',
    ],
  ])('%j says %j', (made, said, label, opens) => {
    useToastStore.setState({ toasts: [] });
    showOwnTextCopies(made);
    const [toast] = useToastStore.getState().toasts;
    expect([toast.text, toast.kind, toast.action?.label]).toEqual([said, 'info', label]);
    toast.action!.run();
    expect(useAppStore.getState().selectedId).toBe(opens);
  });

  it('keeps the time of a long title out of the part that is cut, and takes the place of a notice still shown', () => {
    useToastStore.setState({ toasts: [] });
    const first = showOwnTextCopies([copy(1, long)])!;
    const again = showOwnTextCopies([copy(1, long), copy(2, long)], first);
    expect(again).toBe(first);
    const toasts = useToastStore.getState().toasts;
    expect(toasts).toHaveLength(1);
    const names = toasts[0].parts!.filter((p) => typeof p !== 'string');
    expect(names.map((p) => p.name)).toEqual([long, long, long]);
    expect(toasts[0].text).toContain(`„${long} (Konflikt vom 14.12.2025, 10:02)“, ein früherer Stand in „${long} (Konflikt vom 14.12.2025, 10:01)“.`); // prettier-ignore
  });
});

describe('runSync', () => {
  it.each<[SyncConflict[], string[]]>([
    [[], []],
    [
      [{ id: 'c1', title: 'Einkauf (Konflikt vom 14.12.2025, 10:05)', noteTitle: 'Einkauf' }],
      ['Konflikt beim Synchronisieren von „Einkauf“. Die andere Fassung steht in „Einkauf (Konflikt vom 14.12.2025, 10:05)“.'],
    ],
    [
      [copy(1, '')],
      ['Konflikt beim Synchronisieren von „Ohne Titel“. Die andere Fassung steht in „Ohne Titel (Konflikt vom 14.12.2025, 10:01)“.'],
    ],
    [
      [{ id: 'c1', title: '\u00ad\u200f\ufeff (Konflikt vom 14.12.2025, 10:05)', noteTitle: '\u00ad\u200f\ufeff' }],
      ['Konflikt beim Synchronisieren von „Ohne Titel“. Die andere Fassung steht in „Ohne Titel (Konflikt vom 14.12.2025, 10:05)“.'],
    ],
    // Whose text the copy holds: this device's, the note holding the other
    // device's text or deleted there; the other device's.
    [
      [{ id: 'c1', title: 'Einkauf (Konflikt vom 14.12.2025, 10:05)', noteTitle: 'Einkauf', side: 'own' }],
      ['Konflikt beim Synchronisieren von „Einkauf“. Die Notiz hat jetzt die Fassung des anderen Geräts, deine Fassung steht in „Einkauf (Konflikt vom 14.12.2025, 10:05)“.'],
    ],
    [
      [{ id: 'c1', title: 'Einkauf (Konflikt vom 14.12.2025, 10:05)', noteTitle: 'Einkauf', side: 'own', noteDeleted: true }],
      ['Konflikt beim Synchronisieren von „Einkauf“. Die Notiz wurde auf einem anderen Gerät gelöscht, deine Fassung steht in „Einkauf (Konflikt vom 14.12.2025, 10:05)“.'],
    ],
    [
      [{ id: 'c1', title: 'Einkauf (Konflikt vom 14.12.2025, 10:05)', noteTitle: 'Einkauf', side: 'other', noteDeleted: true }],
      ['Konflikt beim Synchronisieren von „Einkauf“. Die andere Fassung steht in „Einkauf (Konflikt vom 14.12.2025, 10:05)“.'],
    ],
    [
      [{ ...copy(1), side: 'own' }, { ...copy(2), side: 'other' }],
      [
        'Konflikt beim Synchronisieren: 2 Konfliktkopien wurden angelegt.\n' +
          '„Notiz 1“: Deine Fassung steht in „Notiz 1 (Konflikt vom 14.12.2025, 10:01)“.\n' +
          '„Notiz 2“: Die andere Fassung steht in „Notiz 2 (Konflikt vom 14.12.2025, 10:02)“.',
      ],
    ],
    [
      [copy(1), copy(2), copy(3)],
      [
        'Konflikt beim Synchronisieren: 3 Konfliktkopien wurden angelegt.\n' +
          '„Notiz 1“: Die andere Fassung steht in „Notiz 1 (Konflikt vom 14.12.2025, 10:01)“.\n' +
          '„Notiz 2“: Die andere Fassung steht in „Notiz 2 (Konflikt vom 14.12.2025, 10:02)“.\n' +
          '„Notiz 3“: Die andere Fassung steht in „Notiz 3 (Konflikt vom 14.12.2025, 10:03)“.',
      ],
    ],
    [
      [copy(1), copy(2), copy(3), copy(4), copy(5)],
      [
        'Konflikt beim Synchronisieren: 5 Konfliktkopien wurden angelegt.\n' +
          '„Notiz 1“: Die andere Fassung steht in „Notiz 1 (Konflikt vom 14.12.2025, 10:01)“.\n' +
          '„Notiz 2“: Die andere Fassung steht in „Notiz 2 (Konflikt vom 14.12.2025, 10:02)“.\n' +
          '„Notiz 3“: Die andere Fassung steht in „Notiz 3 (Konflikt vom 14.12.2025, 10:03)“.\n' +
          '… und 2 weitere.',
      ],
    ],
  ])('after a round that made the conflict copies %j says %j', async (made, said) => {
    useToastStore.setState({ toasts: [] });
    status = { loggedIn: true, email: 'a@b', server: 's', lastSyncAt: null, pending: 0 };
    conflicts = made;
    await runSync();
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual(said);
    expect(useAppStore.getState().syncState).toBe('idle');
  });

  it.each([
    [[copy(1)], 'Kopie öffnen'],
    [[copy(1), copy(2)], 'Erste Kopie öffnen'],
  ])('a click on the notice of the copies %j opens the first copy', (made, label) => {
    useToastStore.setState({ toasts: [] });
    useAppStore.getState().select('n1');
    api.emit('syncConflicts', made);
    const [toast] = useToastStore.getState().toasts;
    expect(toast.action?.label).toBe(label);
    toast.action!.run();
    expect(useAppStore.getState().selectedId).toBe('c1');
    expect(syncs).toBe(0);
  });

  it('names the conflict copies also after a round that left something undone', async () => {
    useToastStore.setState({ toasts: [] });
    status = { loggedIn: true, email: 'a@b', server: 's', lastSyncAt: null, pending: 0 };
    conflicts = [copy(1), copy(2)];
    undone = ['Datei fehlt'];
    await runSync();
    expect(useToastStore.getState().toasts.map((t) => t.text.split('\n')[0])).toEqual([
      'Konflikt beim Synchronisieren: 2 Konfliktkopien wurden angelegt.',
    ]);
    expect(useAppStore.getState()).toMatchObject({ syncState: 'error', syncError: 'Datei fehlt' });
  });

  it('answers null after a round that succeeded, else the text of its failure', async () => {
    expect(await runSync()).toBe('Nicht angemeldet');
    status = { loggedIn: true, email: 'a@b', server: 's', lastSyncAt: null, pending: 0 };
    expect(await runSync()).toBeNull();
    syncFailure = 'Der Server ist gerade nicht erreichbar (502). Später erneut versuchen.';
    expect(await runSync()).toBe(syncFailure);
    syncFailure = null;
    undone = ['Datei fehlt', 'Datei kaputt'];
    expect(await runSync()).toBe('Datei fehlt\nDatei kaputt');
  });

  it('is offline without a message and without spaces when no account is signed in', async () => {
    useAppStore.getState().setSpaces([{ id: 'x', name: 'x', role: 'r', members: [] }]);
    await runSync();
    expect(useAppStore.getState()).toMatchObject({ syncState: 'offline', syncError: null, spaces: [] });
    expect(syncs).toBe(0);
  });

  it('is offline when the account status has no answer before any sync succeeded', async () => {
    status = new Error('Noch nicht verfügbar');
    await runSync();
    expect(useAppStore.getState()).toMatchObject({ syncState: 'offline', syncError: null });
  });

  it('says "Keine Internetverbindung" when signed in without network', async () => {
    status = { loggedIn: true, email: 'a@b', server: 's', lastSyncAt: null, pending: 0 };
    vi.stubGlobal('navigator', { onLine: false });
    await runSync();
    expect(useAppStore.getState()).toMatchObject({ syncState: 'offline', syncError: 'Keine Internetverbindung' });
  });

  it('syncs, bumps the version, opens the live channel and loads the spaces', async () => {
    status = { loggedIn: true, email: 'a@b', server: 's', lastSyncAt: null, pending: 0 };
    const live = vi.fn();
    setLiveChannelOpener(live);
    await runSync();
    await new Promise((r) => setTimeout(r, 0));
    expect(syncs).toBe(1);
    expect(useAppStore.getState()).toMatchObject({ syncState: 'idle', syncError: null, version: 1 });
    expect(live).toHaveBeenCalledOnce();
    expect(useAppStore.getState().spaces).toHaveLength(1);
    // After a success a missing account status leaves the state alone.
    status = new Error('kaputt');
    await runSync();
    expect(useAppStore.getState().syncState).toBe('idle');
  });

  it('shows what a finished round left undone, and counts the round as done', async () => {
    status = { loggedIn: true, email: 'a@b', server: 's', lastSyncAt: null, pending: 0 };
    undone = ['Vom Server abgelehnt und übersprungen: „scan.pdf“', '„bild.png“ stimmt nicht mit seinem Eintrag überein'];
    const live = vi.fn();
    setLiveChannelOpener(live);
    await runSync();
    await new Promise((r) => setTimeout(r, 0));
    expect(useAppStore.getState()).toMatchObject({ syncState: 'error', syncError: undone.join('\n'), version: 1 });
    expect(live).toHaveBeenCalledOnce();
    expect(useAppStore.getState().spaces).toHaveLength(1);
    // The next round without anything undone is plainly done.
    undone = [];
    await runSync();
    expect(useAppStore.getState()).toMatchObject({ syncState: 'idle', syncError: null, version: 2 });
  });

  it('waits while the desktop says a round is running, then syncs', async () => {
    status = { loggedIn: true, email: 'a@b', server: 's', lastSyncAt: null, pending: 0 };
    syncFailure = 'Synchronisierung läuft noch';
    vi.useFakeTimers();
    try {
      const run = runSync();
      await vi.advanceTimersByTimeAsync(250);
      await vi.advanceTimersByTimeAsync(250);
      expect(syncs).toBe(3);
      expect(useAppStore.getState()).toMatchObject({ syncState: 'syncing', syncError: null });
      syncFailure = null;
      await vi.advanceTimersByTimeAsync(250);
      await run;
      expect(syncs).toBe(4);
      expect(useAppStore.getState()).toMatchObject({ syncState: 'idle', syncError: null });
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the sync failure as the error', async () => {
    status = { loggedIn: true, email: 'a@b', server: 's', lastSyncAt: null, pending: 0 };
    syncFailure = 'Server nicht erreichbar: x';
    await runSync();
    expect(useAppStore.getState()).toMatchObject({ syncState: 'error', syncError: 'Server nicht erreichbar: x' });
  });
});

describe('timers', () => {
  it('the pending check syncs only when records wait', async () => {
    status = { loggedIn: true, email: 'a@b', server: 's', lastSyncAt: null, pending: 0 };
    await checkPending();
    expect(syncs).toBe(0);
    status = { ...status, pending: 2 };
    await checkPending();
    expect(syncs).toBe(1);
  });

  it('the account poll only ever sets offline', async () => {
    useAppStore.getState().setSync('error', 'x');
    status = { loggedIn: true, email: 'a@b', server: 's', lastSyncAt: null, pending: 0 };
    await pollAccount();
    expect(useAppStore.getState().syncState).toBe('error');
    status = { ...status, loggedIn: false };
    await pollAccount();
    expect(useAppStore.getState().syncState).toBe('offline');
  });
});
