// The App root's own wiring, with the views replaced by stand-ins and a fake
// adapter: events, start-up work, timers, deep links, the first note, new
// notes and dropped files.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import type { AccountStatus, ImportProgress, ImportResult, NewNote, NoteQuery, NoteSummary, Template } from '../api/types';
import type { Library } from '../state/hooks';
import { initialState, useAppStore } from '../state/store';
import type { View } from '../state/view';
import { deferred, fakeApi, fakeNote, fakeSummary, fakeTag, SIGNED_OUT, type FakeApi } from '../testing/fakeApi';
import { ACCOUNT_POLL_MS, App, PENDING_DELAY_MS, RECOGNITION_DELAY_MS, REMINDER_BUMP_MS } from './App';
import { endKeyHold } from './keyHold';
import { resetSyncForTests, setRecognizer } from './sync';
import { useToastStore } from './toasts';

vi.mock('../views/Sidebar', () => ({
  Sidebar: (p: { onNewNote: (t?: string) => void; onImport: () => void }) => (
    <nav className="sidebar">
      <button type="button" onClick={() => p.onNewNote()}>
        Neue Notiz
      </button>
      <button type="button" onClick={() => p.onImport()}>
        Importieren
      </button>
    </nav>
  ),
}));
vi.mock('../views/NoteList', () => ({
  NoteList: () => <section className="note-list" data-testid="list" />,
}));
// Like the pane, it opens the selected note and so ends a hold of keys for it.
vi.mock('../editor/EditorPane', async () => {
  const { useEffect } = await import('react');
  const { useAppStore: store } = await import('../state/store');
  const { releaseKeyHold } = await import('./keyHold');
  return {
    EditorPane: () => {
      const id = store((s) => s.selectedId);
      useEffect(() => {
        if (id) releaseKeyHold(id);
      }, [id]);
      return (
        <main className="editor-pane">
          <div className="prose" data-testid="editor-text" />
        </main>
      );
    },
  };
});
vi.mock('../views/HomeView', () => ({
  HomeView: () => <main className="home-pane" />,
}));
vi.mock('../views/TasksView', () => ({
  TasksView: () => <section className="tasks-pane" />,
}));

const summary = (id: string, title = id): NoteSummary => fakeSummary(id, { title });

const template = (id: string, name: string, builtin: boolean): Template => ({
  id, name, content: `<p>${name}</p>`, builtin, createdAt: 0, updatedAt: 0, deleted: false,
});

const SIGNED_IN: AccountStatus = { loggedIn: true, email: 'a@b', server: 'https://s', lastSyncAt: null, pending: 0 };

interface Fake {
  api: FakeApi;
  status: AccountStatus;
  // The notes that the limit-1 pick of the first note finds.
  first: NoteSummary[];
  templates: Template[];
  listQueries: NoteQuery[];
  created: NewNote[];
  createFailure: string | null;
  imports: { files: File[]; notebookId: string | null }[];
  interactive: (string | null)[];
  importAnswer: ImportResult | null | string;
  statusCalls: number;
  syncs: number;
  // When set, the interactive import waits for this promise.
  importGate: Promise<void> | null;
  dropProgress: ((p: ImportProgress) => void) | null;
  // When set, the library lists wait for this promise.
  libraryGate: Promise<void> | null;
}

let fake: Fake;

function makeFake(): Fake {
  const f: Omit<Fake, 'api'> = {
    status: SIGNED_OUT,
    first: [summary('first')],
    templates: [],
    listQueries: [],
    created: [],
    createFailure: null,
    imports: [],
    interactive: [],
    importAnswer: { noteIds: [], errors: [] },
    statusCalls: 0,
    syncs: 0,
    importGate: null,
    dropProgress: null,
    libraryGate: null,
  };
  const lib = <T,>(value: T) => async () => {
    if (f.libraryGate) await f.libraryGate;
    return value;
  };
  const answerImport = async () => {
    if (typeof f.importAnswer === 'string') throw f.importAnswer;
    return f.importAnswer;
  };
  const api = fakeApi({
    listStacks: lib([]),
    listNotebooks: lib([]),
    // The tag the tag views show.
    listTags: lib([fakeTag('t1')]),
    counts: lib({ all: 0, trash: 0, reminders: 0, pinned: 0, shared: 0, perNotebook: {}, perTag: {} }),
    listTemplates: async () => {
      if (f.libraryGate) await f.libraryGate;
      return f.templates;
    },
    listSavedSearches: lib([]),
    listNotes: async (q) => {
      f.listQueries.push(q);
      return f.first;
    },
    createNote: async (n) => {
      f.created.push(n);
      if (f.createFailure) throw f.createFailure;
      return fakeNote('new-' + f.created.length);
    },
    importFiles: async (files, notebookId, onProgress) => {
      f.imports.push({ files, notebookId });
      f.dropProgress = onProgress ?? null;
      if (f.importGate) await f.importGate;
      return (await answerImport()) ?? { noteIds: [], errors: [] };
    },
    importInteractive: async (notebookId) => {
      f.interactive.push(notebookId);
      if (f.importGate) await f.importGate;
      return answerImport();
    },
    accountStatus: async () => {
      f.statusCalls++;
      return f.status;
    },
    syncNow: async () => {
      f.syncs++;
    },
  });
  return Object.assign(f, { api });
}

// Lets pending promises and zero-delay timers run.
async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function store() {
  return useAppStore.getState();
}

function toasts() {
  return useToastStore.getState().toasts.map((t) => ({ text: t.text, kind: t.kind, action: t.action?.label }));
}

function startIn(view: View, selectedId: string | null = null) {
  useAppStore.setState({ view, selectedId, selectedIds: selectedId ? [selectedId] : [] });
  return render(<App />);
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  history.replaceState(null, '', '/');
  useAppStore.setState(initialState());
  useToastStore.setState({ toasts: [] });
  resetSyncForTests();
  fake = makeFake();
  setApiForTests(fake.api);
});
afterEach(() => {
  cleanup();
  endKeyHold();
  setApiForTests(null);
  resetSyncForTests();
  vi.useRealTimers();
});

describe('reminder event', () => {
  it('shows "⏰ Erinnerung: " and the title, with "Öffnen" selecting the note', async () => {
    startIn({ kind: 'all' }, 'other');
    await settle();
    const version = store().version;
    act(() => fake.api.emit('reminder', summary('n1', 'Zahnarzt')));
    expect(toasts()).toEqual([{ text: '⏰ Erinnerung: Zahnarzt', kind: 'info', action: 'Öffnen' }]);
    await settle(REMINDER_BUMP_MS);
    expect(store().version).toBe(version + 1);
    fireEvent.click(screen.getByText('Öffnen'));
    expect(store()).toMatchObject({ selectedId: 'n1', mobileEditor: true });
    expect(toasts()).toEqual([]);
  });

  it('says "Ohne Titel" for an empty title and goes after 4 s', async () => {
    startIn({ kind: 'all' }, 'other');
    await settle();
    act(() => fake.api.emit('reminder', summary('n2', '')));
    expect(document.querySelector('.toast-text')?.textContent).toBe('⏰ Erinnerung: Ohne Titel');
    await settle(3_999);
    expect(toasts()).toHaveLength(1);
    await settle(1);
    expect(toasts()).toEqual([]);
    expect(store().selectedId).toBe('other');
  });

  // The home view has no editor: the note opens in the list of all notes.
  it.each([
    ['home', { kind: 'home' }, { kind: 'all' }],
    ['tasks', { kind: 'tasks' }, { kind: 'all' }],
    ['a notebook', { kind: 'notebook', id: 'nb' }, { kind: 'notebook', id: 'nb' }],
  ] as [string, View, View][])('"Öffnen" in %s shows the note in the editor', async (_what, view, shown) => {
    startIn(view, null);
    await settle();
    act(() => fake.api.emit('reminder', summary('n1', 'Zahnarzt')));
    fireEvent.click(screen.getByText('Öffnen'));
    await settle();
    expect(store()).toMatchObject({ view: shown, selectedId: 'n1', mobileEditor: true });
    expect(document.querySelector('.editor-pane')).not.toBeNull();
  });

  it('counts reminders that fall due together in one notice that opens the reminders', async () => {
    startIn({ kind: 'home' });
    await settle();
    // A few are named one by one.
    act(() => {
      for (let i = 0; i < 3; i++) fake.api.emit('reminder', summary('f' + i, 'Frist ' + i));
    });
    expect(toasts().map((t) => t.text)).toEqual(['⏰ Erinnerung: Frist 0', '⏰ Erinnerung: Frist 1', '⏰ Erinnerung: Frist 2']);
    await settle(4_000);
    expect(toasts()).toEqual([]);
    const version = store().version;
    act(() => {
      for (let i = 0; i < 400; i++) fake.api.emit('reminder', summary('r' + i, 'Termin ' + i));
    });
    expect(toasts()).toEqual([{ text: '⏰ 400 Erinnerungen sind fällig', kind: 'info', action: 'Anzeigen' }]);
    // The lists are read again once for them.
    await settle(REMINDER_BUMP_MS);
    expect(store().version).toBe(version + 1);
    // More while it shows join it, a reminder announced again is counted once, and it stays its full time again.
    await settle(3_000 - REMINDER_BUMP_MS);
    act(() => {
      fake.api.emit('reminder', summary('r0', 'Termin 0'));
      for (let i = 400; i < 1200; i++) fake.api.emit('reminder', summary('r' + i, 'Termin ' + i));
    });
    expect(toasts()).toEqual([{ text: '⏰ 1.200 Erinnerungen sind fällig', kind: 'info', action: 'Anzeigen' }]);
    await settle(3_999);
    expect(toasts()).toHaveLength(1);
    fireEvent.click(screen.getByText('Anzeigen'));
    expect(store().view).toEqual({ kind: 'reminders' });
    expect(toasts()).toEqual([]);
    // Once it is gone, the next reminders have their own notices until there are too many.
    act(() => {
      for (let i = 0; i < 3; i++) fake.api.emit('reminder', summary('s' + i, 'Später ' + i));
    });
    expect(toasts().map((t) => t.action)).toEqual(['Öffnen', 'Öffnen', 'Öffnen']);
    await settle(1_000);
    act(() => fake.api.emit('reminder', summary('s3', 'Später 3')));
    expect(toasts()).toEqual([{ text: '⏰ 4 Erinnerungen sind fällig', kind: 'info', action: 'Anzeigen' }]);
    await settle(4_000);
    expect(toasts()).toEqual([]);
  });

  it('a "data-changed" event raises the version', async () => {
    startIn({ kind: 'all' }, 'other');
    await settle();
    const version = store().version;
    act(() => fake.api.emit('change'));
    expect(store().version).toBe(version + 1);
    expect(toasts()).toEqual([]);
  });
});

describe('timers', () => {
  it('arms recognition at 3 s and the pending check at 4 s after start', async () => {
    const recognize = vi.fn(async () => 0);
    setRecognizer(recognize);
    startIn({ kind: 'all' }, 'x');
    await settle();
    // The start-up sync asked once.
    expect(fake.statusCalls).toBe(1);
    await settle(RECOGNITION_DELAY_MS - 1);
    expect(recognize).not.toHaveBeenCalled();
    await settle(1);
    expect(recognize).toHaveBeenCalledOnce();
    expect(fake.statusCalls).toBe(1);
    await settle(PENDING_DELAY_MS - RECOGNITION_DELAY_MS);
    expect(fake.statusCalls).toBe(2);
  });

  it('a burst of version changes leads to one run 3 s and one check 4 s after the last change', async () => {
    const recognize = vi.fn(async () => 0);
    setRecognizer(recognize);
    startIn({ kind: 'all' }, 'x');
    await settle();
    const calls = fake.statusCalls;
    for (let i = 0; i < 5; i++) {
      await settle(1_000);
      act(() => store().bump());
    }
    // 5 s after start: every timer was re-armed before it fired.
    expect(recognize).not.toHaveBeenCalled();
    expect(fake.statusCalls).toBe(calls);
    await settle(RECOGNITION_DELAY_MS);
    expect(recognize).toHaveBeenCalledOnce();
    await settle(PENDING_DELAY_MS - RECOGNITION_DELAY_MS);
    expect(fake.statusCalls).toBe(calls + 1);
    await settle(10_000);
    expect(recognize).toHaveBeenCalledOnce();
    expect(fake.statusCalls).toBe(calls + 1);
  });

  it('recognised text raises the version; a failure only goes to the console', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let answer: number | Error = 2;
    setRecognizer(async () => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    startIn({ kind: 'all' }, 'x');
    await settle();
    const version = store().version;
    await settle(RECOGNITION_DELAY_MS);
    expect(store().version).toBe(version + 1);
    answer = new Error('kaputt');
    await settle(RECOGNITION_DELAY_MS);
    expect(store().version).toBe(version + 1);
    expect(errors).toHaveBeenCalledWith('Texterkennung', answer);
    expect(toasts()).toEqual([]);
  });

  it('the pending check syncs when records wait; the sync it causes starts no further one', async () => {
    fake.status = { ...SIGNED_IN, pending: 3 };
    startIn({ kind: 'all' }, 'x');
    await settle();
    // The start-up sync.
    expect(fake.syncs).toBe(1);
    // Its version change re-armed the check; the upload is done by then.
    fake.status = { ...SIGNED_IN, pending: 0 };
    await settle(PENDING_DELAY_MS);
    expect(fake.syncs).toBe(1);
    fake.status = { ...SIGNED_IN, pending: 2 };
    act(() => store().bump());
    await settle(PENDING_DELAY_MS);
    expect(fake.syncs).toBe(2);
    expect(store().syncState).toBe('idle');
  });

  it('polls the account every 60 s and only ever sets "offline"', async () => {
    fake.status = SIGNED_IN;
    startIn({ kind: 'all' }, 'x');
    await settle(PENDING_DELAY_MS);
    act(() => store().setSync('error', 'Server nicht erreichbar: x'));
    const calls = fake.statusCalls;
    await settle(ACCOUNT_POLL_MS - PENDING_DELAY_MS - 1);
    expect(fake.statusCalls).toBe(calls);
    await settle(1);
    expect(fake.statusCalls).toBe(calls + 1);
    expect(store().syncState).toBe('error');
    fake.status = { ...SIGNED_OUT, sessionEnded: true };
    await settle(ACCOUNT_POLL_MS);
    expect(fake.statusCalls).toBe(calls + 2);
    // Signed out by the server: the session ended.
    expect(store()).toMatchObject({ syncState: 'offline', syncError: 'Sitzung abgelaufen, bitte neu anmelden' });
  });

  it('tearing the root down ends subscriptions, poll, fragment watch and timers', async () => {
    const recognize = vi.fn(async () => 0);
    setRecognizer(recognize);
    const view = startIn({ kind: 'all' }, 'x');
    await settle();
    const calls = fake.statusCalls;
    expect([fake.api.listening('change'), fake.api.listening('reminder')]).toEqual([1, 1]);
    view.unmount();
    expect([fake.api.listening('change'), fake.api.listening('reminder')]).toEqual([0, 0]);
    await settle(ACCOUNT_POLL_MS * 2);
    expect(fake.statusCalls).toBe(calls);
    expect(recognize).not.toHaveBeenCalled();
    history.replaceState(null, '', '/#note=late');
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    expect(store().selectedId).toBe('x');
  });
});

describe('deep link', () => {
  it('opens the note, switches home to all notes and drops only the fragment', async () => {
    history.replaceState(null, '', '/index.html?x=1#note=Ab_9-z');
    const entries = history.length;
    startIn({ kind: 'home' });
    await settle();
    expect(store().view).toEqual({ kind: 'all' });
    expect(store()).toMatchObject({ selectedId: 'Ab_9-z', mobileEditor: true });
    expect(location.pathname + location.search + location.hash).toBe('/index.html?x=1');
    expect(history.length).toBe(entries);
  });

  it('follows later changes of the fragment', async () => {
    startIn({ kind: 'tasks' }, 'x');
    await settle();
    location.hash = 'note=zweite';
    // The browser delivers the hashchange event in a later task.
    await vi.waitFor(() => expect(store().selectedId).toBe('zweite'), { timeout: 30_000 });
    expect(store().view).toEqual({ kind: 'all' });
    expect(location.hash).toBe('');
  });

  it('keeps any other view and keeps an unknown id selected', async () => {
    history.replaceState(null, '', '/#note=gibtsnicht');
    startIn({ kind: 'notebook', id: 'nb' });
    await settle();
    expect(store().view).toEqual({ kind: 'notebook', id: 'nb' });
    expect(store().selectedId).toBe('gibtsnicht');
    // No first note replaces it, and nothing is reported.
    expect(fake.listQueries.filter((q) => q.limit === 1)).toEqual([]);
    expect(toasts()).toEqual([]);
  });

  it('ignores fragments without a usable id', async () => {
    for (const hash of ['#note=', '#notiz=abc', '#note=%C3%A4']) {
      history.replaceState(null, '', '/' + hash);
      const r = startIn({ kind: 'home' });
      await settle();
      expect(store().view).toEqual({ kind: 'home' });
      expect(store().selectedId).toBeNull();
      expect(location.hash).toBe(hash);
      r.unmount();
    }
  });
});

describe('first note', () => {
  it('opens the first note of the view once the library has loaded, ignoring the search text', async () => {
    const gate = deferred();
    fake.libraryGate = gate.promise;
    useAppStore.setState({ sort: 'titleAsc' });
    startIn({ kind: 'tag', id: 't1' });
    useAppStore.setState({ search: 'suche' });
    await settle();
    expect(fake.listQueries).toEqual([]);
    gate.resolve();
    await settle();
    expect(fake.listQueries).toEqual([{ sort: 'titleAsc', tagId: 't1', limit: 1 }]);
    expect(store().selectedId).toBe('first');
  });

  it('does nothing in the home and task views, or when the view has no notes', async () => {
    for (const view of [{ kind: 'home' }, { kind: 'tasks' }] as View[]) {
      const r = startIn(view);
      await settle();
      r.unmount();
    }
    expect(fake.listQueries).toEqual([]);
    fake.first = [];
    startIn({ kind: 'trash' });
    await settle();
    expect(fake.listQueries).toEqual([{ sort: 'updatedDesc', trashed: true, limit: 1 }]);
    expect(store().selectedId).toBeNull();
  });

  it('keeps an open note across a view change and opens the first again once none is open', async () => {
    startIn({ kind: 'all' }, 'offen');
    await settle();
    act(() => store().setView({ kind: 'pinned' }));
    await settle();
    expect(store().selectedId).toBe('offen');
    expect(fake.listQueries).toEqual([]);
    act(() => store().select(null));
    await settle();
    expect(fake.listQueries).toEqual([{ sort: 'updatedDesc', pinnedOnly: true, limit: 1 }]);
    expect(store().selectedId).toBe('first');
  });

  it('a note chosen while the pick is under way stays chosen', async () => {
    const answer = deferred<NoteSummary[]>();
    fake.api.listNotes.mockImplementation((q) => {
      fake.listQueries.push(q);
      return answer.promise;
    });
    startIn({ kind: 'all' });
    await settle();
    expect(fake.listQueries).toHaveLength(1);
    act(() => store().select('gewählt'));
    answer.resolve([summary('first')]);
    await settle();
    expect(store().selectedId).toBe('gewählt');
  });
});

describe('new note', () => {
  const cases: {
    name: string;
    view: View;
    template?: Template;
    sent: NewNote;
    after: View;
  }[] = [
    {
      name: 'in all notes',
      view: { kind: 'all' },
      sent: { notebookId: null, title: '', content: '', tagIds: [] },
      after: { kind: 'all' },
    },
    {
      name: 'in the pinned view, which gives way to all notes',
      view: { kind: 'pinned' },
      sent: { notebookId: null, title: '', content: '', tagIds: [] },
      after: { kind: 'all' },
    },
    {
      name: 'in a notebook',
      view: { kind: 'notebook', id: 'nb2' },
      sent: { notebookId: 'nb2', title: '', content: '', tagIds: [] },
      after: { kind: 'notebook', id: 'nb2' },
    },
    {
      name: 'in a tag view, carrying the tag',
      view: { kind: 'tag', id: 't1' },
      sent: { notebookId: null, title: '', content: '', tagIds: ['t1'] },
      after: { kind: 'tag', id: 't1' },
    },
    {
      name: 'from the home view with an own template',
      view: { kind: 'home' },
      template: template('tp', 'Besprechung', false),
      sent: { notebookId: null, title: 'Besprechung', content: '<p>Besprechung</p>', tagIds: [] },
      after: { kind: 'all' },
    },
    {
      name: 'from a built-in template, with an empty title',
      view: { kind: 'tasks' },
      template: template('tb', 'Tagebuch', true),
      sent: { notebookId: null, title: '', content: '<p>Tagebuch</p>', tagIds: [] },
      after: { kind: 'all' },
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const { newNote } = await import('./App');
      fake.templates = c.template ? [c.template] : [];
      startIn(c.view, 'alt');
      useAppStore.setState({ search: 'etwas' });
      await settle();
      const version = store().version;
      await act(async () => {
        await newNote({ templates: fake.templates } as Library, c.template?.id);
      });
      expect(fake.created).toEqual([c.sent]);
      expect(store()).toMatchObject({
        view: c.after,
        search: '',
        selectedId: 'new-1',
        selectedIds: ['new-1'],
        mobileEditor: true,
      });
      expect(store().version).toBeGreaterThan(version);
    });
  }

  it('the sidebar button and Ctrl+N both make one', async () => {
    startIn({ kind: 'home' });
    await settle();
    fireEvent.click(screen.getByText('Neue Notiz'));
    await settle();
    expect(store()).toMatchObject({ view: { kind: 'all' }, selectedId: 'new-1' });
    // Also while typing in the note text.
    fireEvent.keyDown(screen.getByTestId('editor-text'), { key: 'n', ctrlKey: true });
    await settle();
    expect(fake.created).toHaveLength(2);
    expect(store().selectedId).toBe('new-2');
    fireEvent.keyDown(document.body, { key: 'N', ctrlKey: true, shiftKey: true });
    await settle();
    expect(fake.created).toHaveLength(2);
  });

  it('a failure is shown unchanged and changes nothing', async () => {
    fake.createFailure = 'Nicht gefunden: Notizbuch nb9';
    startIn({ kind: 'pinned' }, 'alt');
    await settle();
    fireEvent.keyDown(document.body, { key: 'n', ctrlKey: true });
    await settle();
    expect(toasts()).toEqual([{ text: 'Nicht gefunden: Notizbuch nb9', kind: 'error', action: undefined }]);
    expect(store()).toMatchObject({ view: { kind: 'pinned' }, selectedId: 'alt', mobileEditor: false });
  });
});

describe('import', () => {
  const file = (name: string) => new File(['x'], name, { type: 'text/plain' });

  function drop(target: Element, files: File[]) {
    fireEvent.dragOver(target, { dataTransfer: { types: ['Files'], files } });
    fireEvent.drop(target, { dataTransfer: { types: ['Files'], files } });
  }

  it('files dropped outside the editor go to the adapter for the current notebook', async () => {
    fake.importAnswer = { noteIds: ['i1', 'i2'], errors: [] };
    startIn({ kind: 'notebook', id: 'nb3' }, 'alt');
    await settle();
    const version = store().version;
    const files = [file('a.md'), file('b.txt')];
    drop(screen.getByTestId('list'), files);
    await settle();
    expect(fake.imports).toEqual([{ files, notebookId: 'nb3' }]);
    expect(toasts()).toEqual([{ text: '2 Notizen importiert', kind: 'success', action: undefined }]);
    expect(store().selectedId).toBe('i1');
    expect(store().version).toBe(version + 1);
  });

  it('shows the notes made and every failed file, joined by line breaks', async () => {
    fake.importAnswer = { noteIds: ['i1'], errors: ['a.enex: kaputt', 'b.enex: leer'] };
    startIn({ kind: 'all' }, 'alt');
    await settle();
    drop(screen.getByTestId('list'), [file('a.enex'), file('b.enex'), file('c.md')]);
    await settle();
    expect(toasts()).toEqual([
      { text: '1 Notiz importiert', kind: 'success', action: undefined },
      { text: 'a.enex: kaputt\nb.enex: leer', kind: 'error', action: undefined },
    ]);
    expect(screen.getByText(/a\.enex: kaputt/).textContent).toBe('a.enex: kaputt\nb.enex: leer');
  });

  it('only errors: no success toast and the selection stays', async () => {
    fake.importAnswer = { noteIds: [], errors: ['x.bin: Importfehler: nicht lesbar'] };
    startIn({ kind: 'all' }, 'alt');
    await settle();
    drop(screen.getByTestId('list'), [file('x.bin')]);
    await settle();
    expect(toasts()).toEqual([{ text: 'x.bin: Importfehler: nicht lesbar', kind: 'error', action: undefined }]);
    expect(store().selectedId).toBe('alt');
  });

  it('a failing import is shown unchanged', async () => {
    fake.importAnswer = 'Noch nicht verfügbar';
    startIn({ kind: 'all' }, 'alt');
    await settle();
    drop(screen.getByTestId('list'), [file('a.md')]);
    await settle();
    expect(toasts()).toEqual([{ text: 'Noch nicht verfügbar', kind: 'error', action: undefined }]);
  });

  it('leaves drops on the editor pane and drops without files alone', async () => {
    startIn({ kind: 'all' }, 'alt');
    await settle();
    drop(screen.getByTestId('editor-text'), [file('a.png')]);
    drop(screen.getByTestId('list'), []);
    await settle();
    expect(fake.imports).toEqual([]);
    expect(toasts()).toEqual([]);
  });

  it("the program's import shows its progress until the answer", async () => {
    const gate = deferred();
    fake.importGate = gate.promise;
    fake.importAnswer = { noteIds: ['i1', 'i2'], errors: [] };
    startIn({ kind: 'all' }, 'alt');
    await settle();
    fireEvent.click(screen.getByText('Importieren'));
    await settle();
    expect(screen.queryByTestId('import-progress')).toBeNull();
    act(() => fake.api.emit('importProgress', { file: 2, files: 3, notes: 1234, done: 250, total: 1000 }));
    const panel = screen.getByTestId('import-progress');
    expect(panel.textContent).toBe('Import läuft · Datei 2 von 3 · 1.234 Notizen importiert41 %');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('41');
    act(() => fake.api.emit('importProgress', { file: 1, files: 1, notes: 1, done: 0, total: 0 }));
    expect(screen.getByTestId('import-progress').textContent).toBe('Import läuft · 1 Notiz importiert');
    act(() => fake.api.emit('importProgress', { file: 3, files: 4, notes: 2, done: 0, total: 0 }));
    expect(screen.getByTestId('import-progress').textContent).toBe(
      'Import läuft · Datei 3 von 4 · 2 Notizen importiert50 %',
    );
    gate.resolve();
    await settle();
    expect(screen.queryByTestId('import-progress')).toBeNull();
    expect(fake.api.listening('importProgress')).toBe(0);
    expect(toasts()).toEqual([{ text: '2 Notizen importiert', kind: 'success', action: undefined }]);
  });

  it('a drop shows the progress of the page and of the program until the answer', async () => {
    const gate = deferred();
    fake.importGate = gate.promise;
    fake.importAnswer = { noteIds: ['i1'], errors: [] };
    startIn({ kind: 'all' }, 'alt');
    await settle();
    drop(screen.getByTestId('list'), [file('gross.enex')]);
    await settle();
    expect(screen.queryByTestId('import-progress')).toBeNull();
    act(() => fake.dropProgress!({ file: 1, files: 1, notes: 40, done: 40, total: 160 }));
    expect(screen.getByTestId('import-progress').textContent).toBe('Import läuft · 40 Notizen importiert25 %');
    act(() => fake.api.emit('importProgress', { file: 1, files: 1, notes: 80, done: 500, total: 1000 }));
    expect(screen.getByTestId('import-progress').textContent).toBe('Import läuft · 80 Notizen importiert50 %');
    gate.resolve();
    await settle();
    expect(screen.queryByTestId('import-progress')).toBeNull();
    expect(fake.api.listening('importProgress')).toBe(0);
    expect(toasts()).toEqual([{ text: '1 Notiz importiert', kind: 'success', action: undefined }]);
  });

  it('the import button opens the dialog; a cancelled dialog changes nothing', async () => {
    fake.importAnswer = null;
    startIn({ kind: 'notebook', id: 'nb4' }, 'alt');
    await settle();
    const version = store().version;
    fireEvent.click(screen.getByText('Importieren'));
    await settle();
    expect(fake.interactive).toEqual(['nb4']);
    expect(store().version).toBe(version);
    expect(toasts()).toEqual([]);
  });
});
