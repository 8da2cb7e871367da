import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { NoteQuery, NoteSummary, SyncProgress, TaskNote } from '../api/types';
import type { TaskEntry } from '../editor/tasks';
import { fakeApi, fakeSummary } from '../testing/fakeApi';
import { firstPullText, greeting, HOME_QUERIES, loadHomeLists, longDate, readHomeWidgets, tasksDueSoon, toggleWidget, writeHomeWidgets } from './home';
import { padContent, plainLines } from './scratch';

beforeAll(() => {
  vi.stubEnv('TZ', 'Europe/Berlin');
});
afterAll(() => {
  vi.unstubAllEnvs();
});
afterEach(() => localStorage.clear());

const ALL = ['scratch', 'recent', 'pinned', 'tasks', 'reminders', 'notebooks', 'tags'];

describe('the visible widgets', () => {
  it('reads the stored list, dropping unknown ids; anything else shows all seven', () => {
    const cases: [string | null, string[]][] = [
      [null, ALL],
      ['kein json', ALL],
      ['{"a":1}', ALL],
      ['"tags"', ALL],
      ['[]', []],
      ['["tags","scratch"]', ['tags', 'scratch']],
      ['["tags","wetter",3,"recent"]', ['tags', 'recent']],
    ];
    for (const [stored, want] of cases) {
      localStorage.clear();
      if (stored !== null) localStorage.setItem('tarvellon.homeWidgets', stored);
      expect(readHomeWidgets(), String(stored)).toEqual(want);
    }
  });

  it('hides a shown widget in place and shows a hidden one in the standard order', () => {
    expect(toggleWidget(['tags', 'scratch'], 'recent')).toEqual(['scratch', 'recent', 'tags']);
    expect(toggleWidget(['tags', 'scratch'], 'tags')).toEqual(['scratch']);
    expect(toggleWidget(['tags', 'recent', 'scratch'], 'recent')).toEqual(['tags', 'scratch']);
    expect(toggleWidget([], 'tags')).toEqual(['tags']);
    writeHomeWidgets(['tags']);
    expect(localStorage.getItem('tarvellon.homeWidgets')).toBe('["tags"]');
  });
});

describe('greeting and date', () => {
  it('greets by the hour', () => {
    expect([0, 4, 5, 10, 11, 17, 18, 23].map(greeting)).toEqual([
      'Gute Nacht', 'Gute Nacht', 'Guten Morgen', 'Guten Morgen', 'Hallo', 'Hallo', 'Guten Abend', 'Guten Abend',
    ]);
  });

  it('writes the long German date', () => {
    expect(longDate(new Date(2026, 11, 12, 9, 0))).toBe('Samstag, 12. Dezember 2026');
  });
});

function homeApi(answers: { recent?: NoteSummary[]; pinned?: NoteSummary[]; reminders?: NoteSummary[]; tasks?: TaskNote[] }) {
  const queries: NoteQuery[] = [];
  const api = fakeApi({
    listNotes: async (q) => {
      queries.push(q);
      if (q.pinnedOnly) return answers.pinned ?? [];
      if (q.remindersOnly) return answers.reminders ?? [];
      return answers.recent ?? [];
    },
    listTaskNotes: async () => answers.tasks ?? [],
  });
  return { api, queries };
}

describe('the home lists', () => {
  it('ask for what they show: recent and reminders by their sort alone, not pinned first', async () => {
    const { api, queries } = homeApi({});
    await loadHomeLists(api);
    expect(queries).toEqual([
      { sort: 'updatedDesc', pinnedFirst: false, limit: 8 },
      { pinnedOnly: true, sort: 'updatedDesc', limit: 8 },
      { remindersOnly: true, sort: 'reminderAsc', pinnedFirst: false, limit: 8 },
    ]);
    expect(queries).toEqual([HOME_QUERIES.recent, HOME_QUERIES.pinned, HOME_QUERIES.reminders]);
  });

  it('leaves out done reminders, and keeps open task items with text in the order of the notes', async () => {
    const reminders = Array.from({ length: 8 }, (_, i) => fakeSummary(`r${i}`, { reminderAt: i, reminderDone: i === 2 || i === 5 }));
    const note = (id: string, content: string): TaskNote => ({ id, title: id, notebookId: 'nb', content, updatedAt: 0 });
    const { api } = homeApi({
      reminders,
      tasks: [
        note('a', '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>eins</p></li>' +
          '<li data-type="taskItem" data-checked="true"><p>fertig</p></li>' +
          '<li data-type="taskItem" data-checked="false"><p> </p></li></ul>'),
        note('b', '<ul data-type="taskList"><li data-type="taskItem" data-checked="false" data-due="2026-12-12"><p>zwei</p></li></ul>'),
      ],
    });
    const lists = await loadHomeLists(api);
    expect(lists.reminders.map((n) => n.id)).toEqual(['r0', 'r1', 'r3', 'r4', 'r6', 'r7']);
    expect(lists.openTasks.map((t) => [t.noteId, t.index, t.text])).toEqual([
      ['a', 0, 'eins'],
      ['b', 0, 'zwei'],
    ]);
  });

  it('fails as a whole when one load fails', async () => {
    const { api } = homeApi({});
    api.listTaskNotes.mockImplementation(() => Promise.reject('kaputt'));
    await expect(loadHomeLists(api)).rejects.toBe('kaputt');
  });
});

const open = (text: string, due: string | null, index: number): TaskEntry => ({
  noteId: 'n', noteTitle: 'N', notebookId: 'nb', index, text, checked: false, due, priority: null,
});

describe('tasks due soon', () => {
  const NOW = new Date(2026, 11, 12, 12, 0);
  it('keeps items due within the week, overdue ones included, by due text, at most eight', () => {
    const items = [
      open('um zehn', '2026-12-12T10:00', 0),
      open('heute', '2026-12-12', 1),
      open('überfällig', '2026-12-01', 2),
      open('später', '2026-12-19', 3),
      open('ohne', null, 4),
      open('sechs Tage', '2026-12-18', 5),
      open('auch heute', '2026-12-12', 6),
    ];
    // A day alone sorts before the same day with a time (text order).
    expect(tasksDueSoon(items, NOW).map((t) => t.text)).toEqual(['überfällig', 'heute', 'auch heute', 'um zehn', 'sechs Tage']);
    const many = Array.from({ length: 12 }, (_, i) => open(`t${i}`, '2026-12-13', i));
    expect(tasksDueSoon(many, NOW).map((t) => t.text)).toEqual(['t0', 't1', 't2', 't3', 't4', 't5', 't6', 't7']);
  });
});

describe('the scratch pad content', () => {
  it('is one escaped paragraph per line', () => {
    expect(padContent('eins\n\nx < y & z > 0')).toBe('<p>eins</p><p></p><p>x &lt; y &amp; z &gt; 0</p>');
    expect(padContent('')).toBe('<p></p>');
  });

  it('reads back plain paragraphs only', () => {
    const cases: [string, string[] | null][] = [
      ['', []],
      ['<p>eins</p><p></p><p>x &lt; y</p>', ['eins', '', 'x < y']],
      ['<p>a</p>\n<p>b</p>', ['a', 'b']],
      ['<p><strong>fett</strong></p>', null],
      ['<p>a<br>b</p>', null],
      ['<ul><li><p>Liste</p></li></ul>', null],
      ['<p style="text-align: center">mitte</p>', null],
      ['<h1>Titel</h1>', null],
      ['lose', null],
    ];
    for (const [content, want] of cases) expect(plainLines(content), content).toEqual(want);
  });
});

describe('the text of a first pull', () => {
  const p = (extra: Partial<SyncProgress>): SyncProgress => ({
    phase: 'records', sent: 0, received: 0, receivedTotal: null, file: 0, files: 0, done: false, firstPull: true, ...extra,
  }); // prettier-ignore
  it.each([
    ['no round', null, null],
    ['a later round', p({ firstPull: false, received: 50 }), null],
    ['a round that does not say', p({ firstPull: undefined, received: 50 }), null],
    ['the start', p({}), 'Notizen werden geladen …'],
    ['one record', p({ received: 1 }), 'Notizen werden geladen … 1 Eintrag'],
    ['records so far', p({ received: 1200 }), 'Notizen werden geladen … 1.200 Einträge'],
    ['with the total', p({ received: 1200, receivedTotal: 20000 }), 'Notizen werden geladen … 1.200 von 20.000 Einträgen'],
    ['the files after the records', p({ phase: 'files', received: 20000, receivedTotal: 20000, file: 3, files: 9 }), 'Notizen werden geladen … 20.000 von 20.000 Einträgen'],
  ] as const)('%s', (_name, progress, text) => {
    expect(firstPullText(progress)).toBe(text);
  });
});
