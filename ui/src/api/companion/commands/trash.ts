// The trash: moving notes in and out, and deleting them for good.
import type { AppApi } from '../../types';
import type { CompanionContext } from '../context';
import { liveNotes, purgeNote, resolveNotebook, touch } from '../records';

type TrashCommands = Pick<AppApi, 'trashNote' | 'restoreNote' | 'deleteNoteForever' | 'emptyTrash'>;

export function trashCommands(ctx: CompanionContext): TrashCommands {
  return {
    trashNote: (id) => touch(ctx, 'notes', id, { trashedAt: ctx.now(), pinned: false }),
    restoreNote: async (id) => {
      const note = await ctx.db.get('notes', id);
      if (!note) return;
      await touch(ctx, 'notes', id, { trashedAt: null, notebookId: await resolveNotebook(ctx, note.notebookId) });
    },
    deleteNoteForever: (id) => purgeNote(ctx, id),
    emptyTrash: async () => {
      const trashed = (await liveNotes(ctx)).filter((n) => n.trashedAt !== null);
      for (const n of trashed) await purgeNote(ctx, n.id);
      return trashed.length;
    },
  };
}
