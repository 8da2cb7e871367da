// The home view's data: its widgets, the visible list in local storage, the
// queries behind the lists and the open tasks due soon.
import type { AppApi, NoteQuery, NoteSummary, SyncProgress } from '../api/types';
import { dueState } from '../editor/due';
import { extractTasks, type TaskEntry } from '../editor/tasks';
import { readSetting, writeSetting } from '../state/settings';
import { countOf, formatNumber } from './format';

export type HomeWidgetId = 'scratch' | 'recent' | 'pinned' | 'tasks' | 'reminders' | 'notebooks' | 'tags';

export const HOME_WIDGETS: readonly { id: HomeWidgetId; heading: string }[] = [
  { id: 'scratch', heading: 'Notizblock' },
  { id: 'recent', heading: 'Zuletzt bearbeitet' },
  { id: 'pinned', heading: 'Angeheftet' },
  { id: 'tasks', heading: 'Aufgaben' },
  { id: 'reminders', heading: 'Erinnerungen' },
  { id: 'notebooks', heading: 'Notizbücher' },
  { id: 'tags', heading: 'Tags' },
];

const ALL_IDS = HOME_WIDGETS.map((w) => w.id);
const WIDGETS_KEY = 'homeWidgets';

export function readHomeWidgets(): HomeWidgetId[] {
  const stored = readSetting<unknown>(WIDGETS_KEY, null);
  if (!Array.isArray(stored)) return [...ALL_IDS];
  return stored.filter((id): id is HomeWidgetId => (ALL_IDS as unknown[]).includes(id));
}

export function writeHomeWidgets(ids: readonly HomeWidgetId[]): void {
  writeSetting(WIDGETS_KEY, ids);
}

// A shown widget leaves the list; a hidden one joins it, and the list
// takes the standard order.
export function toggleWidget(visible: readonly HomeWidgetId[], id: HomeWidgetId): HomeWidgetId[] {
  if (visible.includes(id)) return visible.filter((v) => v !== id);
  return ALL_IDS.filter((v) => v === id || visible.includes(v));
}

export function greeting(hour: number): string {
  if (hour < 5) return 'Gute Nacht';
  if (hour < 11) return 'Guten Morgen';
  if (hour < 18) return 'Hallo';
  return 'Guten Abend';
}

let longDateFmt: Intl.DateTimeFormat | null = null;

// "Samstag, 12. Dezember 2026".
export function longDate(date: Date): string {
  longDateFmt ??= new Intl.DateTimeFormat('de-DE', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
  return longDateFmt.format(date);
}

export const HOME_LIST_LIMIT = 8;

// Each list asks for what it shows: pinned notes neither crowd out the
// recent notes nor the reminders, and open reminders come before done ones.
export const HOME_QUERIES: Readonly<Record<'recent' | 'pinned' | 'reminders', NoteQuery>> = {
  recent: { sort: 'updatedDesc', pinnedFirst: false, limit: HOME_LIST_LIMIT },
  pinned: { pinnedOnly: true, sort: 'updatedDesc', limit: HOME_LIST_LIMIT },
  reminders: { remindersOnly: true, sort: 'reminderAsc', pinnedFirst: false, limit: HOME_LIST_LIMIT },
};

export interface HomeLists {
  recent: NoteSummary[];
  pinned: NoteSummary[];
  reminders: NoteSummary[];
  openTasks: TaskEntry[];
  // When the open tasks were read; their due states are judged at it.
  loadedAt: Date;
}

// The four loads at once; fails when any of them fails.
export async function loadHomeLists(api: AppApi): Promise<HomeLists> {
  const [recent, pinned, reminders, taskNotes] = await Promise.all([
    api.listNotes(HOME_QUERIES.recent),
    api.listNotes(HOME_QUERIES.pinned),
    api.listNotes(HOME_QUERIES.reminders),
    api.listTaskNotes(),
  ]);
  const openTasks: TaskEntry[] = [];
  for (const note of taskNotes) {
    for (const t of extractTasks(note)) if (!t.checked && t.text !== '') openTasks.push(t);
  }
  return { recent, pinned, reminders: reminders.filter((n) => !n.reminderDone), openTasks, loadedAt: new Date() };
}

const SOON = new Set(['overdue', 'today', 'tomorrow', 'week']);

// Open tasks due within the week (overdue ones included), by due text,
// equal texts in the order collected; the first eight.
export function tasksDueSoon(openTasks: readonly TaskEntry[], now: Date): TaskEntry[] {
  return openTasks
    .filter((t) => t.due !== null && SOON.has(dueState(t.due, now)))
    .sort((a, b) => (a.due! < b.due! ? -1 : a.due! > b.due! ? 1 : 0))
    .slice(0, HOME_LIST_LIMIT);
}

// What the home page says while the first round pulls the account in:
// "Notizen werden geladen …", with the records received so far and their
// number once known; null outside a first pull.
export const LOADING_NOTES = 'Notizen werden geladen …';

export function firstPullText(p: SyncProgress | null): string | null {
  if (p === null || p.firstPull !== true) return null;
  const head = LOADING_NOTES;
  if (p.receivedTotal !== null && p.receivedTotal !== undefined && p.receivedTotal > 0) {
    return `${head} ${formatNumber(p.received)} von ${countOf(p.receivedTotal, 'Eintrag', 'Einträgen')}`;
  }
  return p.received > 0 ? `${head} ${countOf(p.received, 'Eintrag', 'Einträge')}` : head;
}
