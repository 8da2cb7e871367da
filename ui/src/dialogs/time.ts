// Times the note dialogs offer: quick reminder times and the time stamp in
// the names of sketches and voice memos.

export const HOUR_MS = 3_600_000;

// The local calendar date n days after `now`'s date, at h:m:00.000.
export function dayAt(n: number, h: number, m: number, now: Date = new Date()): number {
  const d = new Date(now.getTime());
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() + n);
  d.setHours(h, m, 0, 0);
  return d.getTime();
}

// Days from `now` to the next Monday after today (1 to 7).
export function daysToNextMonday(now: Date): number {
  const n = (8 - now.getDay()) % 7;
  return n === 0 ? 7 : n;
}

export interface QuickTime {
  label: string;
  at: (now: Date) => number;
}

export const REMINDER_QUICK_TIMES: readonly QuickTime[] = [
  { label: 'In 1 Stunde', at: (now) => now.getTime() + HOUR_MS },
  { label: 'Heute Abend (18:00)', at: (now) => dayAt(0, 18, 0, now) },
  { label: 'Morgen früh (9:00)', at: (now) => dayAt(1, 9, 0, now) },
  { label: 'Nächsten Montag', at: (now) => dayAt(daysToNextMonday(now), 9, 0, now) },
  { label: 'In einer Woche', at: (now) => dayAt(7, 9, 0, now) },
];

// The local value of a date-time input as milliseconds, or null.
export function fromDateTimeInput(value: string): number | null {
  const m = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(value);
  if (!m) return null;
  const d = new Date(2000, 0, 1, 0, 0, 0, 0);
  d.setFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  d.setHours(Number(m[4]), Number(m[5]), Number(m[6] ?? 0), 0);
  return Number.isNaN(d.getTime()) ? null : d.getTime();
}

// "12.12.2026, 09-05-33": the German local date and time, fit for a file name.
export function fileStamp(now: Date = new Date()): string {
  return now.toLocaleString('de-DE').replace(/[/:]/g, '-');
}
