import { describe, expect, it } from 'vitest';
import { buildNoteQuery } from './query';

describe('buildNoteQuery', () => {
  it('starts from the sort alone', () => {
    expect(buildNoteQuery({ kind: 'all' }, '', 'updatedDesc')).toEqual({ sort: 'updatedDesc' });
    expect(buildNoteQuery({ kind: 'home' }, '', 'titleAsc')).toEqual({ sort: 'titleAsc' });
    expect(buildNoteQuery({ kind: 'templates' }, '', 'titleAsc')).toEqual({ sort: 'titleAsc' });
  });

  it('filters by the view', () => {
    expect(buildNoteQuery({ kind: 'pinned' }, '', 'updatedDesc')).toEqual({ sort: 'updatedDesc', pinnedOnly: true });
    expect(buildNoteQuery({ kind: 'shared' }, '', 'updatedDesc')).toEqual({ sort: 'updatedDesc', sharedOnly: true });
    expect(buildNoteQuery({ kind: 'trash' }, '', 'updatedDesc')).toEqual({ sort: 'updatedDesc', trashed: true });
    expect(buildNoteQuery({ kind: 'notebook', id: 'nb' }, '', 'createdAsc')).toEqual({ sort: 'createdAsc', notebookId: 'nb' });
    expect(buildNoteQuery({ kind: 'stack', id: 'st' }, '', 'createdAsc')).toEqual({ sort: 'createdAsc', stackId: 'st' });
    expect(buildNoteQuery({ kind: 'tag', id: 'tg' }, '', 'createdAsc')).toEqual({ sort: 'createdAsc', tagId: 'tg' });
    expect(buildNoteQuery({ kind: 'saved', id: 's', query: 'tag:x' }, '', 'updatedDesc')).toEqual({
      sort: 'updatedDesc',
      search: 'tag:x',
    });
  });

  it('sorts reminders by time only in place of the default sort', () => {
    expect(buildNoteQuery({ kind: 'reminders' }, '', 'updatedDesc')).toEqual({ sort: 'reminderAsc', remindersOnly: true });
    expect(buildNoteQuery({ kind: 'reminders' }, '', 'titleAsc')).toEqual({ sort: 'titleAsc', remindersOnly: true });
  });

  it('joins the saved query and the trimmed search text by one blank', () => {
    expect(buildNoteQuery({ kind: 'saved', id: 's', query: 'tag:x' }, '  urgent  ', 'updatedDesc').search).toBe('tag:x urgent');
    expect(buildNoteQuery({ kind: 'all' }, '  urgent ', 'updatedDesc').search).toBe('urgent');
    expect(buildNoteQuery({ kind: 'saved', id: 's', query: '' }, 'a', 'updatedDesc').search).toBe('a');
  });

  it('leaves out a search of blanks only and never sets a limit', () => {
    const q = buildNoteQuery({ kind: 'notebook', id: 'nb' }, '   ', 'updatedDesc');
    expect(q).toEqual({ sort: 'updatedDesc', notebookId: 'nb' });
    expect('search' in q).toBe(false);
    expect('limit' in q).toBe(false);
  });
});
