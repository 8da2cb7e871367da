// Date, time, number and size texts shared by the whole page.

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

let numberFmt: Intl.NumberFormat | null = null;
let sizeFmt: Intl.NumberFormat | null = null;

// A number as German readers write it: "10.000", "2,5".
export function formatNumber(n: number): string {
  return (numberFmt ??= new Intl.NumberFormat('de-DE', { maximumFractionDigits: 2 })).format(n);
}

// A count with its word: the singular for exactly one, the plural for every
// other number, 0 included ("1 Notiz", "0 Notizen", "10.000 Notizen").
export function countOf(n: number, one: string, many: string): string {
  return `${formatNumber(n)} ${n === 1 ? one : many}`;
}

// A tag whose notes are still being written: "Notizen folgen: 1.200 von 10.000".
export function followingText(done: number, total: number): string {
  return `Notizen folgen: ${formatNumber(done)} von ${formatNumber(total)}`;
}

export function noteCount(n: number): string {
  return countOf(n, 'Notiz', 'Notizen');
}

// The note list's count: "5.000 von 11.371 Notizen" when the list shows
// fewer notes than the view holds, else as noteCount ("1 Notiz").
export function listNoteCount(shown: number, total: number | null): string {
  if (total !== null && total > shown) return `${formatNumber(shown)} von ${noteCount(total)}`;
  return noteCount(shown);
}

const SIZE_UNITS = ['KB', 'MB', 'GB', 'TB'] as const;

// Byte below 1 KB, then KB, MB, GB or TB with one decimal and a decimal
// comma ("512 Byte", "331,5 KB"); the unit goes up where the rounded
// value would reach 1.024.
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${formatNumber(bytes)} Byte`;
  sizeFmt ??= new Intl.NumberFormat('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  let value = bytes / 1024;
  let unit = 0;
  while (unit < SIZE_UNITS.length - 1 && Math.round(value * 10) >= 1024 * 10) {
    value /= 1024;
    unit += 1;
  }
  return `${sizeFmt.format(value)} ${SIZE_UNITS[unit]}`;
}

const two = (n: number) => String(n).padStart(2, '0');

// The local value of a date-time input: YYYY-MM-DDTHH:mm.
export function toDateTimeInput(time: number): string {
  const d = new Date(time);
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}
