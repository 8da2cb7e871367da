import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { TaskEntry } from '../editor/tasks';
import { compareTasks, taskGroups } from './taskGroups';

beforeAll(() => {
  vi.stubEnv('TZ', 'Europe/Berlin');
});
afterAll(() => {
  vi.unstubAllEnvs();
});

// Saturday, 12 December 2026, 12:00.
const NOW = new Date(2026, 11, 12, 12, 0);

const task = (text: string, fields: Partial<TaskEntry> = {}): TaskEntry => ({
  noteId: 'n1',
  noteTitle: 'Liste',
  notebookId: 'nb1',
  index: 0,
  text,
  checked: false,
  due: null,
  priority: null,
  ...fields,
});

const shown = (items: TaskEntry[], notebook = '') =>
  taskGroups(items, notebook, NOW)
    .filter((g) => g.items.length > 0)
    .map((g) => [g.key, ...g.items.map((i) => i.text)]);

describe('taskGroups', () => {
  it('puts each item into the group of its due state, ticked ones into "done"', () => {
    const items = [
      task('gestern', { due: '2026-12-11', index: 0 }),
      task('heute', { due: '2026-12-12', index: 1 }),
      task('morgen', { due: '2026-12-13T08:00', index: 2 }),
      task('in sechs Tagen', { due: '2026-12-18', index: 3 }),
      task('in sieben Tagen', { due: '2026-12-19', index: 4 }),
      task('ohne', { index: 5 }),
      task('erledigt überfällig', { due: '2026-12-01', checked: true, index: 6 }),
    ];
    expect(shown(items)).toEqual([
      ['overdue', 'gestern'],
      ['today', 'heute'],
      ['tomorrow', 'morgen'],
      ['week', 'in sechs Tagen'],
      ['later', 'in sieben Tagen'],
      ['none', 'ohne'],
      ['done', 'erledigt überfällig'],
    ]);
    expect(taskGroups(items, '', NOW).map((g) => g.heading)).toEqual([
      'Überfällig', 'Heute', 'Morgen', 'Diese Woche', 'Später', 'Ohne Datum', 'Erledigt',
    ]);
  });

  it('orders by priority, then the due moment (a day counts as 23:59), then the title, then the place', () => {
    const items = [
      task('Tag ohne Uhrzeit', { due: '2026-12-12', index: 0 }),
      task('um zehn', { due: '2026-12-12T10:00', index: 1 }),
      task('wichtig, spät', { due: '2026-12-12T22:00', priority: 'high', index: 2 }),
      task('Zweite in Äpfel', { noteId: 'n2', noteTitle: 'Äpfel', index: 1 }),
      task('Erste in Äpfel', { noteId: 'n2', noteTitle: 'Äpfel', index: 0 }),
      task('in Zucker', { noteId: 'n3', noteTitle: 'Zucker', index: 0 }),
      task('in Birnen', { noteId: 'n4', noteTitle: 'Birnen', index: 0 }),
    ];
    expect(shown(items)).toEqual([
      ['today', 'wichtig, spät', 'um zehn', 'Tag ohne Uhrzeit'],
      // German collation: Ä sorts with A, before B.
      ['none', 'Erste in Äpfel', 'Zweite in Äpfel', 'in Birnen', 'in Zucker'],
    ]);
  });

  it('sorts a missing due value last in "Erledigt", so the order is total', () => {
    const done = [
      task('ohne, Titel A', { checked: true, noteId: 'a', noteTitle: 'A' }),
      task('fällig 2., Titel C', { checked: true, noteId: 'c', noteTitle: 'C', due: '2026-12-02' }),
      task('ohne, Titel B', { checked: true, noteId: 'b', noteTitle: 'B' }),
      task('fällig 1., Titel D', { checked: true, noteId: 'd', noteTitle: 'D', due: '2026-12-01' }),
    ];
    const want = ['done', 'fällig 1., Titel D', 'fällig 2., Titel C', 'ohne, Titel A', 'ohne, Titel B'];
    // Every starting order gives the same result.
    const orders = [[0, 1, 2, 3], [3, 2, 1, 0], [1, 3, 0, 2], [2, 0, 3, 1], [0, 2, 1, 3]];
    for (const order of orders) expect(shown(order.map((i) => done[i]))).toEqual([want]);
    // And the comparison agrees with itself both ways round.
    for (const a of done) for (const b of done) expect(Math.sign(compareTasks(a, b)) + 0).toBe(-Math.sign(compareTasks(b, a)) + 0);
  });

  it('keeps only the filtered notebook', () => {
    const items = [task('hier', { notebookId: 'nb1' }), task('dort', { notebookId: 'nb2', noteId: 'n2' })];
    expect(shown(items, 'nb2')).toEqual([['none', 'dort']]);
    expect(shown(items, '')).toEqual([['none', 'hier', 'dort']]);
  });
});
