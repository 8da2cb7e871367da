// No live note keeps a deleted tag: after every pull (a pulled note that
// names one, a tag's tombstone that came before its notes) and once when
// the database opens, such a note loses it. The change is dirty, so it
// goes out with the next round.
import type { CompanionDb } from './db';
import type { TagStore } from './tagNames';

// The deleted tags among `ids`.
export async function deletedTagsAmong(db: CompanionDb, ids: Iterable<string>): Promise<Set<string>> {
  const out = new Set<string>();
  for (const id of new Set(ids)) if ((await db.get('tags', id))?.deleted === true) out.add(id);
  return out;
}

// Answers the notes changed. Reads the tags and, per deleted tag, the
// notes the tag index names; no note is read otherwise.
export async function dropGoneTags(store: TagStore): Promise<Set<string>> {
  const changed = new Set<string>();
  const gone = new Set((await store.db.getAll('tags')).filter((t) => t.deleted).map((t) => t.id));
  for (const id of gone) {
    for (const note of await store.db.getAllFromIndex('notes', 'tagIds', id)) {
      if (note.deleted || changed.has(note.id)) continue;
      await store.patchNote(note.id, { tagIds: note.tagIds.filter((t) => !gone.has(t)) });
      changed.add(note.id);
    }
  }
  return changed;
}
