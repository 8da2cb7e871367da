// Earlier versions of a note.
import type { AppApi, NoteVersion } from '../../types';
import type { CompanionContext } from '../context';
import { patchNote, snapshotVersion } from '../records';
import { fail } from '../summary';

type VersionCommands = Pick<AppApi, 'listVersions' | 'snapshotNote' | 'restoreVersion'>;

export function versionCommands(ctx: CompanionContext): VersionCommands {
  const { db } = ctx;
  return {
    listVersions: async (noteId) =>
      (await db.getAllFromIndex('versions', 'noteId', noteId)).sort((a, b) => b.savedAt - a.savedAt) as NoteVersion[],
    snapshotNote: (id) => snapshotVersion(ctx, id, 0),
    restoreVersion: async (versionId) => {
      const v = await db.get('versions', versionId);
      if (!v) fail('Version nicht gefunden');
      await snapshotVersion(ctx, v.noteId, 0);
      return patchNote(ctx, v.noteId, { title: v.title, content: v.content });
    },
  };
}
