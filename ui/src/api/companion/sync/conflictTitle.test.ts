// The shared table of conflict copy titles (tests/fixtures/conflict_titles.json);
// the program's tests run the same table.
import { describe, expect, it } from 'vitest';
import table from '../../../../../tests/fixtures/conflict_titles.json';
import { tableText, type TableText } from '../../../testing/titleTables';
import { conflictTitle } from './merge';

describe('the title of a conflict copy, as the program makes it', () => {
  it.each(table.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const prior = process.env.TZ;
    process.env.TZ = c.zone;
    try {
      expect(conflictTitle(tableText(c.title as TableText), Date.parse(c.at))).toBe(tableText(c.want as TableText));
    } finally {
      if (prior === undefined) delete process.env.TZ;
      else process.env.TZ = prior;
    }
  });
});
