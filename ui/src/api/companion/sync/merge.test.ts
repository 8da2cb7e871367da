import { describe, expect, it } from 'vitest';
import { noteForm, notebookForm, tagForm } from '../db';
import { conflictTitle, mergeRecords, type ConflictCopy } from './merge';

type Rec = Record<string, unknown>;

const B_AT = 1_000;
const note = (r: Rec) => noteForm({ id: 'n-1', notebookId: 'nb-1', title: 'T', content: '<p>a</p>', createdAt: 500, updatedAt: B_AT, ...r }) as unknown as Rec;
const notebook = (r: Rec) => notebookForm({ id: 'nb-1', name: 'N', createdAt: 500, updatedAt: B_AT, ...r }) as unknown as Rec;
const tag = (r: Rec) => tagForm({ id: 't-1', name: 'Tag', createdAt: 500, updatedAt: B_AT, ...r }) as unknown as Rec;

interface Case {
  name: string;
  kind: 'notes' | 'notebooks' | 'tags';
  base: Rec;
  own: Rec;
  stored: Rec;
  // The fields the merged record must hold.
  want: Rec;
  same: boolean;
  copy: Partial<ConflictCopy> | null;
}

const cases: Case[] = [
  {
    name: 'only the stored side changed: its values, the same as stored',
    kind: 'notes', base: note({}), own: note({ updatedAt: 1_500 }), stored: note({ content: '<p>s</p>', updatedAt: 2_000 }),
    want: { content: '<p>s</p>', updatedAt: 2_000 }, same: true, copy: null,
  },
  {
    name: 'only this side changed: its values, later than the stored',
    kind: 'notes', base: note({}), own: note({ content: '<p>o</p>', updatedAt: 1_500 }), stored: note({ updatedAt: 2_000 }),
    want: { content: '<p>o</p>', updatedAt: 2_001 }, same: false, copy: null,
  },
  {
    name: 'a title here, a content there: both, no copy',
    kind: 'notes', base: note({}), own: note({ title: 'O', updatedAt: 1_500 }), stored: note({ content: '<p>s</p>', updatedAt: 2_000 }),
    want: { title: 'O', content: '<p>s</p>', updatedAt: 2_001 }, same: false, copy: null,
  },
  {
    name: 'both changed the content the same way: no copy',
    kind: 'notes', base: note({}), own: note({ content: '<p>x</p>', updatedAt: 3_000 }), stored: note({ content: '<p>x</p>', updatedAt: 2_000 }),
    want: { content: '<p>x</p>', updatedAt: 2_000 }, same: true, copy: null,
  },
  {
    name: 'both changed the content, the stored later: its text stays, this one is copied',
    kind: 'notes', base: note({}), own: note({ content: '<p>o</p>', updatedAt: 1_500 }), stored: note({ content: '<p>s</p>', updatedAt: 2_000 }),
    want: { content: '<p>s</p>' }, same: true,
    copy: { title: 'T', content: '<p>o</p>', updatedAt: 1_500, notebookId: 'nb-1', tagIds: [] },
  },
  {
    name: 'both changed the content, this one later: its text stays, the stored one is copied',
    kind: 'notes', base: note({}), own: note({ content: '<p>o</p>', updatedAt: 3_000 }), stored: note({ content: '<p>s</p>', updatedAt: 2_000 }),
    want: { content: '<p>o</p>', updatedAt: 3_000 }, same: false,
    copy: { title: 'T', content: '<p>s</p>', updatedAt: 2_000 },
  },
  {
    name: 'equal times: the stored side wins',
    kind: 'notes', base: note({}), own: note({ title: 'O', updatedAt: 2_000 }), stored: note({ title: 'S', updatedAt: 2_000 }),
    want: { title: 'S' }, same: true, copy: { title: 'O', content: '<p>a</p>' },
  },
  {
    name: 'a clash takes the later title and content together; the copy gets the merged tags and notebook',
    kind: 'notes', base: note({}),
    own: note({ title: 'O', content: '<p>o</p>', tagIds: ['t-1'], updatedAt: 1_500 }),
    stored: note({ content: '<p>s</p>', notebookId: 'nb-2', updatedAt: 2_000 }),
    want: { title: 'T', content: '<p>s</p>', tagIds: ['t-1'], notebookId: 'nb-2', updatedAt: 2_001 }, same: false,
    copy: { title: 'O', content: '<p>o</p>', notebookId: 'nb-2', tagIds: ['t-1'] },
  },
  {
    name: 'tags compared as a set: an order change is no change',
    kind: 'notes', base: note({ tagIds: ['a', 'b'] }), own: note({ tagIds: ['b', 'a'], updatedAt: 3_000 }),
    stored: note({ tagIds: ['a', 'b', 'c'], updatedAt: 2_000 }),
    want: { tagIds: ['a', 'b', 'c'] }, same: true, copy: null,
  },
  {
    name: 'both changed the tags differently: the later set',
    kind: 'notes', base: note({ tagIds: ['a'] }), own: note({ tagIds: ['b'], updatedAt: 3_000 }),
    stored: note({ tagIds: ['c'], updatedAt: 2_000 }),
    want: { tagIds: ['b'], updatedAt: 3_000 }, same: false, copy: null,
  },
  {
    name: 'trashing is a field like any other',
    kind: 'notes', base: note({}), own: note({ trashedAt: 1_400, updatedAt: 1_500 }), stored: note({ pinned: true, updatedAt: 2_000 }),
    want: { trashedAt: 1_400, pinned: true, deleted: false }, same: false, copy: null,
  },
  {
    name: 'deleted here, text changed there: the tombstone, the changed text copied',
    kind: 'notes', base: note({ tagIds: ['a'] }),
    own: note({ deleted: true, title: '', content: '', tagIds: [], updatedAt: 1_500 }),
    stored: note({ content: '<p>s</p>', tagIds: ['a'], updatedAt: 2_000 }),
    want: { deleted: true, content: '', updatedAt: 2_001 }, same: false,
    copy: { title: 'T', content: '<p>s</p>', updatedAt: 2_000, notebookId: 'nb-1', tagIds: ['a'] },
  },
  {
    name: 'text changed here, deleted there: the stored tombstone, this text copied',
    kind: 'notes', base: note({}), own: note({ title: 'O', updatedAt: 3_000 }),
    stored: note({ deleted: true, title: '', content: '', updatedAt: 2_000 }),
    want: { deleted: true, title: '' }, same: true, copy: { title: 'O', content: '<p>a</p>', updatedAt: 3_000 },
  },
  {
    name: 'tags changed here, deleted there: the tombstone, no copy',
    kind: 'notes', base: note({}), own: note({ tagIds: ['a'], updatedAt: 3_000 }),
    stored: note({ deleted: true, updatedAt: 2_000 }),
    want: { deleted: true }, same: true, copy: null,
  },
  {
    name: 'a notebook renamed here, moved to a stack there: both',
    kind: 'notebooks', base: notebook({}), own: notebook({ name: 'M', updatedAt: 1_500 }),
    stored: notebook({ stackId: 's-1', updatedAt: 2_000 }),
    want: { name: 'M', stackId: 's-1', updatedAt: 2_001 }, same: false, copy: null,
  },
  {
    name: 'a notebook renamed on both sides: the later name, no copy',
    kind: 'notebooks', base: notebook({}), own: notebook({ name: 'O', updatedAt: 1_500 }),
    stored: notebook({ name: 'S', updatedAt: 2_000 }),
    want: { name: 'S' }, same: true, copy: null,
  },
  {
    name: 'a tag renamed here, deleted there: the tombstone',
    kind: 'tags', base: tag({}), own: tag({ name: 'O', updatedAt: 3_000 }), stored: tag({ deleted: true, updatedAt: 2_000 }),
    want: { deleted: true, name: 'Tag' }, same: true, copy: null,
  },
  {
    name: 'a tag deleted here, renamed there: the tombstone goes again',
    kind: 'tags', base: tag({}), own: tag({ deleted: true, updatedAt: 1_500 }), stored: tag({ name: 'S', updatedAt: 2_000 }),
    want: { deleted: true, updatedAt: 2_001 }, same: false, copy: null,
  },
]; // prettier-ignore

describe('the three-way merge of a record', () => {
  it.each(cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const result = mergeRecords(c.kind, c.base, c.own, c.stored);
    const got = Object.fromEntries(Object.keys(c.want).map((k) => [k, result.record[k]]));
    expect(got).toEqual(c.want);
    expect(result.same).toBe(c.same);
    expect(result.record.id).toBe(c.stored.id);
    expect(result.record.createdAt).toBe(c.stored.createdAt);
    expect(result.record.rev).toBeUndefined();
    if (c.same) expect(result.record.updatedAt).toBe(c.stored.updatedAt);
    if (c.copy === null) expect(result.copy).toBeNull();
    else expect(result.copy).toMatchObject(c.copy);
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
