// Due values of task items: a day (YYYY-MM-DD) or a local date and time
// (YYYY-MM-DDTHH:MM), their state against a moment, and their German label.

export type DueState = 'none' | 'overdue' | 'today' | 'tomorrow' | 'week' | 'later';

export const DUE_PATTERN = /^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2})?$/;

const DAY_MS = 86_400_000;

// A local date; years below 100 are not shifted into the 1900s.
function localDate(year: number, month: number, day: number, hour = 0, minute = 0): Date {
  const d = new Date(2000, 0, 1, hour, minute, 0, 0);
  d.setFullYear(year, month - 1, day);
  d.setHours(hour, minute, 0, 0);
  return d;
}

function daysInMonth(year: number, month: number): number {
  const d = new Date(Date.UTC(2000, 0, 1));
  d.setUTCFullYear(year, month, 0);
  return d.getUTCDate();
}

// The value when it is a due value of a day and time that exist, else null.
export function validDue(value: unknown): string | null {
  if (typeof value !== 'string' || value === '' || !DUE_PATTERN.test(value)) return null;
  const year = Number(value.slice(0, 4));
  const month = Number(value.slice(5, 7));
  const day = Number(value.slice(8, 10));
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (value.length > 10) {
    const hour = Number(value.slice(11, 13));
    const minute = Number(value.slice(14, 16));
    if (hour > 23 || minute > 59) return null;
  }
  return value;
}

// The local moment a due value stands for; a day counts as due at 23:59.
export function dueToDate(due: string): Date {
  const year = Number(due.slice(0, 4));
  const month = Number(due.slice(5, 7));
  const day = Number(due.slice(8, 10));
  if (due.length > 10) return localDate(year, month, day, Number(due.slice(11, 13)), Number(due.slice(14, 16)));
  return localDate(year, month, day, 23, 59);
}

// Whole calendar days from a to b in local time, unaffected by daylight saving.
function calendarDays(a: Date, b: Date): number {
  const ua = new Date(0);
  ua.setUTCFullYear(a.getFullYear(), a.getMonth(), a.getDate());
  const ub = new Date(0);
  ub.setUTCFullYear(b.getFullYear(), b.getMonth(), b.getDate());
  return Math.round((ub.getTime() - ua.getTime()) / DAY_MS);
}

export function dueState(due: string | null | undefined, now: Date = new Date()): DueState {
  const valid = validDue(due);
  if (!valid) return 'none';
  const days = calendarDays(now, dueToDate(valid));
  if (days < 0) return 'overdue';
  if (days === 0) return 'today';
  if (days === 1) return 'tomorrow';
  if (days <= 6) return 'week';
  return 'later';
}

export function dueLabel(due: string, now: Date = new Date()): string {
  const valid = validDue(due);
  if (!valid) return '';
  const at = dueToDate(valid);
  const time =
    valid.length > 10 ? ' ' + at.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' }) : '';
  const state = dueState(valid, now);
  if (state === 'today') return 'Heute' + time;
  if (state === 'tomorrow') return 'Morgen' + time;
  const date = at.toLocaleDateString('de-DE', {
    weekday: 'short',
    day: '2-digit',
    month: '2-digit',
    ...(at.getFullYear() !== now.getFullYear() ? { year: 'numeric' } : {}),
  });
  return date + time;
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

// The date's local day as YYYY-MM-DD.
export function isoDay(date: Date): string {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}
