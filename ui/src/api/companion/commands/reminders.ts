// Reminders that fell due: announced once to the page and as a browser notification.
import { showsSomething } from '../../attachmentName';
import type { AppApi } from '../../types';
import type { CompanionContext } from '../context';
import { cloneNote, type StoredNote } from '../db';
import { toSummary } from '../summary';

export const REMINDER_FIRST_MS = 2_000;
export const REMINDER_EVERY_MS = 20_000;

const reminderDue = (n: StoredNote, t: number) =>
  !n.deleted && n.trashedAt === null && n.reminderAt !== null && n.reminderAt <= t && !n.reminderDone &&
  !(typeof n.reminderNotifiedAt === 'number' && n.reminderNotifiedAt >= n.reminderAt); // prettier-ignore

// Stamps the note as announced, reading it again inside the write
// transaction so that a save made since is kept; null when the note is no
// longer due or another page stamped it first.
const stampReminder = async (ctx: CompanionContext, id: string, t: number): Promise<StoredNote | null> => {
  const { db, notesWatch } = ctx;
  const tx = notesWatch.quietly(() => db.transaction('notes', 'readwrite'));
  const current = await tx.store.get(id);
  if (!current || !reminderDue(current, t)) {
    await tx.done;
    return null;
  }
  const next: StoredNote = { ...current, reminderNotifiedAt: t };
  await tx.store.put(next);
  await tx.done;
  notesWatch.wrote({ put: cloneNote(next) });
  return next;
};

type ReminderCommands = Pick<AppApi, 'onReminder'> & { checkReminders(): Promise<void> };

export function reminderCommands(ctx: CompanionContext): ReminderCommands {
  const { reminderCallbacks } = ctx;
  return {
    checkReminders: async () => {
      const t = ctx.now();
      const due = (await ctx.allNotes()).filter((n) => reminderDue(n, t));
      for (const candidate of due) {
        const note = await stampReminder(ctx, candidate.id, t);
        if (!note) continue;
        const summary = toSummary(note);
        for (const cb of Array.from(reminderCallbacks)) {
          try {
            cb(summary);
          } catch (err) {
            console.error(err);
          }
        }
        try {
          if (typeof Notification !== 'undefined' && Notification.permission === 'granted') {
            new Notification('⏰ ' + (showsSomething(note.title) ? note.title : 'Erinnerung'), { body: summary.snippet, icon: '/icons/icon-192.png' });
          }
        } catch {
          // A refused notification is not a failure.
        }
      }
    },
    onReminder: (callback) => {
      reminderCallbacks.add(callback);
      return () => {
        reminderCallbacks.delete(callback);
      };
    },
  };
}
