import { act, cleanup, render, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getApi, setApiForTests } from '../api/select';
import type { NoteSummary } from '../api/types';
import { FIRST_ROWS, useNoteList } from '../state/hooks';
import { initialState, useAppStore } from '../state/store';
import { fakeApi, fakeNote, fakeSummary } from '../testing/fakeApi';
import { createKeyHandler } from './keys';
import { Modal, useModalLayer } from './Modal';
import { useToastStore } from './toasts';

let calls: string[];
let pinned: Set<string>;
let notes: NoteSummary[];

function keysApi() {
  return fakeApi({
    listNotes: async () => notes,
    getNote: async (id) => fakeNote(id, { pinned: pinned.has(id) }),
    trashNote: async (id) => {
      calls.push('trash ' + id);
    },
    restoreNote: async (id) => {
      calls.push('restore ' + id);
    },
    updateNote: async (id, patch) => {
      calls.push('update ' + id + ' ' + JSON.stringify(patch));
      return fakeNote(id);
    },
  });
}

const flush = () => new Promise((r) => setTimeout(r, 0));
// vi.waitFor gives up after 1 s by default, too soon on a loaded machine.
const WAIT = { timeout: 30_000 };

function press(key: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) {
  const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  Object.defineProperty(e, 'target', { value: target });
  handler(e);
  return e;
}

let handler: (e: KeyboardEvent) => void;
let newNote: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  localStorage.clear();
  useAppStore.setState(initialState());
  useToastStore.setState({ toasts: [] });
  calls = [];
  pinned = new Set();
  notes = [fakeSummary('a'), fakeSummary('b'), fakeSummary('c')];
  setApiForTests(keysApi());
  newNote = vi.fn<() => void>();
  handler = createKeyHandler({ newNote });
  document.body.innerHTML = '';
});
afterEach(() => {
  cleanup();
  setApiForTests(null);
});

describe('global keys', () => {
  it('Ctrl+N or Cmd+N makes a new note, also while typing; not with Shift', () => {
    const input = document.createElement('input');
    const e = press('n', { ctrlKey: true }, input);
    expect(e.defaultPrevented).toBe(true);
    press('N', { metaKey: true });
    expect(newNote).toHaveBeenCalledTimes(2);
    press('N', { ctrlKey: true, shiftKey: true });
    expect(newNote).toHaveBeenCalledTimes(2);
  });

  it('Ctrl+K opens a collapsed sidebar and focuses the search, but not from the note text', async () => {
    const search = document.createElement('input');
    search.id = 'global-search';
    document.body.appendChild(search);
    useAppStore.getState().toggleSidebar();
    const title = document.createElement('input');
    const e = press('k', { ctrlKey: true }, title);
    expect(e.defaultPrevented).toBe(true);
    expect(useAppStore.getState().sidebarCollapsed).toBe(false);
    await flush();
    expect(document.activeElement).toBe(search);

    search.blur();
    const prose = document.createElement('div');
    prose.className = 'ProseMirror';
    prose.contentEditable = 'true';
    const inner = document.createElement('p');
    prose.appendChild(inner);
    document.body.appendChild(prose);
    const e2 = press('k', { ctrlKey: true }, inner);
    expect(e2.defaultPrevented).toBe(false);
    await flush();
    expect(document.activeElement).not.toBe(search);
  });

  it('Ctrl+Shift+F toggles focus mode; Escape leaves it unless a dialog is open', () => {
    press('F', { ctrlKey: true, shiftKey: true });
    expect(useAppStore.getState().focusMode).toBe(true);
    render(<Modal title="D" onClose={() => undefined} />);
    const esc = press('Escape');
    expect(esc.defaultPrevented).toBe(false);
    expect(useAppStore.getState().focusMode).toBe(true);
    cleanup();
    press('Escape');
    expect(useAppStore.getState().focusMode).toBe(false);
  });

  it('arrows move the selection through the list, clamped at both ends', async () => {
    useAppStore.getState().select('b');
    expect(press('ArrowDown').defaultPrevented).toBe(true);
    await flush();
    expect(useAppStore.getState().selectedId).toBe('c');
    press('ArrowDown');
    await flush();
    expect(useAppStore.getState().selectedId).toBe('c');
    press('ArrowUp');
    await flush();
    press('ArrowUp');
    await flush();
    press('ArrowUp');
    await flush();
    expect(useAppStore.getState().selectedId).toBe('a');
    useAppStore.getState().select('gone');
    press('ArrowUp');
    await flush();
    expect(useAppStore.getState().selectedId).toBe('a');
  });

  // The list pane shows a list; the arrows step through it without asking
  // for it again, unless the search typed since has not been answered yet.
  it.each([
    ['the shown list', null, 'c', 0],
    ['the list of a search not yet shown', 'x', 'a', 1],
  ])('arrows step through %s', async (_what, typed, want, asked) => {
    useAppStore.getState().setView({ kind: 'all' });
    const { result } = renderHook(() => useNoteList());
    await vi.waitFor(() => expect(result.current.notes).toHaveLength(3), WAIT);
    const api = getApi();
    const before = vi.mocked(api.listNotes).mock.calls.length;
    useAppStore.getState().select('b');
    notes = [fakeSummary('a'), fakeSummary('b'), fakeSummary('c')].reverse();
    if (typed !== null) act(() => useAppStore.getState().setSearch(typed));
    press('ArrowDown');
    await vi.waitFor(() => expect(useAppStore.getState().selectedId).toBe(want), WAIT);
    expect(vi.mocked(api.listNotes).mock.calls.length - before).toBe(asked);
  });

  it('arrows past the first rows of a list still loading ask for the whole list', async () => {
    useAppStore.getState().setView({ kind: 'all' });
    notes = Array.from({ length: FIRST_ROWS + 5 }, (_, i) => fakeSummary('n' + i));
    const api = getApi();
    let held = true;
    vi.mocked(api.listNotes).mockImplementation(async (q) => {
      if (q.limit !== undefined) return notes.slice(0, q.limit);
      // The hook's request for all rows stays unanswered.
      if (held) {
        held = false;
        return new Promise<NoteSummary[]>(() => undefined);
      }
      return notes;
    });
    const { result } = renderHook(() => useNoteList());
    await vi.waitFor(() => expect(result.current.notes).toHaveLength(FIRST_ROWS), WAIT);
    expect(result.current.complete).toBe(false);
    useAppStore.getState().select('n1');
    press('ArrowDown');
    await vi.waitFor(() => expect(useAppStore.getState().selectedId).toBe('n2'), WAIT);
    expect(vi.mocked(api.listNotes)).toHaveBeenCalledTimes(2);
    useAppStore.getState().select('n' + (FIRST_ROWS - 1));
    press('ArrowDown');
    await vi.waitFor(() => expect(useAppStore.getState().selectedId).toBe('n' + FIRST_ROWS), WAIT);
    expect(vi.mocked(api.listNotes)).toHaveBeenCalledTimes(3);
  });

  it('arrows leave text fields alone and do nothing for an empty list', async () => {
    useAppStore.getState().select('a');
    const e = press('ArrowDown', {}, document.createElement('textarea'));
    expect(e.defaultPrevented).toBe(false);
    notes = [];
    press('ArrowDown');
    await flush();
    expect(useAppStore.getState().selectedId).toBe('a');
  });

  it('Delete trashes the selection in order and offers undo that restores pins', async () => {
    pinned.add('b');
    useAppStore.getState().select('a');
    useAppStore.getState().setSelectedIds(['a', 'b', 'c']);
    const version = useAppStore.getState().version;
    const e = press('Delete');
    expect(e.defaultPrevented).toBe(false);
    await vi.waitFor(() => expect(useToastStore.getState().toasts).toHaveLength(1), WAIT);
    expect(calls).toEqual(['trash a', 'trash b', 'trash c']);
    expect(useAppStore.getState().selectedId).toBeNull();
    expect(useAppStore.getState().version).toBe(version + 1);
    const toast = useToastStore.getState().toasts[0];
    expect(toast.text).toBe('3 Notizen im Papierkorb');
    expect(toast.action?.label).toBe('Rückgängig');
    calls = [];
    act(() => toast.action!.run());
    await vi.waitFor(() => expect(useAppStore.getState().version).toBe(version + 2), WAIT);
    expect(calls).toEqual(['restore a', 'restore b', 'update b {"pinned":true}', 'restore c']);
  });

  it('Delete of one note says "Notiz im Papierkorb"', async () => {
    useAppStore.getState().select('a');
    press('Delete');
    await vi.waitFor(() => expect(useToastStore.getState().toasts).toHaveLength(1), WAIT);
    expect(useToastStore.getState().toasts[0].text).toBe('Notiz im Papierkorb');
  });

  it('Delete does nothing in the trash, with a dialog open, in a field or without a selection', async () => {
    useAppStore.getState().setView({ kind: 'trash' });
    useAppStore.getState().select('a');
    press('Delete');
    useAppStore.getState().setView({ kind: 'all' });
    press('Delete', {}, document.createElement('input'));
    render(<Modal title="D" onClose={() => undefined} />);
    press('Delete');
    cleanup();
    useAppStore.getState().select(null);
    press('Delete');
    await flush();
    expect(calls).toEqual([]);
  });

  // A view over the whole window (the PDF viewer) that registers as a layer.
  function Layer() {
    useModalLayer();
    return null;
  }

  it.each([
    ['a dialog', () => render(<Modal title="D" onClose={() => undefined} />)],
    ['the PDF viewer', () => render(<Layer />)],
  ])('with %s open, no window-wide key acts', async (_what, show) => {
    useAppStore.getState().select('b');
    show();
    const keys: [string, KeyboardEventInit][] = [
      ['n', { ctrlKey: true }],
      ['k', { ctrlKey: true }],
      ['F', { ctrlKey: true, shiftKey: true }],
      ['ArrowDown', {}],
      ['ArrowUp', {}],
      ['Delete', {}],
    ];
    for (const [key, init] of keys) expect(press(key, init).defaultPrevented).toBe(false);
    await flush();
    expect(newNote).not.toHaveBeenCalled();
    expect(calls).toEqual([]);
    expect(useAppStore.getState()).toMatchObject({ selectedId: 'b', focusMode: false, sidebarCollapsed: false });
    cleanup();
    press('ArrowDown');
    await flush();
    expect(useAppStore.getState().selectedId).toBe('c');
  });
});
