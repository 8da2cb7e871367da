import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getApi, setApiForTests } from '../api/select';
import type { Note, NoteQuery, NoteSummary, Notebook, Tag, Template } from '../api/types';
import { DialogLayer, useDialogStore } from '../frame/dialogs';
import { closeMenu, useMenuStore, type MenuItem } from '../frame/menu';
import { useToastStore } from '../frame/toasts';
import { EMPTY_LIBRARY, type Library } from '../state/hooks';
import { initialState, useAppStore } from '../state/store';
import type { View } from '../state/view';
import { deferred, fakeApi, fakeNote } from '../testing/fakeApi';
import { flush } from '../testing/flush';
import { noteSaver } from '../editor/pending';
import { NoteList } from './NoteList';

const NOW = Date.now();

const note = (id: string, extra: Partial<NoteSummary> = {}): NoteSummary => ({
  id,
  notebookId: 'nb1',
  title: id.toUpperCase(),
  snippet: 'Text ' + id,
  tagIds: [],
  pinned: false,
  reminderAt: null,
  reminderDone: false,
  trashedAt: null,
  createdAt: NOW,
  updatedAt: NOW,
  thumbnail: null,
  todoOpen: 0,
  todoDone: 0,
  shared: false,
  ...extra,
});

const notebook = (id: string, name: string): Notebook => ({
  id, name, stackId: null, isDefault: false, spaceId: null, createdAt: 0, updatedAt: 0, deleted: false,
});
const tag = (id: string): Tag => ({ id, name: id, parentId: null, createdAt: 0, updatedAt: 0, deleted: false });

function library(extra: Partial<Library> = {}): Library {
  return {
    ...EMPTY_LIBRARY,
    notebooks: [notebook('nb1', 'Projekte')],
    tags: ['t1', 't2', 't3', 't4', 't5', 't6'].map(tag),
    loaded: true,
    ...extra,
  };
}

let notes: NoteSummary[];
let calls: string[];
let failOn: string | null;
// What count_notes answers, and the queries it was asked.
let storeCount: number | null;
let countQueries: NoteQuery[];

function listApi() {
  return fakeApi(
    {
      listNotes: async () => notes,
      countNotes: async (q) => {
        countQueries.push(q);
        if (storeCount === null) throw 'Die Suche ist fehlgeschlagen';
        return storeCount;
      },
      attachmentUrl: async (id) => 'att://localhost/' + id,
      // Answers no stored note, so the saver keeps no base that a later test would send along.
      updateNote: async () => ({}) as Note,
      duplicateNote: async () => fakeNote('copy'),
      emptyTrash: async () => 3,
    },
    {
      into: calls,
      commands: [
        'updateNote', 'trashNote', 'restoreNote', 'deleteNoteForever', 'duplicateNote', 'addTagToNote', 'emptyTrash',
        'exportInteractive', 'createSavedSearch', 'deleteTemplate',
      ],
      refuse: (line) => {
        if (failOn && line.startsWith(failOn)) throw 'Nicht gefunden: ' + line;
      },
    },
  ); // prettier-ignore
}

async function show(lib: Library = library(), onNewNote = vi.fn()) {
  const utils = render(
    <>
      <NoteList lib={lib} onNewNote={onNewNote} />
      <DialogLayer />
    </>,
  );
  await flush();
  return { ...utils, onNewNote };
}

const rows = () => Array.from(document.querySelectorAll<HTMLElement>('.note-row'));
const row = (id: string) => document.querySelector<HTMLElement>(`.note-row[data-note-id="${id}"]`)!;
const selectedRows = () => rows().filter((r) => r.classList.contains('selected')).map((r) => r.dataset.noteId);
const menuLabels = () =>
  (useMenuStore.getState().menu?.items ?? []).map((i) => ('label' in i ? i.label : '—'));
function menuItem(label: string): Extract<MenuItem, { label: string }> {
  const item = useMenuStore.getState().menu?.items.find((i) => 'label' in i && i.label === label);
  if (!item || !('label' in item)) throw new Error('no menu item ' + label);
  return item;
}
const toasts = () => useToastStore.getState().toasts.map((t) => t.text);

beforeEach(() => {
  localStorage.clear();
  useAppStore.setState({ ...initialState(), view: { kind: 'all' } });
  useToastStore.setState({ toasts: [] });
  useDialogStore.setState({ request: null });
  closeMenu();
  notes = [note('a'), note('b'), note('c'), note('d'), note('e')];
  calls = [];
  failOn = null;
  storeCount = null;
  countQueries = [];
  setApiForTests(listApi());
});
afterEach(() => {
  noteSaver.discard('b');
  cleanup();
  setApiForTests(null);
});

describe('rows', () => {
  it('fills in an empty title and snippet and leaves out unknown notebooks', async () => {
    notes = [note('a', { title: '', snippet: '' }), note('b', { notebookId: 'gone' })];
    await show();
    expect(row('a').querySelector('.note-row-title')!.textContent).toBe('Ohne Titel');
    expect(row('a').querySelector('.note-row-snippet em')!.textContent).toBe('Leere Notiz');
    expect(row('a').querySelector('.meta-nb')!.textContent).toBe('Projekte');
    expect(row('b').querySelector('.meta-nb')).toBeNull();
  });

  it('marks reminders as overdue or done and shows no bell without one', async () => {
    notes = [
      note('past', { reminderAt: NOW - 3_600_000 }),
      note('done', { reminderAt: NOW - 3_600_000, reminderDone: true }),
      note('future', { reminderAt: NOW + 86_400_000 }),
      note('none'),
    ];
    await show();
    expect(row('past').querySelector('.meta-rem')!.className).toBe('meta-rem overdue');
    expect(row('done').querySelector('.meta-rem')!.className).toBe('meta-rem done');
    expect(row('future').querySelector('.meta-rem')!.className).toBe('meta-rem');
    expect(row('future').querySelector('.meta-rem')!.textContent).toMatch(/^\d\d\.\d\d\., \d\d:\d\d$/);
    expect(row('none').querySelector('.meta-rem')).toBeNull();
  });

  it('shows tasks as done of total, and none for no tasks', async () => {
    notes = [note('a', { todoOpen: 3, todoDone: 2 }), note('b')];
    await show();
    expect(row('a').querySelector('.meta-todo')!.textContent).toBe('2/5');
    expect(row('b').querySelector('.meta-todo')).toBeNull();
  });

  it('shows the first four tags that exist, the pin and the thumbnail', async () => {
    notes = [note('a', { tagIds: ['t1', 'gone', 't2', 't3', 't4', 't5'], pinned: true, thumbnail: 'att1' })];
    await show();
    const chips = Array.from(row('a').querySelectorAll('.note-row-tags .chip')).map((c) => c.textContent);
    expect(chips).toEqual(['#t1', '#t2', '#t3', '#t4']);
    // Each name keeps its writing direction to itself.
    expect(Array.from(row('a').querySelectorAll('.note-row-tags .chip bdi')).map((c) => c.textContent)).toEqual(['t1', 't2', 't3', 't4']);
    expect(row('a').querySelector('.note-row-title .pin')).not.toBeNull();
    expect(row('a').querySelector('img.note-thumb')!.getAttribute('src')).toBe('att://localhost/att1');
  });

  it('leaves out snippet, tags and thumbnail in compact mode', async () => {
    useAppStore.getState().setListMode('compact');
    notes = [note('a', { tagIds: ['t1'], thumbnail: 'att1' })];
    await show();
    expect(row('a').className).toBe('note-row compact');
    expect(row('a').querySelector('.note-row-snippet')).toBeNull();
    expect(row('a').querySelector('.note-row-tags')).toBeNull();
    expect(row('a').querySelector('.note-thumb')).toBeNull();
  });

  it('names the view and counts the rows', async () => {
    useAppStore.setState({ view: { kind: 'tag', id: 'missing' } });
    notes = [note('a')];
    await show();
    expect(screen.getByRole('heading').textContent).toBe('#Tag');
    expect(document.querySelector('.list-head .count')!.textContent).toBe('1 Notiz');
    expect(screen.getByRole('listbox').getAttribute('aria-label')).toBe('#Tag');
    expect(screen.getByRole('region', { name: 'Notizliste' })).toBeTruthy();
  });
});

describe('a list answered in two parts', () => {
  it('shows the first rows without a count, then counts all rows; a click in between stays', async () => {
    notes = Array.from({ length: 200 }, (_, i) => note('n' + i));
    const rest = deferred();
    vi.mocked(getApi().listNotes).mockImplementation(async (q: NoteQuery) => {
      if (q.limit !== undefined) return notes.slice(0, q.limit);
      await rest.promise;
      return notes;
    });
    await show();
    const count = () => document.querySelector('.list-head .count')!.textContent;
    expect(rows()[0].dataset.noteId).toBe('n0');
    expect(count()).toBe('');
    fireEvent.click(row('n2'));
    rest.resolve();
    await flush();
    expect(count()).toBe('200 Notizen');
    expect(rows().map((r) => r.dataset.noteId)).toEqual(notes.slice(0, rows().length).map((n) => n.id));
    expect(selectedRows()).toEqual(['n2']);
  });
});

describe('a replaced list', () => {
  it('numbers the requests by search and drops what a replaced one answers', async () => {
    notes = Array.from({ length: 5000 }, (_, i) => note('n' + i));
    storeCount = 9000;
    const asked: [string, string | undefined, number | undefined][] = [];
    const late = deferred();
    vi.mocked(getApi().listNotes).mockImplementation(async (q: NoteQuery, ticket?: number) => {
      asked.push(['list', q.search, ticket]);
      if (q.search === 'apfel' && q.limit === undefined) {
        await late.promise;
        throw 'Durch eine neuere Liste ersetzt';
      }
      return q.limit === undefined ? notes : notes.slice(0, q.limit);
    });
    vi.mocked(getApi().countNotes).mockImplementation(async (q: NoteQuery, ticket?: number) => {
      asked.push(['count', q.search, ticket]);
      return storeCount!;
    });
    await show();
    const wait = () => act(async () => new Promise((r) => setTimeout(r, 200)));
    act(() => useAppStore.getState().setSearch('apfel'));
    await wait();
    act(() => useAppStore.getState().setSearch('birne'));
    await wait();
    late.resolve();
    await wait();
    expect(toasts()).toEqual([]);
    expect(document.querySelector('.list-head .count')!.textContent).toBe('5.000 von 9.000 Notizen');
    const ticket = (what: string, search: string | undefined) =>
      asked.filter(([w, s]) => w === what && s === search).map(([, , t]) => t);
    const [all] = ticket('list', undefined);
    const [apfel] = ticket('list', 'apfel');
    const [birne] = ticket('list', 'birne');
    expect(all).toBeLessThan(apfel!);
    expect(apfel).toBeLessThan(birne!);
    // The rows of one search and its count carry one number.
    expect(new Set([...ticket('list', 'birne'), ...ticket('count', 'birne')])).toEqual(new Set([birne]));
    expect(ticket('list', 'apfel')).toEqual([apfel, apfel]);
  });
});

describe('the count of a typed search', () => {
  // Types two searches into a cut list and changes the data under the
  // second; each list's rest and each count wait to be let through. Notes
  // what was asked, in order, and every text the header's count showed.
  async function typeTwoSearches(onStep: (step: string, count: string) => void = () => undefined) {
    notes = Array.from({ length: 5000 }, (_, i) => note('n' + i));
    const totals: Record<string, number> = { apfel: 8000, apfelb: 7000 };
    const asked: string[] = [];
    const wholeLists = new Map<string, ReturnType<typeof deferred>>();
    const countAnswers = new Map<string, ReturnType<typeof deferred>>();
    const held = (m: Map<string, ReturnType<typeof deferred>>, k: string) => {
      if (!m.has(k)) m.set(k, deferred());
      return m.get(k)!;
    };
    vi.mocked(getApi().listNotes).mockImplementation(async (q: NoteQuery) => {
      asked.push(`${q.limit === undefined ? 'list' : 'first'} ${q.search ?? ''}`);
      if (q.limit !== undefined) return notes.slice(0, q.limit);
      if (q.search) await held(wholeLists, q.search).promise;
      return notes;
    });
    vi.mocked(getApi().countNotes).mockImplementation(async (q: NoteQuery) => {
      asked.push(`count ${q.search ?? ''}`);
      await held(countAnswers, q.search ?? '').promise;
      return totals[q.search!]!;
    });
    await show(library({ counts: { ...EMPTY_LIBRARY.counts, all: 11_371 } }));
    const count = () => document.querySelector('.list-head .count')!.textContent!;
    onStep('start', count());
    asked.length = 0;
    const seen: string[] = [];
    const watch = new MutationObserver(() => seen.push(count()));
    watch.observe(document.querySelector('.list-head .count')!, { childList: true, subtree: true, characterData: true });
    const pause = () => act(async () => new Promise((r) => setTimeout(r, 200)));
    const release = async (m: Map<string, ReturnType<typeof deferred>>, k: string) => {
      await act(async () => held(m, k).resolve(undefined));
      await pause();
    };

    act(() => useAppStore.getState().setSearch('apfel'));
    await pause();
    await release(wholeLists, 'apfel');
    onStep('apfel listed', count());
    await release(countAnswers, 'apfel');
    onStep('apfel counted', count());

    act(() => useAppStore.getState().setSearch('apfelb'));
    await pause();
    await release(countAnswers, 'apfelb');
    await release(wholeLists, 'apfelb');
    onStep('apfelb listed', count());

    countAnswers.delete('apfelb');
    wholeLists.delete('apfelb');
    totals.apfelb = 7001;
    act(() => useAppStore.getState().bump());
    await pause();
    onStep('data changed', count());
    await release(wholeLists, 'apfelb');
    await release(countAnswers, 'apfelb');
    onStep('apfelb counted again', count());
    watch.disconnect();
    return { asked, seen };
  }

  it('is asked once per search and data, after the first rows and the rest of the list', async () => {
    const { asked } = await typeTwoSearches();
    expect(asked).toEqual([
      'first apfel', 'list apfel', 'count apfel',
      'first apfelb', 'list apfelb', 'count apfelb',
      'list apfelb', 'count apfelb',
    ]); // prettier-ignore
  });

  it('shows the previous total or nothing until the new one is in, never the list length', async () => {
    const steps: [string, string][] = [];
    const { seen } = await typeTwoSearches((step, count) => steps.push([step, count]));
    expect(steps).toEqual([
      ['start', '5.000 von 11.371 Notizen'],
      ['apfel listed', ''],
      ['apfel counted', '5.000 von 8.000 Notizen'],
      ['apfelb listed', '5.000 von 7.000 Notizen'],
      ['data changed', '5.000 von 7.000 Notizen'],
      ['apfelb counted again', '5.000 von 7.001 Notizen'],
    ]);
    expect(new Set(seen)).toEqual(new Set(['', '5.000 von 8.000 Notizen', '5.000 von 7.000 Notizen', '5.000 von 7.001 Notizen']));
  });
});

describe('scroll position', () => {
  // jsdom has no layout: the scroller's position is set and read by hand.
  it.each([
    ['changed data of the same list keeps it', () => useAppStore.getState().bump(), 500],
    ['a new search starts at the top', () => useAppStore.getState().setSearch('x'), 0],
    ['another sort starts at the top', () => useAppStore.getState().setSort('titleAsc'), 0],
  ])('%s', async (_what, change, want) => {
    notes = Array.from({ length: 200 }, (_, i) => note('n' + i));
    await show();
    const scroller = document.querySelector<HTMLElement>('.list-scroll')!;
    scroller.scrollTop = 500;
    act(() => change());
    await act(async () => new Promise((r) => setTimeout(r, 200)));
    expect(scroller.scrollTop).toBe(want);
  });
});

describe('count in the header', () => {
  const counts = (extra: Partial<Library['counts']>) => ({ ...EMPTY_LIBRARY.counts, ...extra });
  const inStack = (id: string, stackId: string | null): Notebook => ({ ...notebook(id, id), stackId });
  const child = (id: string, parentId: string): Tag => ({ ...tag(id), parentId });
  const cases: {
    name: string;
    view: View;
    search?: string;
    shown: number;
    lib: Partial<Library>;
    store?: number | null;
    text: string;
    asked?: NoteQuery;
  }[] = [
    { name: 'all, cut', view: { kind: 'all' }, shown: 5000, lib: { counts: counts({ all: 11_371 }) }, text: '5.000 von 11.371 Notizen' },
    { name: 'all, not cut', view: { kind: 'all' }, shown: 4999, lib: { counts: counts({ all: 11_371 }) }, text: '4.999 Notizen' },
    { name: 'all, exactly full', view: { kind: 'all' }, shown: 5000, lib: { counts: counts({ all: 5000 }) }, text: '5.000 Notizen' },
    { name: 'one note', view: { kind: 'all' }, shown: 1, lib: { counts: counts({ all: 1 }) }, text: '1 Notiz' },
    { name: 'trash', view: { kind: 'trash' }, shown: 5000, lib: { counts: counts({ trash: 6000 }) }, text: '5.000 von 6.000 Notizen' },
    { name: 'pinned', view: { kind: 'pinned' }, shown: 5000, lib: { counts: counts({ pinned: 5001 }) }, text: '5.000 von 5.001 Notizen' },
    { name: 'shared', view: { kind: 'shared' }, shown: 5000, lib: { counts: counts({ shared: 7000 }) }, text: '5.000 von 7.000 Notizen' },
    {
      name: 'notebook',
      view: { kind: 'notebook', id: 'nb1' },
      shown: 5000,
      lib: { counts: counts({ perNotebook: { nb1: 6000, nb2: 9 } }) },
      text: '5.000 von 6.000 Notizen',
    },
    {
      name: 'stack',
      view: { kind: 'stack', id: 's1' },
      shown: 5000,
      lib: {
        notebooks: [inStack('nb1', 's1'), inStack('nb2', 's1'), inStack('nb3', null)],
        counts: counts({ perNotebook: { nb1: 3000, nb2: 2500, nb3: 9000 } }),
      },
      text: '5.000 von 5.500 Notizen',
    },
    { name: 'tag', view: { kind: 'tag', id: 't1' }, shown: 5000, lib: { counts: counts({ perTag: { t1: 5200 } }) }, text: '5.000 von 5.200 Notizen' },
    {
      name: 'tag with sub-tags: counted by the store',
      view: { kind: 'tag', id: 't1' },
      shown: 5000,
      lib: { tags: [tag('t1'), child('t2', 't1')], counts: counts({ perTag: { t1: 10, t2: 10 } }) },
      store: 12_000,
      text: '5.000 von 12.000 Notizen',
      asked: { sort: 'updatedDesc', tagId: 't1' },
    },
    {
      name: 'reminders: counted by the store',
      view: { kind: 'reminders' },
      shown: 5000,
      lib: { counts: counts({ reminders: 4000 }) },
      store: 5300,
      text: '5.000 von 5.300 Notizen',
      asked: { sort: 'reminderAsc', remindersOnly: true },
    },
    {
      name: 'search: counted by the store',
      view: { kind: 'notebook', id: 'nb1' },
      search: 'apfel',
      shown: 5000,
      lib: { counts: counts({ perNotebook: { nb1: 90_000 } }) },
      store: 8000,
      text: '5.000 von 8.000 Notizen',
      asked: { sort: 'updatedDesc', notebookId: 'nb1', search: 'apfel' },
    },
    {
      name: 'saved search: counted by the store',
      view: { kind: 'saved', id: 'q1', query: 'tag:x' },
      shown: 5000,
      lib: {},
      store: 10_000,
      text: '5.000 von 10.000 Notizen',
      asked: { sort: 'updatedDesc', search: 'tag:x' },
    },
    {
      name: 'search whose count fails',
      view: { kind: 'all' },
      search: 'apfel',
      shown: 5000,
      lib: { counts: counts({ all: 11_371 }) },
      store: null,
      text: '5.000 Notizen',
      asked: { sort: 'updatedDesc', search: 'apfel' },
    },
    {
      name: 'search, not cut: nothing counted',
      view: { kind: 'all' },
      search: 'apfel',
      shown: 12,
      lib: { counts: counts({ all: 11_371 }) },
      store: 99,
      text: '12 Notizen',
    },
  ];

  it.each(cases)('$name', async (c) => {
    useAppStore.setState({ view: c.view, search: c.search ?? '' });
    notes = Array.from({ length: c.shown }, (_, i) => note('n' + i));
    storeCount = c.store ?? null;
    await show(library(c.lib));
    await waitFor(() => expect(document.querySelector('.list-head .count')!.textContent).toBe(c.text));
    if (c.asked) {
      await waitFor(() => expect(countQueries).toEqual([c.asked]));
    } else {
      await act(async () => new Promise((r) => setTimeout(r, 200)));
      expect(countQueries).toEqual([]);
    }
    expect(document.querySelector('.list-head .count')!.textContent).toBe(c.text);
  });
});

describe('selection by click', () => {
  it('opens a note on a plain click, toggles with Ctrl and reduces with a plain click', async () => {
    await show();
    fireEvent.click(row('b'));
    expect(useAppStore.getState().selectedId).toBe('b');
    expect(useAppStore.getState().mobileEditor).toBe(true);
    fireEvent.click(row('c'), { ctrlKey: true });
    fireEvent.click(row('e'), { metaKey: true });
    expect(useAppStore.getState().selectedIds).toEqual(['b', 'c', 'e']);
    expect(useAppStore.getState().selectedId).toBe('b');
    expect(selectedRows()).toEqual(['b', 'c', 'e']);
    expect(document.querySelector('.bulk-bar')!.textContent).toContain('3 ausgewählt');
    fireEvent.click(row('d'));
    expect(useAppStore.getState().selectedIds).toEqual(['d']);
    expect(selectedRows()).toEqual(['d']);
    expect(document.querySelector('.bulk-bar')).toBeNull();
  });

  it('selects a range with Shift from the anchor and keeps the open note', async () => {
    await show();
    fireEvent.click(row('e'));
    fireEvent.click(row('b'), { shiftKey: true });
    expect(useAppStore.getState().selectedIds).toEqual(['b', 'c', 'd', 'e']);
    expect(useAppStore.getState().selectedId).toBe('e');
    // The anchor stays at e.
    fireEvent.click(row('d'), { shiftKey: true });
    expect(useAppStore.getState().selectedIds).toEqual(['d', 'e']);
  });

  it('keeps the anchor across a change of view', async () => {
    await show();
    fireEvent.click(row('a'));
    act(() => useAppStore.getState().setView({ kind: 'pinned' }));
    await flush();
    fireEvent.click(row('c'), { shiftKey: true });
    expect(useAppStore.getState().selectedIds).toEqual(['a', 'b', 'c']);
  });

  it('"Aufheben" reduces the selection to the open note', async () => {
    await show();
    fireEvent.click(row('a'));
    fireEvent.click(row('b'), { ctrlKey: true });
    fireEvent.click(row('c'), { ctrlKey: true });
    fireEvent.click(screen.getByText('Aufheben'));
    expect(useAppStore.getState().selectedIds).toEqual(['a']);
  });
});

describe('note actions', () => {
  it('a right-click on an unselected row acts on it alone and opens it', async () => {
    await show();
    fireEvent.click(row('a'));
    fireEvent.click(row('b'), { ctrlKey: true });
    fireEvent.click(row('c'), { ctrlKey: true });
    fireEvent.contextMenu(row('e'));
    expect(useAppStore.getState().selectedId).toBe('e');
    expect(useAppStore.getState().selectedIds).toEqual(['e']);
    expect(menuLabels()[0]).toBe('Duplizieren');
  });

  it('a right-click inside a multi-selection acts on all selected notes', async () => {
    await show();
    fireEvent.click(row('a'));
    fireEvent.click(row('c'), { ctrlKey: true });
    fireEvent.contextMenu(row('c'));
    expect(menuLabels()).not.toContain('Duplizieren');
    menuItem('In den Papierkorb').onClick!();
    await flush();
    expect(calls).toEqual(['trashNote a', 'trashNote c']);
    expect(useAppStore.getState().selectedId).toBeNull();
    expect(toasts()).toEqual(['2 Notizen im Papierkorb']);
  });

  it('trashing another note leaves the open note open', async () => {
    await show();
    fireEvent.click(row('a'));
    fireEvent.click(row('b'), { ctrlKey: true });
    fireEvent.click(row('a'), { ctrlKey: true });
    expect(useAppStore.getState().selectedIds).toEqual(['b']);
    fireEvent.contextMenu(row('b'));
    const before = useAppStore.getState().version;
    menuItem('In den Papierkorb').onClick!();
    await flush();
    expect(calls).toEqual(['trashNote b']);
    expect(useAppStore.getState().selectedId).toBe('a');
    expect(useAppStore.getState().version).toBe(before + 1);
    expect(toasts()).toEqual(['Notiz im Papierkorb']);
  });

  it.each([
    { name: 'one note', selected: ['b'], toast: 'Notiz im Papierkorb', back: ['restoreNote b'] },
    {
      name: 'a pinned note and another',
      selected: ['a', 'c'],
      toast: '2 Notizen im Papierkorb',
      back: ['restoreNote a', 'updateNote a {"pinned":true}', 'restoreNote c'],
    },
  ])('trashing $name from the menu can be undone, pins kept', async ({ selected, toast, back }) => {
    notes = [note('a', { pinned: true }), note('b'), note('c')];
    await show();
    act(() => useAppStore.getState().setSelectedIds(selected));
    fireEvent.contextMenu(row(selected[0]));
    menuItem('In den Papierkorb').onClick!();
    await flush();
    expect(calls).toEqual(selected.map((id) => 'trashNote ' + id));
    const shown = useToastStore.getState().toasts;
    expect(shown.map((t) => [t.text, t.action?.label])).toEqual([[toast, 'Rückgängig']]);
    calls.length = 0;
    const before = useAppStore.getState().version;
    act(() => shown[0].action!.run());
    await flush();
    expect(calls).toEqual(back);
    expect(useAppStore.getState().version).toBe(before + 1);
  });

  it('pins all when any is unpinned and unpins when all are pinned', async () => {
    notes = [note('a', { pinned: true }), note('b', { pinned: true }), note('c')];
    await show();
    act(() => useAppStore.getState().setSelectedIds(['a', 'b', 'c']));
    fireEvent.contextMenu(row('a'));
    menuItem('Anheften / Lösen').onClick!();
    await flush();
    expect(calls).toEqual(['updateNote a {"pinned":true}', 'updateNote b {"pinned":true}', 'updateNote c {"pinned":true}']);

    calls.length = 0;
    notes = [note('a', { pinned: true }), note('b', { pinned: true }), note('c', { pinned: true })];
    act(() => useAppStore.getState().bump());
    await flush();
    act(() => useAppStore.getState().setSelectedIds(['a', 'b', 'c']));
    fireEvent.contextMenu(row('a'));
    menuItem('Anheften / Lösen').onClick!();
    await flush();
    expect(calls).toEqual(['updateNote a {"pinned":false}', 'updateNote b {"pinned":false}', 'updateNote c {"pinned":false}']);
  });

  it('offers at most 15 notebooks to move to', async () => {
    const many = Array.from({ length: 20 }, (_, i) => notebook('nb' + i, 'Buch ' + i));
    await show(library({ notebooks: many }));
    fireEvent.contextMenu(row('a'));
    const moves = menuLabels().filter((l) => l.startsWith('Verschieben nach'));
    expect(moves).toHaveLength(15);
    expect(moves[0]).toBe('Verschieben nach „Buch 0“');
  });

  it('stops at the first failure, reloads nothing and shows the error', async () => {
    await show();
    act(() => useAppStore.getState().setSelectedIds(['a', 'b', 'c']));
    failOn = 'updateNote b';
    fireEvent.contextMenu(row('a'));
    const before = useAppStore.getState().version;
    menuItem('Verschieben nach „Projekte“').onClick!();
    await flush();
    expect(calls).toEqual(['updateNote a {"notebookId":"nb1"}']);
    expect(useAppStore.getState().version).toBe(before);
    expect(toasts()).toEqual(['Nicht gefunden: updateNote b {"notebookId":"nb1"}']);
  });

  it('duplicates one note and opens the copy', async () => {
    await show();
    fireEvent.contextMenu(row('b'));
    menuItem('Duplizieren').onClick!();
    await flush();
    expect(calls).toEqual(['duplicateNote b']);
    expect(useAppStore.getState().selectedId).toBe('copy');
    expect(toasts()).toEqual(['Notiz dupliziert']);
  });

  it.each([
    ['Duplizieren', 'duplicateNote b'],
    ['Exportieren als ENEX', 'exportInteractive ["b"] enex'],
    ['Exportieren als Markdown', 'exportInteractive ["b"] markdown'],
    ['Exportieren als HTML', 'exportInteractive ["b"] html'],
  ])('"%s" sends the text just typed in the editor first', async (label, command) => {
    await show();
    noteSaver.change('b', 'content', '<p>eben getippt</p>');
    fireEvent.contextMenu(row('b'));
    menuItem(label).onClick!();
    await flush();
    expect(calls).toEqual(['updateNote b {"content":"<p>eben getippt</p>"}', command]);
  });

  it('shows nothing for a cancelled export and reloads nothing', async () => {
    await show();
    fireEvent.contextMenu(row('b'));
    const before = useAppStore.getState().version;
    menuItem('Exportieren als Markdown').onClick!();
    await flush();
    expect(calls).toEqual(['exportInteractive ["b"] markdown']);
    expect(toasts()).toEqual([]);
    expect(useAppStore.getState().version).toBe(before);
  });

  it('offers restore and delete in the trash', async () => {
    useAppStore.setState({ view: { kind: 'trash' } });
    notes = [note('a', { trashedAt: NOW }), note('b', { trashedAt: NOW })];
    await show();
    act(() => useAppStore.getState().setSelectedIds(['a', 'b']));
    fireEvent.contextMenu(row('a'));
    expect(menuLabels()).toEqual(['2 Notizen wiederherstellen', 'Endgültig löschen']);
    menuItem('Endgültig löschen').onClick!();
    await flush();
    expect(useDialogStore.getState().request).toMatchObject({
      type: 'confirm',
      title: 'Endgültig löschen?',
      message: '2 Notizen werden unwiderruflich gelöscht.',
    });
    fireEvent.click(screen.getByText('Löschen'));
    await flush();
    expect(calls).toEqual(['deleteNoteForever a', 'deleteNoteForever b']);
  });
});

describe('header tools', () => {
  it('"Leeren" names the number of trashed notes, not the rows a search left', async () => {
    useAppStore.setState({ view: { kind: 'trash' }, search: 'x' });
    notes = [note('a', { trashedAt: NOW })];
    const lib = library({ counts: { ...EMPTY_LIBRARY.counts, trash: 7 } });
    await show(lib);
    await act(async () => new Promise((r) => setTimeout(r, 200)));
    fireEvent.click(screen.getByText('Leeren'));
    expect(useDialogStore.getState().request).toMatchObject({
      title: 'Papierkorb leeren?',
      message: '7 Notizen werden endgültig gelöscht.',
    });
    fireEvent.click(screen.getAllByText('Leeren').at(-1)!);
    await flush();
    expect(calls).toEqual(['emptyTrash']);
    expect(toasts()).toEqual(['Papierkorb geleert']);
  });

  it('sorts through the menu with a tick on the current sort', async () => {
    await show();
    fireEvent.click(screen.getByLabelText('Sortieren'));
    const items = useMenuStore.getState().menu!.items as Extract<MenuItem, { label: string }>[];
    expect(items.map((i) => i.label)).toEqual([
      'Zuletzt geändert',
      'Älteste Änderung zuerst',
      'Neueste zuerst',
      'Älteste zuerst',
      'Titel A–Z',
      'Titel Z–A',
      'Erinnerung',
    ]);
    expect(items.filter((i) => i.checked).map((i) => i.label)).toEqual(['Zuletzt geändert']);
    act(() => items[4].onClick!());
    expect(useAppStore.getState().sort).toBe('titleAsc');
    expect(localStorage.getItem('tarvellon.sort')).toBe('"titleAsc"');
  });

  it('switches the list mode', async () => {
    await show();
    fireEvent.click(screen.getByLabelText('Kompakte Liste'));
    expect(useAppStore.getState().listMode).toBe('compact');
    fireEvent.click(screen.getByLabelText('Karten mit Vorschau'));
    expect(useAppStore.getState().listMode).toBe('cards');
  });

  it('saves the typed search text alone', async () => {
    useAppStore.setState({ view: { kind: 'notebook', id: 'nb1' }, search: 'todo:true' });
    await show();
    await act(async () => new Promise((r) => setTimeout(r, 200)));
    expect(document.querySelector('.search-hint')!.textContent).toBe(
      'Suche: todo:true · Filter wie tag: notebook: todo:true created:week',
    );
    fireEvent.click(screen.getByLabelText('Suche speichern'));
    fireEvent.click(screen.getByText('Speichern'));
    await flush();
    expect(calls).toEqual(['createSavedSearch todo:true todo:true']);
    expect(toasts()).toEqual(['Suche gespeichert']);
  });
});

describe('empty states', () => {
  it('shows the search text between quotes, blanks included, without hint or save button', async () => {
    useAppStore.setState({ search: '  ' });
    notes = [];
    await show();
    await act(async () => new Promise((r) => setTimeout(r, 200)));
    expect(document.querySelector('.empty')!.textContent).toBe('Keine Treffer für „  “.');
    expect(document.querySelector('.search-hint')).toBeNull();
    expect(screen.queryByLabelText('Suche speichern')).toBeNull();
  });

  it('shows the empty trash', async () => {
    useAppStore.setState({ view: { kind: 'trash' } });
    notes = [];
    await show();
    expect(document.querySelector('.empty')!.textContent).toBe('Der Papierkorb ist leer.');
    expect(screen.queryByText('Leeren')).toBeNull();
  });

  it('offers a new note, and in a tag view all notes', async () => {
    useAppStore.setState({ view: { kind: 'tag', id: 't1' } });
    notes = [];
    const { onNewNote } = await show();
    expect(document.querySelector('.empty p')!.textContent).toBe('Hier ist noch nichts.');
    fireEvent.click(screen.getByText('Neue Notiz'));
    expect(onNewNote).toHaveBeenCalledWith();
    fireEvent.click(screen.getByText('Alle Notizen anzeigen'));
    expect(useAppStore.getState().view).toEqual({ kind: 'all' });
  });

  it('offers no new note in the reminders view', async () => {
    useAppStore.setState({ view: { kind: 'reminders' } });
    notes = [];
    await show();
    expect(document.querySelector('.empty')!.textContent).toBe('Hier ist noch nichts.');
  });
});

describe('a first pull', () => {
  const pulling = (received: number, receivedTotal: number | null = null) =>
    useAppStore.getState().setSyncProgress({
      phase: 'records', sent: 0, received, receivedTotal, file: 0, files: 0, done: false, firstPull: true,
    }); // prettier-ignore
  const count = () => document.querySelector('.list-head .count')!.textContent;
  const empty = () => document.querySelector('.empty')?.textContent ?? null;

  // An empty view says it is loading, with what the pull has received; notes already there stay listed.
  it.each([
    ['all notes', { kind: 'all' }, ''],
    ['a notebook', { kind: 'notebook', id: 'nb1' }, ''],
    ['the trash', { kind: 'trash' }, ''],
    ['a search', { kind: 'all' }, 'apfel'],
  ] as [string, View, string][])('%s is loading while it runs', async (_what, view, search) => {
    useAppStore.setState({ view, search, firstPullDue: true });
    notes = [];
    await show(library({ counts: { ...EMPTY_LIBRARY.counts } }));
    await act(async () => new Promise((r) => setTimeout(r, 200)));
    expect([count(), empty()]).toEqual(['Notizen werden geladen …', 'Notizen werden geladen …']);
    act(() => pulling(1200, 20000));
    expect([count(), empty()]).toEqual(['Notizen werden geladen … 1.200 von 20.000 Einträgen', 'Notizen werden geladen …']);
  });

  it('keeps the notes already there listed', async () => {
    useAppStore.setState({ firstPullDue: false });
    notes = [note('a'), note('b')];
    await show();
    expect(count()).toBe('2 Notizen');
    act(() => pulling(5));
    expect([count(), empty(), rows().length]).toEqual(['Notizen werden geladen … 5 Einträge', null, 2]);
  });
});

describe('templates view', () => {
  const template = (id: string, name: string, builtin: boolean): Template => ({
    id, name, content: '', builtin, createdAt: 0, updatedAt: 0, deleted: false,
  });

  it('lists templates, uses them and deletes own ones', async () => {
    useAppStore.setState({ view: { kind: 'templates' } });
    const lib = library({ templates: [template('b1', 'Meeting', true), template('o1', 'Eigene', false)] });
    const { onNewNote } = await show(lib);
    expect(screen.getByRole('heading').textContent).toBe('Vorlagen');
    expect(document.querySelector('.list-head .count')!.textContent).toBe('2 Vorlagen');
    const metas = Array.from(document.querySelectorAll('.template-row .note-row-meta')).map((m) => m.textContent);
    expect(metas).toEqual(['Mitgeliefert', 'Eigene Vorlage']);
    expect(screen.getAllByLabelText('Vorlage löschen')).toHaveLength(1);
    fireEvent.click(screen.getAllByText('Verwenden')[0]);
    expect(onNewNote).toHaveBeenCalledWith('b1');

    // A right-click deletes at once; built-in templates have no menu.
    fireEvent.contextMenu(document.querySelectorAll('.template-row')[0]);
    expect(useMenuStore.getState().menu).toBeNull();
    fireEvent.contextMenu(document.querySelectorAll('.template-row')[1]);
    menuItem('Vorlage löschen').onClick!();
    await flush();
    expect(calls).toEqual(['deleteTemplate o1']);
    expect(toasts()).toEqual(['Vorlage gelöscht']);

    fireEvent.click(screen.getByText('Fertig'));
    expect(useAppStore.getState().view).toEqual({ kind: 'all' });
  });
});
