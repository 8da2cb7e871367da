// Tags and their tree.
import { cleanTagName, codePoints, MAX_TAG_NAME_CHARS, TAG_NAME_TOO_LONG } from '../../noteNames';
import type { AppApi, Tag } from '../../types';
import type { CompanionContext } from '../context';
import { dirtied, publicRecord } from '../db';
import { findOrCreateTag, patchNote, touch } from '../records';
import { byName, fail } from '../summary';

type TagCommands = Pick<AppApi, 'listTags' | 'createTag' | 'renameTag' | 'setTagParent' | 'deleteTag'>;

export function tagCommands(ctx: CompanionContext): TagCommands {
  const { db } = ctx;
  return {
    listTags: async () => {
      await ctx.seed;
      return (await db.getAll('tags')).filter((t) => !t.deleted).sort(byName).map((t) => publicRecord(t) as Tag);
    },
    createTag: (name) => findOrCreateTag(ctx, name),
    renameTag: async (id, name) => {
      const trimmed = cleanTagName(name);
      if (!trimmed) fail('Tag-Name ist leer');
      if (codePoints(trimmed) > MAX_TAG_NAME_CHARS) fail(TAG_NAME_TOO_LONG);
      // Another live tag of the name in another case is the one createTag finds.
      const lower = trimmed.toLowerCase();
      const tags = await db.getAll('tags');
      if (tags.some((t) => !t.deleted && t.id !== id && t.name.toLowerCase() === lower)) {
        fail('Ein Tag mit diesem Namen gibt es schon');
      }
      await touch(ctx, 'tags', id, { name: trimmed });
    },
    setTagParent: async (id, parentId) => {
      const seen = new Set<string>();
      let at = parentId;
      while (at && !seen.has(at)) {
        if (at === id) fail('Ein Tag kann nicht unter sich selbst liegen.');
        seen.add(at);
        at = (await db.get('tags', at))?.parentId ?? null;
      }
      await touch(ctx, 'tags', id, { parentId: parentId ?? null });
    },
    deleteTag: async (id) => {
      for (const note of await db.getAllFromIndex('notes', 'tagIds', id)) {
        if (note.deleted) continue;
        await patchNote(ctx, note.id, { tagIds: note.tagIds.filter((t) => t !== id) });
      }
      for (const child of await db.getAllFromIndex('tags', 'parentId', id)) {
        await db.put('tags', dirtied(child, { parentId: null, updatedAt: ctx.now() }));
      }
      await touch(ctx, 'tags', id, { deleted: true });
    },
  };
}
