// What the page says while the notes of a renamed (or joined) tag are still
// being written: where the tag is shown, and over a list that shows its
// notes, so that a search finding only part of them is explained.
import type { Counts, Tag } from '../api/types';
import type { View } from '../state/view';
import { followingText } from './format';

export function tagFollowing(counts: Counts, tagId: string): string | undefined {
  const f = counts.following?.[tagId];
  return f ? followingText(f.done, f.total) : undefined;
}

// The list of a tag, or a search naming a tag whose notes follow.
export function listFollowing(view: View, search: string, tags: readonly Tag[], counts: Counts): string | null {
  const following = counts.following;
  if (!following) return null;
  if (view.kind === 'tag') return tagFollowing(counts, view.id) ?? null;
  const words = search.trim().toLocaleLowerCase();
  if (words === '') return null;
  for (const tag of tags) {
    const f = following[tag.id];
    if (f && words.includes(tag.name.toLocaleLowerCase())) return followingText(f.done, f.total);
  }
  return null;
}
