// Templates and saved searches.
import type { AppApi } from '../../types';
import { sanitizeNoteHtml } from '../../../note/sanitize';
import type { CompanionContext } from '../context';
import { newId, publicRecord } from '../db';
import { touch } from '../records';
import { byName } from '../summary';

type LibraryCommands = Pick<
  AppApi,
  | 'listTemplates'
  | 'createTemplate'
  | 'deleteTemplate'
  | 'listSavedSearches'
  | 'createSavedSearch'
  | 'deleteSavedSearch'
>;

export function libraryCommands(ctx: CompanionContext): LibraryCommands {
  const { db, now } = ctx;
  return {
    listTemplates: async () => {
      await ctx.seed;
      return (await db.getAll('templates'))
        .filter((t) => !t.deleted)
        .sort((a, b) => (a.builtin === b.builtin ? byName(a, b) : a.builtin ? -1 : 1))
        .map((t) => publicRecord(t));
    },
    createTemplate: async (name, content) => {
      const t = now();
      await db.put('templates', {
        id: newId(), name: name.trim() || 'Vorlage', content: sanitizeNoteHtml(content), builtin: false,
        createdAt: t, updatedAt: t, deleted: false, dirty: 1,
      }); // prettier-ignore
    },
    deleteTemplate: (id) => touch(ctx, 'templates', id, { deleted: true }),
    listSavedSearches: async () =>
      (await db.getAll('savedSearches')).filter((s) => !s.deleted).sort(byName).map((s) => publicRecord(s)),
    createSavedSearch: async (name, query) => {
      const t = now();
      await db.put('savedSearches', {
        id: newId(), name: name.trim() || query, query, createdAt: t, updatedAt: t, deleted: false, dirty: 1,
      }); // prettier-ignore
    },
    deleteSavedSearch: (id) => touch(ctx, 'savedSearches', id, { deleted: true }),
  };
}
