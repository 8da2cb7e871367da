// The shared table of tests/fixtures/tag_cleaning.json, which the program's
// tests run against its own plan: the plan of a cleaning of tag names from
// the rows alone, and the tags of notes after the cleaning runs.
import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it } from 'vitest';
import table from '../../../../tests/fixtures/tag_cleaning.json';
import { cleanTags, planTagCleaning, type TagCleaningStep } from './tagNames';
import { createWebApi, type WebApi } from './web';

const opened: WebApi[] = [];
let counter = 0;

afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

const stepText = (s: TagCleaningStep): string[] => (s.kind === 'remove' ? [s.kind, s.id] : [s.kind, s.id, s.to]);

describe('the plan of a tag cleaning', () => {
  it('has the table', () => expect(table.cases.length).toBeGreaterThan(10));

  it.each(table.cases.map((c) => [c.what, c] as const))('%s', (_, c) => {
    const plan = planTagCleaning(c.rows, c.pulled ? new Set(c.pulled) : null);
    expect(plan.steps.map(stepText)).toEqual(c.steps);
    expect(plan.renamed).toEqual(c.renamed);
  });

  // The rows are only read.
  it('leaves its rows as they are', () => {
    const rows = table.cases.flatMap((c) => c.rows);
    const before = structuredClone(rows);
    planTagCleaning(rows, null);
    expect(rows).toEqual(before);
  });
});

describe('a tag cleaning as planned', () => {
  const withNotes = table.cases.filter((c) => 'notes' in c && c.notes);

  it.each(withNotes.map((c) => [c.what, c] as const))('%s', async (_, c) => {
    const api = await createWebApi(`tagcleaning${++counter}`, { timers: false });
    opened.push(api);
    await api.ready;
    for (const t of c.rows) {
      await api.db.put('tags', {
        id: t.id, name: t.name, parentId: null, createdAt: t.createdAt, updatedAt: t.createdAt, deleted: false, dirty: 0,
      }); // prettier-ignore
    }
    const notes: { id: string; after: string[] }[] = [];
    for (const [i, n] of (c.notes ?? []).entries()) {
      const note = await api.createNote({ title: `Notiz ${i}`, tagIds: n.tags });
      notes.push({ id: note.id, after: n.after });
    }
    const store = { db: api.db, now: () => Date.now(), patchNote: api.updateNote };
    await cleanTags(store, c.pulled ? new Set(c.pulled) : null);
    for (const n of notes) {
      expect([...(await api.db.get('notes', n.id))!.tagIds].sort()).toEqual([...n.after].sort());
    }
    // The live tags are those the plan leaves, with the names it gives.
    const live: Record<string, string> = {};
    for (const t of await api.db.getAll('tags')) if (!t.deleted) live[t.id] = t.name;
    const expected: Record<string, string> = Object.fromEntries(c.rows.map((t) => [t.id, t.name]));
    for (const [kind, id, to] of c.steps) {
      if (kind === 'rename') expected[id] = to;
      else delete expected[id];
    }
    expect(live).toEqual(expected);
  });
});
