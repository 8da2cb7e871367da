// Single notes: reading, creating, saving, tagging and copying.
import type { AppApi, Note } from '../../types';
import type { CompanionContext } from '../context';
import { publicRecord } from '../db';
import {
  createNote,
  findOrCreateTag,
  patchNote,
  snapshotVersion,
  storeAttachment,
  VERSION_GAP_MS,
} from '../records';
import { fail } from '../summary';
import { attachmentBlob } from './attachments';

type NoteCommands = Pick<AppApi, 'getNote' | 'createNote' | 'updateNote' | 'addTagToNote' | 'duplicateNote'>;

export function noteCommands(ctx: CompanionContext): NoteCommands {
  const { db } = ctx;
  return {
    getNote: async (id) => {
      const n = await db.get('notes', id);
      return n && !n.deleted ? (publicRecord(n) as Note) : null;
    },
    createNote: (note) => createNote(ctx, note),
    updateNote: async (id, patch, base, typedAt) => {
      await snapshotVersion(ctx, id, VERSION_GAP_MS);
      return patchNote(ctx, id, patch, base, typedAt);
    },
    addTagToNote: async (id, tagName) => {
      const tag = await findOrCreateTag(ctx, tagName);
      const note = await db.get('notes', id);
      if (!note || note.deleted) fail('Notiz nicht gefunden');
      if (note.tagIds.includes(tag.id)) return publicRecord(note) as Note;
      return patchNote(ctx, id, { tagIds: [...note.tagIds, tag.id] });
    },
    duplicateNote: async (id) => {
      const src = await db.get('notes', id);
      if (!src || src.deleted) fail('Notiz nicht gefunden');
      const copy = await createNote(ctx, {
        notebookId: src.notebookId, title: src.title + ' (Kopie)', content: src.content, tagIds: [...src.tagIds],
      }); // prettier-ignore
      let content = src.content;
      for (const att of await db.getAllFromIndex('attachments', 'noteId', id)) {
        if (att.deleted) continue;
        try {
          const blob = await attachmentBlob(ctx, att.id);
          const typed = blob.type ? blob : new Blob([blob], { type: att.mime });
          const made = await storeAttachment(ctx, copy.id, typed, att.name);
          content = content.split(att.id).join(made.id);
        } catch {
          // Skipped when its bytes cannot be had.
        }
      }
      return patchNote(ctx, copy.id, { content });
    },
  };
}
