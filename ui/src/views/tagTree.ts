// The tag tree of the sidebar, built with a parent-to-children map.
import type { Tag } from '../api/types';

export interface TagTreeEntry {
  tag: Tag;
  depth: number;
}

export interface TagTree {
  // Depth-first: each tag followed by its children, each level in list order.
  entries: TagTreeEntry[];
  // Tags whose parent is not in the list; the tags below them are not drawn.
  detached: Tag[];
}

export function buildTagTree(tags: readonly Tag[]): TagTree {
  const ids = new Set(tags.map((t) => t.id));
  const children = new Map<string, Tag[]>();
  const roots: Tag[] = [];
  const detached: Tag[] = [];
  for (const tag of tags) {
    if (tag.parentId === null) roots.push(tag);
    else if (!ids.has(tag.parentId)) detached.push(tag);
    else {
      const list = children.get(tag.parentId);
      if (list) list.push(tag);
      else children.set(tag.parentId, [tag]);
    }
  }

  const entries: TagTreeEntry[] = [];
  const seen = new Set<string>();
  // An explicit stack keeps deep chains from exhausting the call stack.
  const stack: TagTreeEntry[] = [];
  for (let i = roots.length - 1; i >= 0; i--) stack.push({ tag: roots[i], depth: 0 });
  while (stack.length > 0) {
    const entry = stack.pop()!;
    if (seen.has(entry.tag.id)) continue;
    seen.add(entry.tag.id);
    entries.push(entry);
    const kids = children.get(entry.tag.id);
    if (kids) for (let i = kids.length - 1; i >= 0; i--) stack.push({ tag: kids[i], depth: entry.depth + 1 });
  }
  return { entries, detached };
}
