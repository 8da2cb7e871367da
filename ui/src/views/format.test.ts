import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  countOf,
  formatDateTime,
  formatNumber,
  formatReminder,
  formatSize,
  listNoteCount,
  noteCount,
  relativeTime,
  toDateTimeInput,
} from './format';

// Local time is Berlin for every case; formatters are made on first use.
process.env.TZ = 'Europe/Berlin';

const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;
// Saturday 15 March 2025, 13:00 in Berlin (CET, UTC+1).
const NOW = Date.UTC(2025, 2, 15, 12, 0, 0);

// The page's own source files, tests left out (the tests run in ui/).
function pageSources(): string[] {
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) files.push(path);
    }
  };
  walk('src');
  return files;
}

describe('relativeTime', () => {
  const cases: [string, number, string][] = [
    ['now', 0, 'gerade eben'],
    ['30 s ahead', 30_000, 'gerade eben'],
    ['59.999 s back', -59_999, 'gerade eben'],
    ['one minute back', -MIN, 'vor 1 Minute'],
    ['90 s back (-1.5 rounds to -1)', -90_000, 'vor 1 Minute'],
    ['90 s ahead (1.5 rounds to 2)', 90_000, 'in 2 Minuten'],
    ['five minutes back', -5 * MIN, 'vor 5 Minuten'],
    ['five minutes ahead', 5 * MIN, 'in 5 Minuten'],
    ['59 minutes back', -59 * MIN, 'vor 59 Minuten'],
    ['one hour back', -HOUR, 'vor 1 Stunde'],
    ['90 minutes back', -90 * MIN, 'vor 1 Stunde'],
    ['150 minutes ahead', 150 * MIN, 'in 3 Stunden'],
    ['23 hours back', -23 * HOUR, 'vor 23 Stunden'],
    ['one day back', -DAY, 'gestern'],
    ['two days back', -2 * DAY, 'vorgestern'],
    ['one day ahead', DAY, 'morgen'],
    ['two days ahead', 2 * DAY, 'übermorgen'],
    ['36 hours back (-1.5 days rounds to -1)', -36 * HOUR, 'gestern'],
    ['36 hours ahead (1.5 days rounds to 2)', 36 * HOUR, 'übermorgen'],
    ['three days back', -3 * DAY, 'vor 3 Tagen'],
    ['six days ahead', 6 * DAY, 'in 6 Tagen'],
    ['just under seven days back', -7 * DAY + 1, 'vor 7 Tagen'],
    ['exactly seven days back', -7 * DAY, '08.03.2025'],
    ['a year back', -365 * DAY, '15.03.2024'],
    ['ten days ahead', 10 * DAY, '25.03.2025'],
  ];
  it.each(cases)('%s', (_name, delta, expected) => {
    expect(relativeTime(NOW + delta, NOW)).toBe(expected);
  });

  it('counts days as 24-hour spans from now, not calendar days', () => {
    // 23 hours back lies on the previous calendar day but within one day.
    const lateEvening = Date.UTC(2025, 2, 15, 22, 30); // 23:30 local
    expect(relativeTime(lateEvening - 23 * HOUR, lateEvening)).toBe('vor 23 Stunden');
  });

  it('shows the local date across a change to summer time', () => {
    // 30 March 2025 02:00 CET becomes 03:00 CEST; 23:30 UTC on the 31st is 01:30 local on 1 April.
    expect(relativeTime(Date.UTC(2025, 2, 31, 23, 30), NOW)).toBe('01.04.2025');
  });
});

describe('formatDateTime', () => {
  it.each([
    [Date.UTC(2025, 2, 7, 13, 5), '07.03.2025, 14:05'],
    [Date.UTC(2025, 6, 1, 22, 0), '02.07.2025, 00:00'],
    [Date.UTC(1999, 11, 31, 22, 59), '31.12.1999, 23:59'],
    [0, '01.01.1970, 01:00'],
  ])('%d is %s', (time, expected) => {
    expect(formatDateTime(time)).toBe(expected);
  });
});

describe('formatReminder', () => {
  it.each([
    [Date.UTC(2025, 2, 7, 13, 5), '07.03., 14:05'],
    [Date.UTC(2025, 11, 24, 17, 30), '24.12., 18:30'],
  ])('%d is %s', (time, expected) => {
    expect(formatReminder(time)).toBe(expected);
  });
});

describe('formatSize', () => {
  it.each([
    [0, '0 Byte'],
    [1, '1 Byte'],
    [1023, '1.023 Byte'],
    [1024, '1,0 KB'],
    [1536, '1,5 KB'],
    [10_240, '10,0 KB'],
    [339_456, '331,5 KB'],
    [1_048_575, '1,0 MB'],
    [1_048_576, '1,0 MB'],
    [1_572_864, '1,5 MB'],
    [5_000_000_000, '4,7 GB'],
    [1_073_741_823, '1,0 GB'],
  ])('%d bytes is %s', (bytes, expected) => {
    expect(formatSize(bytes)).toBe(expected);
  });
});

describe('formatNumber', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.000'],
    [10_000, '10.000'],
    [1_234_567, '1.234.567'],
    [2.5, '2,5'],
    [-1200, '-1.200'],
  ])('%d is %s', (n, expected) => {
    expect(formatNumber(n)).toBe(expected);
  });
});

describe('toDateTimeInput', () => {
  it.each([
    [Date.UTC(2025, 2, 7, 13, 5), '2025-03-07T14:05'],
    [Date.UTC(2025, 6, 1, 22, 0), '2025-07-02T00:00'],
    [Date.UTC(2025, 0, 1, 8, 9), '2025-01-01T09:09'],
  ])('%d is %s', (time, expected) => {
    expect(toDateTimeInput(time)).toBe(expected);
  });

  it('writes the year with four digits', () => {
    expect(toDateTimeInput(new Date(999, 0, 1, 12, 0).getTime())).toBe('0999-01-01T12:00');
  });
});

describe('counts of notes', () => {
  it('uses the singular for one note', () => {
    expect([0, 1, 2, 11, 10_000].map(noteCount)).toEqual([
      '0 Notizen',
      '1 Notiz',
      '2 Notizen',
      '11 Notizen',
      '10.000 Notizen',
    ]);
  });

  it.each([
    [0, null, '0 Notizen'],
    [1, null, '1 Notiz'],
    [1, 1, '1 Notiz'],
    [11_371, 11_371, '11.371 Notizen'],
    [5000, null, '5.000 Notizen'],
    [5000, 5000, '5.000 Notizen'],
    [5000, 4000, '5.000 Notizen'],
    [5000, 5001, '5.000 von 5.001 Notizen'],
    [5000, 11_371, '5.000 von 11.371 Notizen'],
    [5000, 1_234_567, '5.000 von 1.234.567 Notizen'],
  ])('a list of %d notes of %s is "%s"', (shown, total, expected) => {
    expect(listNoteCount(shown, total)).toBe(expected);
  });

  it.each([
    [0, '0 offene Aufgaben'],
    [1, '1 offene Aufgabe'],
    [4, '4 offene Aufgaben'],
    [1001, '1.001 offene Aufgaben'],
  ])('%d open tasks are %s', (n, expected) => {
    expect(countOf(n, 'offene Aufgabe', 'offene Aufgaben')).toBe(expected);
  });

  it('no text of the page puts a bare number before a plural word', () => {
    const files = pageSources();
    // "${n} Notizen" in a template or "{n} Notizen" in markup: the count must
    // come from countOf, which also picks the singular for one.
    const plural =
      /\$?\{[^{}]*\} (?:offene |neue )?(?:Notizen|Aufgaben|Mitglieder|Personen|Dateien|Anhänge|Tags|Notizbücher|Ergebnisse|Vorlagen|Wörter|Treffer|Einträge|Einträgen|Änderungen|Seiten)(?![\wäöüß])/;
    const found = files.flatMap((f) =>
      readFileSync(f, 'utf8')
        .split('\n')
        .filter((line) => plural.test(line))
        .map((line) => `${f}: ${line.trim()}`),
    );
    expect(found).toEqual([]);
  });

  it('the page spells "Serveradresse" one way', () => {
    const files = pageSources();
    const found = files.filter((f) => /Server-Adresse/i.test(readFileSync(f, 'utf8')));
    expect(found).toEqual([]);
  });

  it('numbers are formatted in one place only', () => {
    const files = pageSources();
    const found = files
      .filter((f) => !f.endsWith(join('views', 'format.ts')))
      .filter((f) => /new Intl\.NumberFormat/.test(readFileSync(f, 'utf8')));
    expect(found).toEqual([]);
  });

  it('no text of the page writes a plural with a bracket such as "Notiz(en)"', () => {
    const files = pageSources();
    expect(files.length).toBeGreaterThan(20);
    // The texts of string and template literals, without what ${} puts in.
    const literals = /'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`/g;
    const found = files.flatMap((f) =>
      (readFileSync(f, 'utf8').match(literals) ?? [])
        .map((text) => text.replace(/\$\{[^}]*\}/g, ''))
        .filter((text) => /[A-Za-zäöüß]\((e|en|n|s|er)\)/.test(text))
        .map((text) => `${f}: ${text}`),
    );
    expect(found).toEqual([]);
  });
});
