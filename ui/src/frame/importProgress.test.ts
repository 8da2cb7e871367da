import { describe, expect, it } from 'vitest';
import { importPercent, importProgressText } from './importProgress';

describe('import progress', () => {
  it.each([
    // file, files, notes, done, total -> percent
    [1, 1, 0, 0, 0, null],
    [1, 1, 9009, 9_990_000, 10_000_000, 99],
    [1, 1, 9999, 9_999_999, 10_000_000, 99],
    [1, 1, 10_000, 10_000_000, 10_000_000, 100],
    [1, 2, 500, 1000, 1000, 50],
    [2, 2, 600, 500, 1000, 75],
    [2, 2, 1000, 999, 1000, 99],
    [2, 2, 1000, 1000, 1000, 100],
    [3, 4, 2, 0, 0, 50],
    [4, 4, 3, 0, 0, 75],
  ])('file %d of %d, %d notes, %d of %d bytes: %s %', (file, files, notes, done, total, percent) => {
    expect(importPercent({ file, files, notes, done, total })).toBe(percent);
  });

  // One file of 10.000 notes and four small ones: the share follows the bytes.
  it.each([
    // file, files, notes, bytes done, bytes total -> percent
    [1, 5, 0, 0, 10_004_000, 0],
    [1, 5, 1994, 2_000_000, 10_004_000, 19],
    [1, 5, 9969, 9_969_000, 10_004_000, 99],
    [2, 5, 10_000, 10_000_000, 10_004_000, 99],
    [5, 5, 10_003, 10_003_000, 10_004_000, 99],
    [5, 5, 10_004, 10_004_000, 10_004_000, 100],
    [2, 2, 1, 0, 0, 50],
  ])('file %d of %d, %d notes, %d of %d bytes of all files: %s %', (file, files, notes, bytesDone, bytesTotal, percent) => {
    expect(importPercent({ file, files, notes, done: 0, total: 0, bytesDone, bytesTotal })).toBe(percent);
  });

  it('writes its numbers the German way', () => {
    expect(importProgressText({ file: 1, files: 1, notes: 10_000, done: 0, total: 0 })).toBe(
      'Import läuft · 10.000 Notizen importiert',
    );
    expect(importProgressText({ file: 2, files: 1200, notes: 1, done: 0, total: 0 })).toBe(
      'Import läuft · Datei 2 von 1.200 · 1 Notiz importiert',
    );
  });
});
