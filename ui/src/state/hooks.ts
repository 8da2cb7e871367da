// Loaders that views share: the six library lists, the note list of the
// current view, attachment URLs and the spaces.
import { useEffect, useRef, useState } from 'react';
import { getApi } from '../api/select';
import { UrlLease } from '../api/urlLease';
import type { Counts, Notebook, NoteSort, NoteSummary, SavedSearch, Stack, Tag, Template } from '../api/types';
import { showError } from '../frame/toasts';
import { listTicket } from './listTicket';
import { buildNoteQuery } from './query';
import { useAppStore } from './store';
import { sameView, type View } from './view';

export interface Library {
  stacks: Stack[];
  notebooks: Notebook[];
  tags: Tag[];
  counts: Counts;
  templates: Template[];
  savedSearches: SavedSearch[];
  loaded: boolean;
}

export const EMPTY_COUNTS: Counts = { all: 0, trash: 0, reminders: 0, pinned: 0, shared: 0, perNotebook: {}, perTag: {} };

export const EMPTY_LIBRARY: Library = {
  stacks: [],
  notebooks: [],
  tags: [],
  counts: EMPTY_COUNTS,
  templates: [],
  savedSearches: [],
  loaded: false,
};

// Whether the view shows a tag, stack or saved search the library no longer
// holds.
export function viewGone(view: View, lib: Pick<Library, 'stacks' | 'tags' | 'savedSearches'>): boolean {
  switch (view.kind) {
    case 'tag':
      return !lib.tags.some((t) => t.id === view.id);
    case 'stack':
      return !lib.stacks.some((s) => s.id === view.id);
    case 'saved':
      return !lib.savedSearches.some((s) => s.id === view.id);
    default:
      return false;
  }
}

export function useLibrary(): Library {
  const version = useAppStore((s) => s.version);
  const [lib, setLib] = useState<Library>(EMPTY_LIBRARY);
  useEffect(() => {
    let stale = false;
    const api = getApi();
    // Only a load begun after the view was chosen can tell that its
    // tag, stack or saved search is gone.
    const viewAtStart = useAppStore.getState().view;
    Promise.all([
      api.listStacks(),
      api.listNotebooks(),
      api.listTags(),
      api.counts(),
      api.listTemplates(),
      api.listSavedSearches(),
    ]).then(
      ([stacks, notebooks, tags, counts, templates, savedSearches]) => {
        if (stale) return;
        setLib({ stacks, notebooks, tags, counts, templates, savedSearches, loaded: true });
        const store = useAppStore.getState();
        if (sameView(store.view, viewAtStart) && viewGone(store.view, { stacks, tags, savedSearches })) {
          store.setView({ kind: 'all' });
        }
      },
      () => undefined,
    );
    return () => {
      stale = true;
    };
  }, [version]);
  // How far the notes of changed tags are, between the loads.
  useEffect(
    () =>
      getApi().onTagsFollowing?.((following) =>
        setLib((prev) => (prev.loaded ? { ...prev, counts: { ...prev.counts, following } } : prev)),
      ),
    [],
  );
  return lib;
}

export interface NoteList {
  notes: NoteSummary[];
  loading: boolean;
  // False while only the first rows of the answer are shown.
  complete: boolean;
  // The query the notes answer (as queryKey writes it); null without one.
  query: string | null;
  // The data version they were read at; -1 without a query.
  version: number;
}

export const SEARCH_DEBOUNCE_MS = 150;

// Inside the program a new query is asked for its first rows, then for all
// of them: the first screen is drawn before the whole answer has crossed to
// the page and been read. The companion lists in the page itself, where a
// first part would cost as much as the whole.
export const FIRST_ROWS = 60;

// The notes the list pane shows, with the query they answer; null while no
// pane shows a list. The keys that step through the list read it.
export interface ShownList {
  query: string;
  notes: readonly NoteSummary[];
  complete: boolean;
}

let shown: ShownList | null = null;

export function shownNoteList(): ShownList | null {
  return shown;
}

// The form in which a shown list names its query.
export function queryKey(view: View, search: string, sort: NoteSort): string {
  return JSON.stringify(buildNoteQuery(view, search, sort));
}

const NO_LIST_KINDS = new Set(['templates', 'home', 'tasks']);

const EMPTY_LIST: NoteList = { notes: [], loading: false, complete: true, query: null, version: -1 };

export function useNoteList(): NoteList {
  const view = useAppStore((s) => s.view);
  const search = useAppStore((s) => s.search);
  const sort = useAppStore((s) => s.sort);
  const version = useAppStore((s) => s.version);
  const [list, setList] = useState<NoteList>({ notes: [], loading: true, complete: false, query: null, version: -1 });
  // The view whose notes are shown now.
  const shownView = useRef<View | null>(null);
  // The query whose notes are shown now, and whether they are all of them.
  const shownQuery = useRef<string | null>(null);
  const shownWhole = useRef(false);

  useEffect(() => {
    const { query, notes, complete, loading } = list;
    shown = loading || query === null ? null : { query, notes, complete };
    return () => {
      shown = null;
    };
  }, [list]);

  useEffect(() => {
    if (NO_LIST_KINDS.has(view.kind)) {
      shownView.current = view;
      shownQuery.current = null;
      setList(EMPTY_LIST);
      return;
    }
    let stale = false;
    const query = buildNoteQuery(view, search, sort);
    const key = JSON.stringify(query);
    const show = (notes: NoteSummary[], complete: boolean) => {
      shownView.current = view;
      shownQuery.current = key;
      shownWhole.current = complete;
      setList({ notes, loading: false, complete, query: key, version });
    };
    const failed = (failure: unknown) => {
      if (stale) return;
      // Never show the previous view's notes under the new view.
      if (!shownView.current || !sameView(shownView.current, view)) {
        shownView.current = view;
        shownQuery.current = null;
        setList(EMPTY_LIST);
        showError(failure);
      } else if (shownQuery.current === key && !shownWhole.current) {
        // The first rows stay; the rest is missing.
        showError(failure);
      }
    };
    let ticket = 0;
    const all = () =>
      getApi()
        .listNotes(query, ticket)
        .then((notes) => {
          if (!stale) show(notes, true);
        }, failed);
    const timer = setTimeout(
      () => {
        ticket = listTicket(view, search);
        // The same query again (the data changed) is answered whole, so
        // that the rows and the scroll position stay put.
        if (shownQuery.current === key || getApi().kind !== 'desktop') {
          all();
          return;
        }
        getApi()
          .listNotes({ ...query, limit: FIRST_ROWS }, ticket)
          .then((notes) => {
            if (stale) return;
            const whole = notes.length < FIRST_ROWS;
            show(notes, whole);
            if (!whole) all();
          }, failed);
      },
      search !== '' ? SEARCH_DEBOUNCE_MS : 0,
    );
    return () => {
      stale = true;
      clearTimeout(timer);
    };
  }, [view, search, sort, version]);
  return list;
}

// The address of an attachment while the component shows it; handed back
// when the id changes or the component goes away.
export function useAttachmentUrl(id: string | null | undefined): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    setUrl(null);
    if (!id) return;
    const lease = new UrlLease();
    let stale = false;
    lease.image(id).then(
      (u) => {
        if (!stale) setUrl(u);
      },
      () => undefined,
    );
    return () => {
      stale = true;
      lease.end();
    };
  }, [id]);
  return url;
}

// A holder of attachment URLs for the life of the component: what it got
// is handed back when the component goes away.
export function useUrlLease(): () => UrlLease {
  const held = useRef<UrlLease | null>(null);
  useEffect(
    () => () => {
      held.current?.end();
      held.current = null;
    },
    [],
  );
  return () => (held.current ??= new UrlLease());
}

export async function refreshSpaces(): Promise<void> {
  try {
    useAppStore.getState().setSpaces(await getApi().listSpaces());
  } catch {
    // The spaces stay as they were.
  }
}
