import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setApiForTests } from '../api/select';
import { SAVE_CONFLICT_TEXT, SaveConflict, type Note, type NotePatch, type SaveBase, type SyncProgress } from '../api/types';
import { noteSaver } from '../editor/pending';
import { extractTasks } from '../editor/tasks';
import { useToastStore } from '../frame/toasts';
import { EMPTY_LIBRARY } from '../state/hooks';
import { bumpVersion, initialState, useAppStore } from '../state/store';
import { deferred, fakeApi } from '../testing/fakeApi';
import { flush } from '../testing/flush';
import { LOADING_NOTES } from './home';
import { TasksView, writeTaskChange } from './TasksView';

const list = (...items: [string, boolean][]) =>
  '<ul data-type="taskList">' +
  items.map(([text, checked]) => `<li data-type="taskItem" data-checked="${checked}"><p>${text}</p></li>`).join('') +
  '</ul>';

// One note held by a fake program; every call is recorded in order.
let stored: string;
let calls: string[];
let pause: Promise<void>;
let fail: string | null;

const noteOf = (content: string): Note => ({
  id: 'n1', notebookId: 'nb', title: 'Liste', content, text: '', tagIds: [], pinned: false, reminderAt: null,
  reminderDone: false, trashedAt: null, sourceUrl: null, shareToken: null, createdAt: 0, updatedAt: 0, deleted: false,
});

function tasksApi() {
  return fakeApi({
    listTaskNotes: async () => [{ id: 'n1', title: 'Liste', notebookId: 'nb', content: stored, updatedAt: 0 }],
    getNote: async () => {
      calls.push('get');
      return noteOf(stored);
    },
    updateNote: async (_id, patch) => {
      await pause;
      if (fail) throw fail;
      calls.push('update ' + JSON.stringify(extractTasks(noteOf(patch.content!)).map((t) => [t.text, t.checked])));
      stored = patch.content!;
      return noteOf(stored);
    },
  });
}

beforeEach(() => {
  useAppStore.setState({ ...initialState(), view: { kind: 'tasks' } });
  useToastStore.setState({ toasts: [] });
  stored = list(['Eins', false], ['Zwei', false]);
  calls = [];
  pause = Promise.resolve();
  fail = null;
  setApiForTests(tasksApi());
});
afterEach(() => {
  cleanup();
  noteSaver.discard('n1');
  setApiForTests(null);
});

describe('writeTaskChange', () => {
  it('sends a waiting editor change of the note first and ticks on top of it', async () => {
    const [eins] = extractTasks(noteOf(stored));
    noteSaver.change('n1', 'content', list(['Eins', false], ['Zwei getippt', false]));
    await writeTaskChange(eins, { checked: true });
    expect(calls).toEqual([
      'update [["Eins",false],["Zwei getippt",false]]',
      'get',
      'update [["Eins",true],["Zwei getippt",false]]',
    ]);
  });

  it('changes nothing when the item at that place is another task now, and reloads', async () => {
    const [, zwei] = extractTasks(noteOf(stored));
    stored = list(['Neu', false], ['Eins', false], ['Zwei', false]);
    const version = useAppStore.getState().version;
    await writeTaskChange(zwei, { checked: true });
    expect(calls).toEqual(['get']);
    expect(useAppStore.getState().version).toBe(version + 1);
  });

  it('runs quick changes of one note one after another, so none undoes another, and reloads once', async () => {
    const answer = deferred();
    pause = answer.promise;
    const [eins, zwei] = extractTasks(noteOf(stored));
    const version = useAppStore.getState().version;
    const writes = [writeTaskChange(eins, { checked: true }), writeTaskChange(zwei, { priority: 'high' }), writeTaskChange(eins, { checked: false })];
    await flush();
    answer.resolve();
    await Promise.all(writes);
    expect(calls).toEqual([
      'get',
      'update [["Eins",true],["Zwei",false]]',
      'get',
      'update [["Eins",true],["Zwei",false]]',
      'get',
      'update [["Eins",false],["Zwei",false]]',
    ]);
    expect(extractTasks(noteOf(stored)).map((t) => [t.text, t.checked, t.priority])).toEqual([
      ['Eins', false, null],
      ['Zwei', false, 'high'],
    ]);
    expect(useAppStore.getState().version).toBe(version + 1);
  });

  it('writes flags and due dates, null removing them', async () => {
    stored = '<ul data-type="taskList"><li data-type="taskItem" data-checked="false" data-due="2026-12-01" data-priority="high"><p>Eins</p></li></ul>';
    const [eins] = extractTasks(noteOf(stored));
    await writeTaskChange(eins, { due: null, priority: null });
    expect(stored).toBe('<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>Eins</p></li></ul>');
    await writeTaskChange({ ...eins, due: null, priority: null }, { due: '2026-12-24T18:00', priority: 'high' });
    expect(extractTasks(noteOf(stored))[0]).toMatchObject({ due: '2026-12-24T18:00', priority: 'high' });
  });
});

// The program's rule for a save with a base: a note that holds neither the
// base nor the new content keeps what it holds; the desk makes a copy of
// the saved text and names it, the companion keeps it as a version.
function racedApi(program: 'desk' | 'companion', pulled: string) {
  const kept: string[] = [];
  const api = fakeApi({
    getNote: async () => {
      const read = noteOf(stored);
      // Another device's change is pulled after the read.
      stored = pulled;
      return read;
    },
    updateNote: async (_id: string, patch: NotePatch, base?: SaveBase) => {
      if (base?.content !== undefined && base.content !== stored && patch.content !== stored) {
        kept.push(patch.content!);
        if (program === 'desk') throw new SaveConflict([{ id: 'k1', title: 'Liste (Konflikt vom 01.03.2026, 12:00)', noteTitle: 'Liste' }]); // prettier-ignore
        throw new SaveConflict();
      }
      stored = patch.content!;
      return noteOf(stored);
    },
  });
  return { api, kept };
}

describe('writeTaskChange racing a pull', () => {
  it.each([
    {
      program: 'desk' as const,
      notice: '„Liste“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „Liste (Konflikt vom 01.03.2026, 12:00)“.',
    },
    { program: 'companion' as const, notice: SAVE_CONFLICT_TEXT },
  ])('the $program keeps the pulled text in the note and the tick beside it, says so and reloads', async ({ program, notice }) => {
    const pulled = list(['Eins', false], ['Zwei', false], ['Drei vom Telefon', false]);
    const { api, kept } = racedApi(program, pulled);
    setApiForTests(api);
    const [eins] = extractTasks(noteOf(stored));
    const version = useAppStore.getState().version;
    await writeTaskChange(eins, { checked: true });
    expect(stored).toBe(pulled);
    expect(api.updateNote).toHaveBeenCalledWith('n1', { content: list(['Eins', true], ['Zwei', false]) }, { content: list(['Eins', false], ['Zwei', false]) }); // prettier-ignore
    expect(kept).toEqual([list(['Eins', true], ['Zwei', false])]);
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual([notice]);
    expect(useAppStore.getState().version).toBe(version + 1);
  });
});

describe('TasksView', () => {
  it('moves a ticked item to "Erledigt" before the program answers, and shows a failure', async () => {
    const answer = deferred();
    pause = answer.promise;
    render(<TasksView lib={{ ...EMPTY_LIBRARY, loaded: true }} />);
    await flush();
    expect(screen.getByText('2 offen')).toBeTruthy();
    fireEvent.click(screen.getAllByRole('checkbox', { name: 'Erledigt' })[0]);
    expect(screen.getByText('1 offen')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Erledigt (1) ▸' })).toBeTruthy();
    fail = 'Datenbankfehler: voll';
    answer.resolve();
    await flush();
    await flush();
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual(['Datenbankfehler: voll']);
    // The optimistic change stays until the next reload.
    expect(screen.getByText('1 offen')).toBeTruthy();
  });

  it('says the notes are being loaded while a first pull runs, with no count and no empty state', async () => {
    const pull = (p: Partial<SyncProgress>) =>
      act(() =>
        useAppStore.getState().setSyncProgress({
          phase: 'records', sent: 0, received: 0, receivedTotal: null, file: 0, files: 0, done: false, firstPull: true, ...p,
        }),
      );
    const count = () => document.querySelector('.tasks-head .count')!.textContent;
    stored = '<p>keine</p>';
    pull({ received: 40 });
    const { rerender } = render(<TasksView lib={{ ...EMPTY_LIBRARY, loaded: true }} />);
    await flush();
    expect(count()).toBe(`${LOADING_NOTES} 40 Einträge`);
    expect(screen.queryByText('Noch keine Aufgaben.')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe(LOADING_NOTES);
    // Tasks come in: they show, the header still says what is loading.
    stored = list(['Eins', false], ['Zwei', false]);
    pull({ received: 90 });
    act(() => bumpVersion());
    await flush();
    expect(screen.getByText('Eins')).toBeTruthy();
    expect(count()).toBe(`${LOADING_NOTES} 90 Einträge`);
    // The pull is over and the library read again: the count.
    pull({ received: 90, done: true, firstPull: false });
    rerender(<TasksView lib={{ ...EMPTY_LIBRARY, loaded: true }} />);
    await flush();
    expect(count()).toBe('2 offen');
  });

  it('shows the empty state only when there is no task item at all', async () => {
    stored = '<p>keine</p>';
    render(<TasksView lib={{ ...EMPTY_LIBRARY, loaded: true }} />);
    await flush();
    expect(screen.getByText('Noch keine Aufgaben.')).toBeTruthy();
  });
});
