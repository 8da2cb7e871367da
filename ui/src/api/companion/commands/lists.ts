// Lists and counts over the notes: the note list, the sidebar's counts,
// backlinks and the notes holding tasks.
import type { AppApi, Backlink, Counts, TaskNote } from '../../types';
import type { CompanionContext } from '../context';
import { listNotesIn, selectNotesIn } from '../list';
import { liveNotes } from '../records';

type ListCommands = Pick<AppApi, 'listNotes' | 'countNotes' | 'counts' | 'backlinks' | 'listTaskNotes'>;

export function listCommands(ctx: CompanionContext): ListCommands {
  const { db, now, allNotes } = ctx;
  return {
    listNotes: async (query) => {
      await ctx.seed;
      return listNotesIn(db, query, now(), allNotes);
    },
    countNotes: async (query) => {
      await ctx.seed;
      // Counted without the order and the rows of the list.
      return (await selectNotesIn(db, query, now(), allNotes)).length;
    },
    counts: async () => {
      await ctx.seed;
      const c: Counts = { all: 0, trash: 0, reminders: 0, pinned: 0, shared: 0, perNotebook: {}, perTag: {} };
      for (const n of await liveNotes(ctx)) {
        if (n.trashedAt !== null) {
          c.trash += 1;
          continue;
        }
        c.all += 1;
        if (n.reminderAt !== null && !n.reminderDone) c.reminders += 1;
        if (n.pinned) c.pinned += 1;
        if (n.shareToken) c.shared += 1;
        c.perNotebook[n.notebookId] = (c.perNotebook[n.notebookId] ?? 0) + 1;
        for (const t of n.tagIds) c.perTag[t] = (c.perTag[t] ?? 0) + 1;
      }
      return c;
    },
    backlinks: async (id) => {
      const needle = 'note:' + id;
      return (await liveNotes(ctx))
        .filter((n) => n.id !== id && n.trashedAt === null && n.content.includes(needle))
        .sort((a, b) => b.updatedAt - a.updatedAt)
        .map((n): Backlink => ({ id: n.id, title: n.title, notebookId: n.notebookId, updatedAt: n.updatedAt }));
    },
    listTaskNotes: async () => {
      await ctx.seed;
      return (await liveNotes(ctx))
        .filter((n) => n.trashedAt === null && n.content.includes('data-type="taskItem"'))
        .map((n): TaskNote => ({ id: n.id, title: n.title, notebookId: n.notebookId, content: n.content, updatedAt: n.updatedAt }));
    },
  };
}
