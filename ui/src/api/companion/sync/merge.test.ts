// The three-way merge against the shared table in
// tests/fixtures/sync_merge.json, which the program's own merge runs too.
import { describe, expect, it } from 'vitest';
import table from '../../../../../tests/fixtures/sync_merge.json';
import { conflictTitle, mergeBase, mergeRecords, type ConflictCopy } from './merge';

type Rec = Record<string, unknown>;
type Kind = 'notes' | 'notebooks' | 'tags';

interface Case {
  name: string;
  kind: Kind;
  // Changes to the kind's record; null: no base kept.
  base: Rec | null;
  sent?: Rec[];
  created?: boolean;
  // Tags deleted on either side.
  goneTags?: string[];
  own: Rec;
  stored: Rec;
  // The fields the merged record must hold (tagIds as a set).
  want: Rec;
  same: boolean;
  copy: Partial<ConflictCopy> | null;
}

const records = table.records as unknown as Record<Kind, Rec>;
const record = (kind: Kind, changes: Rec): Rec => ({ ...records[kind], ...changes });
const asSet = (v: unknown) => (Array.isArray(v) ? [...v].sort() : v);
const sets = (r: Rec) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, k === 'tagIds' ? asSet(v) : v]));

describe('the three-way merge of a record', () => {
  const cases = table.cases as unknown as Case[];
  it('has cases', () => expect(cases.length).toBeGreaterThanOrEqual(20));
  it.each(cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const stored = record(c.kind, c.stored);
    const kept = c.base === null ? null : record(c.kind, c.base);
    const base = mergeBase(kept, (c.sent ?? []).map((s) => record(c.kind, s)), stored, c.created === true);
    const result = mergeRecords(c.kind, base, record(c.kind, c.own), stored, new Set(c.goneTags ?? []));
    const got = Object.fromEntries(Object.keys(c.want).map((k) => [k, result.record[k]]));
    expect(sets(got)).toEqual(sets(c.want));
    expect(result.same).toBe(c.same);
    expect(result.record.id).toBe(stored.id);
    expect(result.record.createdAt).toBe(stored.createdAt);
    expect(result.record.rev).toBeUndefined();
    if (c.same) expect(result.record.updatedAt).toBe(stored.updatedAt);
    if (c.copy === null) expect(result.copy).toBeNull();
    else expect(sets(result.copy as unknown as Rec)).toMatchObject(sets(c.copy as Rec));
  });
});

describe('the title of a conflict copy', () => {
  const prior = process.env.TZ;
  it.each([
    ['Einkauf', Date.UTC(2026, 11, 14, 18, 3), 'UTC', 'Einkauf (Konflikt vom 14.12.2026, 18:03)'],
    ['', Date.UTC(2026, 0, 2, 7, 9), 'UTC', 'Ohne Titel (Konflikt vom 02.01.2026, 07:09)'],
    ['Notiz', Date.UTC(2026, 0, 2, 7, 9, 59, 999), 'UTC', 'Notiz (Konflikt vom 02.01.2026, 07:09)'],
    ['Plan', Date.UTC(2026, 11, 31, 23, 30), 'Europe/Berlin', 'Plan (Konflikt vom 01.01.2027, 00:30)'],
  ])('%s at %d in %s', (title, at, zone, want) => {
    process.env.TZ = zone;
    try {
      expect(conflictTitle(title, at)).toBe(want);
    } finally {
      if (prior === undefined) delete process.env.TZ;
      else process.env.TZ = prior;
    }
  });
});
