// Date, time and size texts shared by the whole page.

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

// Formatters are made on first use, so they pick up the time zone in force then.
let relFmt: Intl.RelativeTimeFormat | null = null;
let dayFmt: Intl.DateTimeFormat | null = null;
let dateTimeFmt: Intl.DateTimeFormat | null = null;
let reminderFmt: Intl.DateTimeFormat | null = null;

function rel(): Intl.RelativeTimeFormat {
  return (relFmt ??= new Intl.RelativeTimeFormat('de-DE', { numeric: 'auto' }));
}

// "gerade eben", minutes, hours or days relative to now; beyond a week the date.
export function relativeTime(time: number, now: number = Date.now()): string {
  const d = time - now;
  const a = Math.abs(d);
  // Math.round takes a half towards positive infinity: -1.5 -> -1, 1.5 -> 2.
  if (a < MINUTE) return 'gerade eben';
  if (a < HOUR) return rel().format(Math.round(d / MINUTE), 'minute');
  if (a < DAY) return rel().format(Math.round(d / HOUR), 'hour');
  if (a < 7 * DAY) return rel().format(Math.round(d / DAY), 'day');
  dayFmt ??= new Intl.DateTimeFormat('de-DE', { day: '2-digit', month: '2-digit', year: 'numeric' });
  return dayFmt.format(time);
}

// dd.MM.yyyy, HH:mm in local time.
export function formatDateTime(time: number): string {
  dateTimeFmt ??= new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });
  return dateTimeFmt.format(time);
}

// dd.MM., HH:mm in local time (the reminder of a list row).
export function formatReminder(time: number): string {
  reminderFmt ??= new Intl.DateTimeFormat('de-DE', {
    day: '2-digit',
    month: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  });
  return reminderFmt.format(time);
}

// A number of notes: "1 Notiz", otherwise "{n} Notizen".
export function noteCount(n: number): string {
  return n === 1 ? '1 Notiz' : `${n} Notizen`;
}

// Bytes, KB or MB with one decimal and a decimal point.
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

const two = (n: number) => String(n).padStart(2, '0');

// The local value of a date-time input: YYYY-MM-DDTHH:mm.
export function toDateTimeInput(time: number): string {
  const d = new Date(time);
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}
