import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import type { NoteQuery, NoteSummary } from '../api/types';
import { useToastStore } from '../frame/toasts';
import {
  deferred,
  fakeApi,
  fakeNotebook,
  fakeSavedSearch,
  fakeStack,
  fakeSummary,
  fakeTag,
  fakeTemplate,
  holdAnswers,
  NO_COUNTS,
  type FakeApi,
} from '../testing/fakeApi';
import { FIRST_ROWS, shownNoteList, useLibrary, useNoteList, viewGone } from './hooks';
import type { View } from './view';
import { initialState, useAppStore } from './store';

let queries: NoteQuery[];
let answer: (q: NoteQuery) => Promise<NoteSummary[]>;
let api: FakeApi;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  useAppStore.setState({ ...initialState(), view: { kind: 'all' } });
  useToastStore.setState({ toasts: [] });
  queries = [];
  answer = async (q) => [fakeSummary(JSON.stringify(q))];
  api = fakeApi({
    listNotes: (q) => {
      queries.push(q);
      return answer(q);
    },
  });
  setApiForTests(api);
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
    expect(queries).toEqual([{ sort: 'updatedDesc', limit: FIRST_ROWS }]);
    expect(result.current.loading).toBe(false);
    act(() => useAppStore.getState().setSearch('a'));
    await act(async () => vi.advanceTimersByTime(100));
    act(() => useAppStore.getState().setSearch('ab'));
    await act(async () => vi.advanceTimersByTime(149));
    expect(queries).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(queries).toEqual([
      { sort: 'updatedDesc', limit: FIRST_ROWS },
      { sort: 'updatedDesc', search: 'ab', limit: FIRST_ROWS },
    ]);
  });

  it('loads nothing for home, tasks and templates', async () => {
    useAppStore.getState().setView({ kind: 'home' });
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    expect(queries).toEqual([]);
    expect(result.current).toEqual({ notes: [], loading: false, complete: true, query: null, version: -1 });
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
    expect(result.current).toEqual({ notes: [], loading: false, complete: true, query: null, version: -1 });
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual(['Datenbankfehler: x']);
  });

  it('drops a late answer of an older run', async () => {
    const slow = deferred<NoteSummary[]>();
    answer = () => slow.promise;
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    answer = async () => [fakeSummary('neu')];
    act(() => useAppStore.getState().setView({ kind: 'pinned' }));
    await act(async () => vi.advanceTimersByTime(0));
    await act(async () => slow.resolve([fakeSummary('alt')]));
    expect(result.current.notes).toEqual([fakeSummary('neu')]);
  });
});

const rows = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => fakeSummary(`${prefix}${i}`));
const ids = (list: { notes: { id: string }[] }) => list.notes.map((n) => n.id);

describe('useNoteList in two parts', () => {
  it('shows the first rows, then all rows in order; a selection made in between stays', async () => {
    const pending = holdAnswers(api, 'listNotes');
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    expect(pending.map((p) => p.args[0])).toEqual([{ sort: 'updatedDesc', limit: FIRST_ROWS }]);
    const all = rows('n', 200);
    await act(async () => pending[0].release(all.slice(0, FIRST_ROWS)));
    expect(ids(result.current)).toEqual(ids({ notes: all.slice(0, FIRST_ROWS) }));
    expect(result.current).toMatchObject({ loading: false, complete: false });
    expect(pending.map((p) => p.args[0])).toEqual([
      { sort: 'updatedDesc', limit: FIRST_ROWS },
      { sort: 'updatedDesc' },
    ]);
    act(() => useAppStore.getState().select('n3'));
    await act(async () => pending[1].release(all));
    expect(ids(result.current)).toEqual(ids({ notes: all }));
    expect(result.current).toMatchObject({ complete: true, query: JSON.stringify({ sort: 'updatedDesc' }) });
    expect(useAppStore.getState().selectedId).toBe('n3');
    expect(shownNoteList()).toMatchObject({ complete: true, query: JSON.stringify({ sort: 'updatedDesc' }) });
  });

  it('asks once when the first rows are all there are', async () => {
    const pending = holdAnswers(api, 'listNotes');
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    await act(async () => pending[0].release(rows('n', FIRST_ROWS - 1)));
    expect(result.current).toMatchObject({ complete: true });
    expect(result.current.notes).toHaveLength(FIRST_ROWS - 1);
    expect(pending).toHaveLength(1);
  });

  it('asks the companion once for all rows', async () => {
    const web = fakeApi({ kind: 'web' });
    const pending = holdAnswers(web, 'listNotes');
    setApiForTests(web);
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    expect(pending.map((p) => p.args[0])).toEqual([{ sort: 'updatedDesc' }]);
    await act(async () => pending[0].release(rows('n', 100)));
    expect(result.current).toMatchObject({ complete: true });
    expect(result.current.notes).toHaveLength(100);
  });

  it('asks for all rows at once when the same query comes again (changed data)', async () => {
    const pending = holdAnswers(api, 'listNotes');
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    await act(async () => pending[0].release(rows('n', FIRST_ROWS)));
    await act(async () => pending[1].release(rows('n', 100)));
    act(() => useAppStore.getState().bump());
    await act(async () => vi.advanceTimersByTime(0));
    expect(pending[2].args[0]).toEqual({ sort: 'updatedDesc' });
    // The rows stay whole while the new answer is on its way.
    expect(result.current.notes).toHaveLength(100);
    await act(async () => pending[2].release(rows('m', 101)));
    expect(result.current).toMatchObject({ complete: true });
    expect(result.current.notes).toHaveLength(101);
  });

  // Late answers of an older search, in every order, never replace a newer one.
  it.each([
    ['the first part of the older search', [0], 'b'],
    ['the rest of the older search', [1], 'b'],
  ])('drops %s when it comes after the newer search', async (_what, late, want) => {
    const pending = holdAnswers(api, 'listNotes');
    const { result } = renderHook(() => useNoteList());
    act(() => useAppStore.getState().setSearch('a'));
    await act(async () => vi.advanceTimersByTime(150));
    if (late[0] === 1) await act(async () => pending[0].release(rows('a', FIRST_ROWS)));
    const older = pending[late[0]];
    act(() => useAppStore.getState().setSearch('b'));
    await act(async () => vi.advanceTimersByTime(150));
    const newer = pending.find((p) => p.args[0].search === 'b')!;
    await act(async () => newer.release(rows('b', 3)));
    await act(async () => older.release(rows('a', 100)));
    expect(ids(result.current)).toEqual([`${want}0`, `${want}1`, `${want}2`]);
    expect(result.current).toMatchObject({ complete: true, query: JSON.stringify({ sort: 'updatedDesc', search: 'b' }) });
  });

  it('keeps the first rows and shows the error when the rest fails', async () => {
    const pending = holdAnswers(api, 'listNotes');
    const { result } = renderHook(() => useNoteList());
    await act(async () => vi.advanceTimersByTime(0));
    await act(async () => pending[0].release(rows('n', FIRST_ROWS)));
    await act(async () => pending[1].fail('Datenbankfehler: x'));
    expect(result.current.notes).toHaveLength(FIRST_ROWS);
    expect(result.current.complete).toBe(false);
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual(['Datenbankfehler: x']);
  });
});

describe('useLibrary', () => {
  it('loads the six lists together and keeps them when a reload fails', async () => {
    let fail = false;
    const list =
      <T,>(v: T) =>
      async () => {
        if (fail) throw 'kaputt';
        return v;
      };
    const [stacks, notebooks, tags] = [[fakeStack('s')], [fakeNotebook('n')], [fakeTag('t')]];
    setApiForTests(
      fakeApi({
        listStacks: list(stacks),
        listNotebooks: list(notebooks),
        listTags: list(tags),
        counts: list({ ...NO_COUNTS, all: 1 }),
        listTemplates: list([fakeTemplate('v')]),
        listSavedSearches: list([fakeSavedSearch('q')]),
      }),
    );
    const { result } = renderHook(() => useLibrary());
    expect(result.current.loaded).toBe(false);
    await act(async () => vi.advanceTimersByTime(0));
    expect(result.current).toMatchObject({ stacks, notebooks, tags, loaded: true });
    const loaded = result.current;
    fail = true;
    act(() => useAppStore.getState().bump());
    await act(async () => vi.advanceTimersByTime(0));
    expect(result.current).toBe(loaded);
  });

  const GONE_CASES: [string, View, boolean][] = [
    ['a tag it holds', { kind: 'tag', id: 't' }, false],
    ['a tag gone', { kind: 'tag', id: 'weg' }, true],
    ['a stack it holds', { kind: 'stack', id: 's' }, false],
    ['a stack gone', { kind: 'stack', id: 'weg' }, true],
    ['a saved search it holds', { kind: 'saved', id: 'q', query: 'x' }, false],
    ['a saved search gone', { kind: 'saved', id: 'weg', query: 'x' }, true],
    ['a notebook (its delete resets the view itself)', { kind: 'notebook', id: 'weg' }, false],
    ['all notes', { kind: 'all' }, false],
  ];

  it.each(GONE_CASES)('after a load, a view of %s goes to all notes: %s', async (_, view, gone) => {
    const lists = { stacks: [fakeStack('s')], tags: [fakeTag('t')], savedSearches: [fakeSavedSearch('q')] };
    expect(viewGone(view, lists)).toBe(gone);
    setApiForTests(
      fakeApi({
        listStacks: async () => lists.stacks,
        listTags: async () => lists.tags,
        listSavedSearches: async () => lists.savedSearches,
      }),
    );
    useAppStore.setState({ view });
    renderHook(() => useLibrary());
    await act(async () => vi.advanceTimersByTime(0));
    expect(useAppStore.getState().view).toEqual(gone ? { kind: 'all' } : view);
  });

  it('keeps a view chosen while a load ran that began before it', async () => {
    const held = holdAnswers(api, 'listTags');
    renderHook(() => useLibrary());
    await act(async () => vi.advanceTimersByTime(0));
    // A tag made and shown after the load began is not in its answer.
    act(() => useAppStore.getState().setView({ kind: 'tag', id: 'neu' }));
    await act(async () => held[0].release([fakeTag('alt')]));
    expect(useAppStore.getState().view).toEqual({ kind: 'tag', id: 'neu' });
  });
});
