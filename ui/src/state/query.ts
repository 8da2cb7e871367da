import type { NoteQuery, NoteSort } from '../api/types';
import { unhandledView, type View } from './view';

// The note-list query of a view; members that are not set are left out.
export function buildNoteQuery(view: View, searchText: string, sort: NoteSort): NoteQuery {
  const q: NoteQuery = { sort };
  let saved = '';
  switch (view.kind) {
    case 'pinned':
      q.pinnedOnly = true;
      break;
    case 'reminders':
      q.remindersOnly = true;
      if (sort === 'updatedDesc') q.sort = 'reminderAsc';
      break;
    case 'shared':
      q.sharedOnly = true;
      break;
    case 'trash':
      q.trashed = true;
      break;
    case 'notebook':
      q.notebookId = view.id;
      break;
    case 'stack':
      q.stackId = view.id;
      break;
    case 'tag':
      q.tagId = view.id;
      break;
    case 'saved':
      saved = view.query;
      q.search = saved;
      break;
    case 'all':
    case 'home':
    case 'tasks':
    case 'templates':
      break;
    default:
      unhandledView(view);
  }
  const typed = searchText.trim();
  if (typed !== '') q.search = saved !== '' ? `${saved} ${typed}` : typed;
  return q;
}
