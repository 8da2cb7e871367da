// Notices that open notes: the reminders that fall due, one by one or
// counted together, and the way a notice's button shows a note.
import type { NoteSummary } from '../api/types';
import { shownTitle } from '../note/texts';
import { useAppStore } from '../state/store';
import { formatNumber } from '../views/format';
import { dismissToast, isToastShown, replaceToast, showToast, type ToastPart } from './toasts';

// Shows a note in the editor: from the home view, which has no editor,
// and the tasks, in the list of all notes; in a narrow window in the
// list's place.
export function showNote(id: string): void {
  const s = useAppStore.getState();
  if (s.view.kind === 'home' || s.view.kind === 'tasks') s.setView({ kind: 'all' });
  s.select(id);
  s.setMobileEditor(true);
}

export function reminderParts(note: Pick<NoteSummary, 'title'>): ToastPart[] {
  return ['⏰ Erinnerung: ', { name: shownTitle(note.title) }];
}

export function remindersText(n: number): string {
  return `⏰ ${formatNumber(n)} Erinnerungen sind fällig`;
}

// Reminders that fall due together are shown one by one up to this many;
// more are counted in one notice.
export const REMINDERS_NAMED = 3;

// The reminders announced while their notices show: their notes, the
// notices of each and the one that counts them.
let burst: { notes: Set<string>; single: number[]; counted: number | null } | null = null;

const openAction = (id: string) => ({ label: 'Öffnen', run: () => showNote(id) });
const listAction = { label: 'Anzeigen', run: () => useAppStore.getState().setView({ kind: 'reminders' }) };

// A reminder's notice, with its title and "Öffnen"; when more fall due
// while their notices show than are named, one notice counts them all and
// opens the list of reminders.
export function announceReminder(note: NoteSummary): void {
  const live = burst !== null && (burst.counted !== null ? isToastShown(burst.counted) : burst.single.some(isToastShown));
  if (!live || burst === null) burst = { notes: new Set(), single: [], counted: null };
  if (burst.notes.has(note.id)) return;
  burst.notes.add(note.id);
  const n = burst.notes.size;
  if (burst.counted !== null) {
    replaceToast(burst.counted, remindersText(n), 'info', listAction);
  } else if (n <= REMINDERS_NAMED) {
    burst.single.push(showToast(reminderParts(note), 'info', openAction(note.id)));
  } else {
    for (const id of burst.single) dismissToast(id);
    burst.single = [];
    burst.counted = showToast(remindersText(n), 'info', listAction);
  }
}
