// How many notes the current view holds, for the list header when the
// list was cut at its length.
import { useEffect, useRef, useState } from 'react';
import { getApi } from '../api/select';
import { FIRST_ROWS, queryKey, type Library, type NoteList } from '../state/hooks';
import { listTicket } from '../state/listTicket';
import { buildNoteQuery } from '../state/query';
import { useAppStore } from '../state/store';
import { unhandledView, type View } from '../state/view';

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
    case 'reminders':
    case 'saved':
    case 'home':
    case 'tasks':
    case 'templates':
      return null;
    default:
      return unhandledView(view);
  }
}

// The number of notes the view holds when the list reached its length:
// from the sidebar counts, else counted by the store; null when the list
// was not cut or the count failed, undefined while it is being counted.
// The store counts once per view, search and data version, once the first
// rows of that list are in and fill the first screen: the rest of the list
// is asked for first. While an older list is still shown, so is its count.
export function useListTotal(view: View, search: string, list: NoteList, lib: Library): number | null | undefined {
  const version = useAppStore((s) => s.version);
  const sort = useAppStore((s) => s.sort);
  const shown = list.notes.length;
  const cut = list.complete && shown >= LIST_LIMIT;
  const known = lib.loaded ? countedTotal(view, search, lib) : null;
  const needed = known === null && (lib.loaded || search.trim() !== '');
  // The list answers this view, search and data, and may hold more notes than the list length.
  const answered = !list.loading && list.query === queryKey(view, search, sort) && list.version === version;
  const longer = list.complete ? shown >= LIST_LIMIT : shown >= FIRST_ROWS;
  const ask = needed && answered && longer;
  const key = `${JSON.stringify(view)}|${search}|${version}`;
  const listKey = `${list.query}|${list.version}`;
  const [counted, setCounted] = useState<{ key: string; list: string; n: number | null } | null>(null);
  // The key last counted.
  const asked = useRef<string | null>(null);

  useEffect(() => {
    if (!ask || asked.current === key) return;
    asked.current = key;
    const done = (n: number | null) => {
      if (asked.current === key) setCounted({ key, list: listKey, n });
    };
    getApi()
      .countNotes(buildNoteQuery(view, search, 'updatedDesc'), listTicket(view, search))
      .then(
        (n) => done(typeof n === 'number' ? n : null),
        () => done(null),
      );
    // The key stands for the view, the search and the data.
  }, [ask, key]);

  if (!cut) return null;
  if (known !== null) return known;
  if (counted !== null && counted.key === key) return counted.n;
  if (!answered) return counted !== null && counted.list === listKey ? counted.n : undefined;
  return needed ? undefined : null;
}
