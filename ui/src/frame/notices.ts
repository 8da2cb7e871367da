// Notices that open notes: the reminders that fall due, one by one or
// counted together, and the way a notice's button shows a note.
import type { NoteSummary } from '../api/types';
import { UNTITLED } from '../note/texts';
import { useAppStore } from '../state/store';
import { formatNumber } from '../views/format';
import { isToastShown, replaceToast, showToast, type ToastPart } from './toasts';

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
  return ['⏰ Erinnerung: ', { name: note.title || UNTITLED }];
}

export function remindersText(n: number): string {
  return `⏰ ${formatNumber(n)} Erinnerungen sind fällig`;
}

// The notice of the reminders announced while it shows, and their notes.
let shown: { toast: number; notes: Set<string> } | null = null;

const openAction = (id: string) => ({ label: 'Öffnen', run: () => showNote(id) });
const listAction = { label: 'Anzeigen', run: () => useAppStore.getState().setView({ kind: 'reminders' }) };

// A reminder's notice, with its title and "Öffnen"; reminders that fall
// due while it shows join it as one notice that counts them and opens the
// list of reminders.
export function announceReminder(note: NoteSummary): void {
  if (shown !== null && isToastShown(shown.toast)) {
    shown.notes.add(note.id);
    if (shown.notes.size > 1) replaceToast(shown.toast, remindersText(shown.notes.size), 'info', listAction);
    else replaceToast(shown.toast, reminderParts(note), 'info', openAction(note.id));
    return;
  }
  shown = { toast: showToast(reminderParts(note), 'info', openAction(note.id)), notes: new Set([note.id]) };
}
