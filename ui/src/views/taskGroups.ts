// The task view's groups and their order.
import { dueState, dueToDate } from '../editor/due';
import type { TaskEntry } from '../editor/tasks';

export type TaskGroupKey = 'overdue' | 'today' | 'tomorrow' | 'week' | 'later' | 'none' | 'done';

export const TASK_GROUPS: readonly { key: TaskGroupKey; heading: string }[] = [
  { key: 'overdue', heading: 'Überfällig' },
  { key: 'today', heading: 'Heute' },
  { key: 'tomorrow', heading: 'Morgen' },
  { key: 'week', heading: 'Diese Woche' },
  { key: 'later', heading: 'Später' },
  { key: 'none', heading: 'Ohne Datum' },
  { key: 'done', heading: 'Erledigt' },
];

export interface TaskGroup {
  key: TaskGroupKey;
  heading: string;
  items: TaskEntry[];
}

export function groupOf(item: TaskEntry, now: Date): TaskGroupKey {
  return item.checked ? 'done' : dueState(item.due, now);
}

let collator: Intl.Collator | null = null;

// Priority first; then the earlier due moment (a day counts as 23:59), an
// item without a due value after every item with one; then the note title
// in German collation; then the item's place in its note.
export function compareTasks(a: TaskEntry, b: TaskEntry): number {
  if ((a.priority !== null) !== (b.priority !== null)) return a.priority !== null ? -1 : 1;
  if (a.due && b.due) {
    const d = dueToDate(a.due).getTime() - dueToDate(b.due).getTime();
    if (d !== 0) return d;
  } else if (a.due || b.due) {
    return a.due ? -1 : 1;
  }
  collator ??= new Intl.Collator('de-DE');
  const t = collator.compare(a.noteTitle, b.noteTitle);
  if (t !== 0) return t;
  if (a.noteId !== b.noteId) return a.noteId < b.noteId ? -1 : 1;
  return a.index - b.index;
}

// The items of the notebook (all items for an empty filter) in their groups,
// every group in display order, empty ones included.
export function taskGroups(items: readonly TaskEntry[], notebookId: string, now: Date = new Date()): TaskGroup[] {
  const groups = new Map<TaskGroupKey, TaskEntry[]>(TASK_GROUPS.map((g) => [g.key, []]));
  for (const item of items) {
    if (notebookId && item.notebookId !== notebookId) continue;
    groups.get(groupOf(item, now))!.push(item);
  }
  return TASK_GROUPS.map((g) => ({ ...g, items: groups.get(g.key)!.sort(compareTasks) }));
}
