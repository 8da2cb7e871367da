import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { dueLabel, dueState, dueToDate, isoDay, validDue } from './due';

beforeAll(() => {
  vi.stubEnv('TZ', 'Europe/Berlin');
});
afterAll(() => {
  vi.unstubAllEnvs();
});

const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);

describe('validDue', () => {
  it('accepts a day and a day with a time', () => {
    expect(validDue('2026-03-01')).toBe('2026-03-01');
    expect(validDue('2026-03-01T09:00')).toBe('2026-03-01T09:00');
    expect(validDue('2024-02-29')).toBe('2024-02-29');
    expect(validDue('2026-12-31T23:59')).toBe('2026-12-31T23:59');
  });

  it('refuses other forms, nothing and values that are no text', () => {
    for (const v of ['', '2026-3-1', '2026-03-01T9:00', '2026-03-01 09:00', '2026-03-01T09:00:00', ' 2026-03-01', 'morgen']) {
      expect(validDue(v)).toBeNull();
    }
    expect(validDue(null)).toBeNull();
    expect(validDue(undefined)).toBeNull();
    expect(validDue(20260301)).toBeNull();
  });

  it('refuses days and times that do not exist', () => {
    for (const v of ['2026-02-30', '2026-02-29', '2026-13-01', '2026-00-10', '2026-04-31', '2026-01-00', '2026-01-01T25:99', '2026-01-01T24:00', '2026-01-01T12:60']) {
      expect(validDue(v)).toBeNull();
    }
  });
});

describe('dueToDate', () => {
  it('reads a day as 23:59 local time and a time as that local moment', () => {
    expect(dueToDate('2026-03-01')).toEqual(at(2026, 3, 1, 23, 59));
    expect(dueToDate('2026-03-01T09:30')).toEqual(at(2026, 3, 1, 9, 30));
  });

  it('reads 00:00 as the local midnight, on the days the clock changes too', () => {
    expect(dueToDate('2026-03-29T00:00').getTime()).toBe(new Date(2026, 2, 29, 0, 0).getTime());
    expect(dueToDate('2026-10-25T00:00').getHours()).toBe(0);
    expect(dueToDate('2026-10-25T00:00').getDate()).toBe(25);
  });
});

describe('dueState', () => {
  it('is none without a valid due', () => {
    expect(dueState(null)).toBe('none');
    expect(dueState('')).toBe('none');
    expect(dueState('2026-02-30', at(2026, 2, 1))).toBe('none');
  });

  it('compares calendar days', () => {
    expect(dueState('2026-03-01', at(2026, 3, 1, 23))).toBe('today');
    expect(dueState('2026-03-01', at(2026, 3, 2, 0, 1))).toBe('overdue');
    expect(dueState('2026-03-01T09:00', at(2026, 3, 1, 15))).toBe('today');
    expect(dueState('2026-03-01T09:00', at(2026, 3, 2, 8))).toBe('overdue');
    expect(dueState('2026-03-02', at(2026, 3, 1, 23, 59))).toBe('tomorrow');
    expect(dueState('2026-03-03', at(2026, 3, 1))).toBe('week');
    expect(dueState('2026-03-07', at(2026, 3, 1))).toBe('week');
    expect(dueState('2026-03-08', at(2026, 3, 1))).toBe('later');
  });

  it('counts days across a change of daylight saving time', () => {
    // 29 March and 25 October 2026 change the clock in Berlin.
    expect(dueState('2026-03-29', at(2026, 3, 28, 23, 30))).toBe('tomorrow');
    expect(dueState('2026-03-29T00:30', at(2026, 3, 28, 0, 30))).toBe('tomorrow');
    expect(dueState('2026-10-25', at(2026, 10, 24, 0, 10))).toBe('tomorrow');
    expect(dueState('2026-10-26T00:00', at(2026, 10, 25, 23, 59))).toBe('tomorrow');
    expect(dueState('2026-04-04', at(2026, 3, 28, 0, 0))).toBe('later');
    expect(dueState('2026-04-03', at(2026, 3, 28, 0, 0))).toBe('week');
  });
});

describe('dueLabel', () => {
  it('says Heute and Morgen, with the time when there is one', () => {
    expect(dueLabel('2026-03-01T09:00', at(2026, 3, 1, 15))).toBe('Heute 09:00');
    expect(dueLabel('2026-03-01', at(2026, 3, 1))).toBe('Heute');
    expect(dueLabel('2026-03-02', at(2026, 3, 1))).toBe('Morgen');
    expect(dueLabel('2026-03-02T18:05', at(2026, 3, 1))).toBe('Morgen 18:05');
  });

  it('names other days by short weekday, day and month, the year only when it differs', () => {
    expect(dueLabel('2026-03-05', at(2026, 3, 1))).toBe('Do., 05.03.');
    expect(dueLabel('2026-02-27T08:00', at(2026, 3, 1))).toBe('Fr., 27.02. 08:00');
    expect(dueLabel('2027-01-04', at(2026, 12, 30))).toBe('Mo., 04.01.2027');
    expect(dueLabel('2025-12-31', at(2026, 1, 2))).toBe('Mi., 31.12.2025');
  });
});

describe('isoDay', () => {
  it('writes the local day with zero padding', () => {
    expect(isoDay(at(2026, 3, 1, 0, 5))).toBe('2026-03-01');
    expect(isoDay(at(2026, 12, 31, 23, 59))).toBe('2026-12-31');
  });
});
