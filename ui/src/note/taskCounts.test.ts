// The shared table of task counts; the store's tests read the same file.
import { describe, expect, it } from 'vitest';
import table from '../../../tests/fixtures/task_counts.json';
import { taskCounts } from './noteHtml';

describe('taskCounts agrees with the store', () => {
  it('has cases', () => {
    expect(table.cases.length).toBeGreaterThan(10);
  });

  for (const c of table.cases) {
    it(c.name, () => {
      expect(taskCounts(c.html)).toEqual({ open: c.open, done: c.done });
    });
  }
});
