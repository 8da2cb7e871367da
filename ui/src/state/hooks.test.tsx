import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import type { AppApi, NoteQuery } from '../api/types';
import { useToastStore } from '../frame/toasts';
import { useLibrary, useNoteList } from './hooks';
import { initialState, useAppStore } from './store';

let queries: NoteQuery[];
let answer: (q: NoteQuery) => Promise<unknown>;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  useAppStore.setState({ ...initialState(), view: { kind: 'all' } });
  useToastStore.setState({ toasts: [] });
  queries = [];
  answer = async (q) => [{ id: JSON.stringify(q) }];
  setApiForTests({
    listNotes: (q: NoteQuery) => {
      queries.push(q);
      return answer(q);
    },
  } as unknown as AppApi);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setApiForTests(null);
});

describe('useNoteList', () => {
  it('queries at once for a view and 150 ms after the last keystroke of a search', async () => {
    const { result } = renderHook(() => useNoteList());
    expect(result.current.loading).toBe(true);
    await act(async () => vi.advanceTimersByTime(0));
    expect(queries).toEqual([{ sort: 'updatedDesc' }]);
    expect(result.current.loading).toBe(false);
    act(() => useAppStore.getState().setSearch('a'));
    await act(async () => vi.advanceTimersByTime(100));
    act(() => useAppStore.getState().setSearch('ab'));
    await act(async () => vi.advanceTimersByTime(149));
    expect(queries).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(queries).toEqual([{ sort: 'updatedDesc' }, { sort: 'updatedDesc', search: 'ab' }]);
  });

  it('loads nothing for home, tasks and templates', async () => {
    useAppStore.getState().setView({ kind: 'home' });
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    expect(queries).toEqual([]);
    expect(result.current).toEqual({ notes: [], loading: false });
  });

  it('keeps the notes on a failed re-query of the same view, silently', async () => {
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    const before = result.current.notes;
    answer = async () => {
      throw 'Datenbankfehler: x';
    };
    act(() => useAppStore.getState().bump());
    await act(async () => vi.advanceTimersByTime(0));
    expect(result.current.notes).toBe(before);
    expect(useToastStore.getState().toasts).toEqual([]);
  });

  it('empties the list and shows the error when the query of a new view fails', async () => {
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    expect(result.current.notes).toHaveLength(1);
    answer = async () => {
      throw 'Datenbankfehler: x';
    };
    act(() => useAppStore.getState().setView({ kind: 'trash' }));
    await act(async () => vi.advanceTimersByTime(0));
    expect(result.current).toEqual({ notes: [], loading: false });
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual(['Datenbankfehler: x']);
  });

  it('drops a late answer of an older run', async () => {
    let release!: (v: unknown) => void;
    answer = () => new Promise((r) => (release = r));
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    const slow = release;
    answer = async () => [{ id: 'neu' }];
    act(() => useAppStore.getState().setView({ kind: 'pinned' }));
    await act(async () => vi.advanceTimersByTime(0));
    await act(async () => slow([{ id: 'alt' }]));
    expect(result.current.notes).toEqual([{ id: 'neu' }]);
  });
});

describe('useLibrary', () => {
  it('loads the six lists together and keeps them when a reload fails', async () => {
    let fail = false;
    const list = (v: unknown) => async () => {
      if (fail) throw 'kaputt';
      return v;
    };
    setApiForTests({
      listStacks: list(['s']),
      listNotebooks: list(['n']),
      listTags: list(['t']),
      counts: list({ all: 1 }),
      listTemplates: list(['v']),
      listSavedSearches: list(['q']),
    } as unknown as AppApi);
    const { result } = renderHook(() => useLibrary());
    expect(result.current.loaded).toBe(false);
    await act(async () => vi.advanceTimersByTime(0));
    expect(result.current).toMatchObject({ stacks: ['s'], notebooks: ['n'], tags: ['t'], loaded: true });
    const loaded = result.current;
    fail = true;
    act(() => useAppStore.getState().bump());
    await act(async () => vi.advanceTimersByTime(0));
    expect(result.current).toBe(loaded);
  });
});
