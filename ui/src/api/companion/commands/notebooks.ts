// Stacks and notebooks.
import type { AppApi, Notebook, Stack } from '../../types';
import type { CompanionContext } from '../context';
import { dirtied, newId, publicRecord, type StoredNotebook } from '../db';
import { defaultNotebook, liveNotebooksByName, setDefaultNotebook, touch } from '../records';
import { nextStamp } from '../stamps';
import { byName, fail } from '../summary';

type NotebookCommands = Pick<
  AppApi,
  | 'listStacks'
  | 'createStack'
  | 'renameStack'
  | 'deleteStack'
  | 'listNotebooks'
  | 'createNotebook'
  | 'renameNotebook'
  | 'moveNotebookToStack'
  | 'moveNotebookToSpace'
  | 'setDefaultNotebook'
  | 'deleteNotebook'
>;

export function notebookCommands(ctx: CompanionContext): NotebookCommands {
  const { db, now } = ctx;
  return {
    listStacks: async () => {
      await ctx.seed;
      return (await db.getAll('stacks')).filter((s) => !s.deleted).sort(byName).map((s) => publicRecord(s) as Stack);
    },
    createStack: async (name) => {
      const t = now();
      const s = { id: newId(), name: name.trim() || 'Neuer Stapel', createdAt: t, updatedAt: t, deleted: false, dirty: 1 as const };
      await db.put('stacks', s);
      return publicRecord(s);
    },
    renameStack: (id, name) => touch(ctx, 'stacks', id, { name: name.trim() || 'Stapel' }),
    deleteStack: async (id) => {
      for (const nb of await db.getAllFromIndex('notebooks', 'stackId', id)) {
        await db.put('notebooks', dirtied(nb, { stackId: null, updatedAt: now() }));
      }
      await touch(ctx, 'stacks', id, { deleted: true });
    },
    listNotebooks: async () => {
      await ctx.seed;
      return (await liveNotebooksByName(ctx)).map((n) => publicRecord(n) as Notebook);
    },
    createNotebook: async (name, stackId = null, spaceId = null) => {
      const t = now();
      const nb: StoredNotebook = {
        id: newId(), name: name.trim() || 'Neues Notizbuch', stackId: spaceId ? null : (stackId ?? null),
        isDefault: false, spaceId: spaceId ?? null, createdAt: t, updatedAt: t, deleted: false, dirty: 1,
      }; // prettier-ignore
      await db.put('notebooks', nb);
      return publicRecord(nb) as Notebook;
    },
    renameNotebook: (id, name) => touch(ctx, 'notebooks', id, { name: name.trim() || 'Notizbuch' }),
    moveNotebookToStack: (id, stackId) => touch(ctx, 'notebooks', id, { stackId: stackId ?? null }),
    moveNotebookToSpace: async (id, spaceId) => {
      const nb = await db.get('notebooks', id);
      if (nb?.isDefault && spaceId) fail('Das Standard-Notizbuch bleibt privat. Lege im Space ein neues Notizbuch an.');
      await touch(ctx, 'notebooks', id, { spaceId: spaceId ?? null, stackId: null });
      for (const note of await db.getAllFromIndex('notes', 'notebookId', id)) {
        await db.put('notes', dirtied(note, { updatedAt: nextStamp(note.updatedAt, now()) }));
      }
      await ctx.sync.syncNow().catch(() => undefined);
    },
    setDefaultNotebook: (id) => setDefaultNotebook(ctx, id),
    deleteNotebook: async (id) => {
      const live = await liveNotebooksByName(ctx);
      const others = live.filter((n) => n.id !== id);
      if (others.length === 0) fail('Das letzte Notizbuch kann nicht gelöscht werden.');
      const nb = await db.get('notebooks', id);
      const wasDefault = !!nb?.isDefault;
      await touch(ctx, 'notebooks', id, { deleted: true, isDefault: false });
      // The default stays private; without a private notebook the next one is made.
      const heir = others.find((n) => !n.spaceId);
      if (wasDefault && heir) await setDefaultNotebook(ctx, heir.id);
      const target = await defaultNotebook(ctx);
      for (const note of await db.getAllFromIndex('notes', 'notebookId', id)) {
        if (note.deleted) continue;
        const t = now();
        await db.put(
          'notes',
          dirtied(note, { trashedAt: note.trashedAt ?? t, pinned: false, notebookId: target.id, updatedAt: t }),
        );
      }
    },
  };
}
