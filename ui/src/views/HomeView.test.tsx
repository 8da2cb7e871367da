// The home page's count and recent notes while the account's first pull is
// due or running: known from the account status before any round's event.
import { act, cleanup, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setApiForTests } from '../api/select';
import type { AccountStatus, SyncProgress } from '../api/types';
import { refreshFirstPull, resetSyncForTests, runSync } from '../frame/sync';
import { EMPTY_COUNTS, EMPTY_LIBRARY, type Library } from '../state/hooks';
import { bumpVersion, initialState, useAppStore } from '../state/store';
import { deferred, fakeApi, fakeSummary, SIGNED_OUT } from '../testing/fakeApi';
import { HomeView } from './HomeView';

const progress = (p: Partial<SyncProgress>): SyncProgress => ({
  phase: 'records', sent: 0, received: 0, receivedTotal: null, file: 0, files: 0, done: false, ...p,
}); // prettier-ignore

const SIGNED_IN: AccountStatus = { ...SIGNED_OUT, loggedIn: true, email: 'a@b' };
const EMPTY = / 0 Notizen|Noch keine Notizen\.|0 offene Aufgaben|Keine offenen Aufgaben\./;
const LOADING = 'Notizen werden geladen …';
// Loading: no count of notes or tasks, no empty list.
const LOADING_ALL = `${LOADING} | ${LOADING} |  | ${LOADING}`;

beforeEach(() => useAppStore.setState(initialState()));
afterEach(() => {
  cleanup();
  resetSyncForTests();
});

// Every text the counts, the recent notes and the tasks show, in order,
// from before the first render on.
function watchHome(): { host: HTMLElement; seen: string[]; stop: () => void } {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const seen: string[] = [];
  const note = () => {
    const [, count = '', tasks = ''] = (host.querySelector('.home-totals')?.textContent ?? '').split(' · ');
    const empty = (widget: string) => host.querySelector(`.widget-${widget} .widget-empty`)?.textContent ?? '';
    const text = `${count} | ${empty('recent')} | ${tasks} | ${empty('tasks')}`;
    if (count !== '' && seen[seen.length - 1] !== text) seen.push(text);
  };
  const observer = new MutationObserver(note);
  observer.observe(host, { subtree: true, childList: true, characterData: true });
  return { host, seen, stop: () => observer.disconnect() };
}

describe('HomeView during a first pull', () => {
  it.each([
    ['a first pull due', { ...SIGNED_IN, firstPull: true }, true],
    ['an account pulled before, its store empty', { ...SIGNED_IN, firstPull: false }, false],
    ['nobody signed in', SIGNED_OUT, false],
  ])('%s', async (_name, status: AccountStatus, due) => {
    let answer = status;
    let notes: ReturnType<typeof fakeSummary>[] = [];
    const round = deferred<void>();
    setApiForTests(
      fakeApi({ accountStatus: async () => ({ ...answer }), syncNow: () => round.promise, listNotes: async () => notes }),
    );
    const lib: Library = { ...EMPTY_LIBRARY, loaded: true };
    const { host, seen, stop } = watchHome();
    const { rerender } = render(<HomeView lib={lib} onNewNote={() => undefined} />, { container: host });
    // The page's start: the account status, then the round it runs.
    void runSync();
    if (!due) {
      await waitFor(() => expect(seen.at(-1)).toBe('0 Notizen | Noch keine Notizen. | 0 offene Aufgaben | Keine offenen Aufgaben.'));
      expect(seen.slice(0, -1).every((s) => s === LOADING_ALL), JSON.stringify(seen)).toBe(true);
      round.resolve();
      stop();
      return;
    }
    // No round has told anything yet.
    await waitFor(() => expect(seen.at(-1)).toBe(LOADING_ALL));
    act(() => useAppStore.getState().setSyncProgress(progress({ firstPull: true, received: 1200 })));
    await waitFor(() => expect(seen.at(-1)).toBe(`${LOADING} 1.200 Einträge | ${LOADING} |  | ${LOADING}`));
    // The round ends; the status no longer says first pull and the library
    // holds the pulled notes.
    answer = { ...status, firstPull: false };
    notes = [fakeSummary('a'), fakeSummary('b')];
    act(() => useAppStore.getState().setSyncProgress(progress({ firstPull: true, received: 2, receivedTotal: 2, done: true })));
    await act(async () => {
      await refreshFirstPull();
      round.resolve();
    });
    act(() => bumpVersion());
    rerender(<HomeView lib={{ ...lib, counts: { ...EMPTY_COUNTS, all: 2 } }} onNewNote={() => undefined} />);
    await waitFor(() => expect(seen.at(-1)).toBe('2 Notizen |  | 0 offene Aufgaben | Keine offenen Aufgaben.'));
    stop();
    expect(seen.slice(0, -1).filter((s) => EMPTY.test(s)), JSON.stringify(seen)).toEqual([]);
  });
});
