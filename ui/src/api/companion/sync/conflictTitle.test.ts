// The shared table of conflict copy titles (tests/fixtures/conflict_titles.json);
// the program's tests run the same table.
import { describe, expect, it } from 'vitest';
import table from '../../../../../tests/fixtures/conflict_titles.json';
import { conflictTitle } from './merge';

describe('the title of a conflict copy, as the program makes it', () => {
  it.each(table.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const prior = process.env.TZ;
    process.env.TZ = c.zone;
    try {
      expect(conflictTitle(c.title, Date.parse(c.at))).toBe(c.want);
    } finally {
      if (prior === undefined) delete process.env.TZ;
      else process.env.TZ = prior;
    }
  });
});
