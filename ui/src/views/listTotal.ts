// How many notes the current view holds, for the list header when the
// list was cut at its length.
import { useEffect, useState } from 'react';
import { getApi } from '../api/select';
import { SEARCH_DEBOUNCE_MS, type Library } from '../state/hooks';
import { listTicket } from '../state/listTicket';
import { buildNoteQuery } from '../state/query';
import { useAppStore } from '../state/store';
import type { View } from '../state/view';

// The store's list length when the query names none: a list this long may
// hold fewer notes than its view.
export const LIST_LIMIT = 5000;

// The view's figure from the sidebar counts where it counts the same notes
// as the list; null where it does not: a search, the reminders (the list
// holds the done ones too) and a tag with sub-tags (the list holds theirs).
export function countedTotal(view: View, search: string, lib: Library): number | null {
  if (search.trim() !== '') return null;
  const c = lib.counts;
  switch (view.kind) {
    case 'all':
      return c.all;
    case 'trash':
      return c.trash;
    case 'pinned':
      return c.pinned;
    case 'shared':
      return c.shared;
    case 'notebook':
      return c.perNotebook[view.id] ?? 0;
    case 'stack':
      return lib.notebooks
        .filter((n) => n.stackId === view.id)
        .reduce((sum, n) => sum + (c.perNotebook[n.id] ?? 0), 0);
    case 'tag':
      return lib.tags.some((t) => t.parentId === view.id) ? null : (c.perTag[view.id] ?? 0);
    default:
      return null;
  }
}

// The number of notes the view holds when `shown` reached the list length:
// from the sidebar counts, else counted by the store; null while unknown
// and when the list was not cut.
export function useListTotal(view: View, search: string, shown: number, lib: Library): number | null {
  const version = useAppStore((s) => s.version);
  const cut = shown >= LIST_LIMIT;
  const known = cut && lib.loaded ? countedTotal(view, search, lib) : null;
  const ask = cut && known === null;
  const key = `${JSON.stringify(view)}|${search}|${version}`;
  const [counted, setCounted] = useState<{ key: string; n: number } | null>(null);

  useEffect(() => {
    if (!ask) return;
    let stale = false;
    // A search is counted once typing pauses, as the list is read.
    const timer = setTimeout(
      () => {
        getApi()
          .countNotes(buildNoteQuery(view, search, 'updatedDesc'), listTicket(view, search))
          .then(
            (n) => {
              if (!stale && typeof n === 'number') setCounted({ key, n });
            },
            () => undefined,
          );
      },
      search !== '' ? SEARCH_DEBOUNCE_MS : 0,
    );
    return () => {
      stale = true;
      clearTimeout(timer);
    };
    // The key stands for the view, the search and the data.
  }, [ask, key]);

  if (!cut) return null;
  if (known !== null) return known;
  return counted !== null && counted.key === key ? counted.n : null;
}
