// The open note's tag changes, run one after the other, each on the tags
// the note has when it runs, so a quick add and remove never undo each other.
import { useRef } from 'react';
import { getApi } from '../api/select';
import type { AppApi, Note } from '../api/types';
import { showError } from '../frame/toasts';
import { bumpVersion } from '../state/store';
import { tagEdit } from './noteFields';
import { flushPending } from './pending';
import type { NoteRecord } from './useShownNote';

export function useNoteTags(record: NoteRecord) {
  const tagQueue = useRef<Promise<void>>(Promise.resolve());
  const queueTagChange = (run: (id: string) => Promise<Note | null>) => {
    const id = record.noteRef.current?.id;
    if (!id) return;
    tagQueue.current = tagQueue.current.then(async () => {
      await flushPending();
      try {
        const answer = await run(id);
        if (!answer) return;
        if (record.noteRef.current?.id === answer.id) record.setNote(answer);
        bumpVersion();
      } catch (err) {
        showError(err);
      }
    });
  };

  const addTag = (name: string) => queueTagChange((id) => getApi().addTagToNote(id, name));

  // The tag editor hands over the list it wants; what it took away from and
  // added to the tags it showed is applied to the note's current tags.
  const changeTags = (shownTags: readonly string[], wanted: readonly string[]) => {
    const edit = tagEdit(shownTags, wanted);
    queueTagChange((id) => saveTagEdit(getApi(), id, edit));
  };

  return { addTag, changeTags };
}

// Applies a tag edit to the note's tags as read, sent with that list as its
// base: the store puts the edit onto the tags it holds then, so tags added or
// taken off meanwhile (a pull between the read and the write) stay so.
export async function saveTagEdit(
  api: AppApi,
  id: string,
  edit: (current: readonly string[]) => string[],
): Promise<Note | null> {
  const current = await api.getNote(id);
  if (!current) return null;
  return api.updateNote(id, { tagIds: edit(current.tagIds) }, { tagIds: current.tagIds });
}
