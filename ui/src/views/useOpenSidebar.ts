// The state of the open sidebar, one hook per part: the search text and the
// new-note buttons, the notebooks grouped by stack, the spaces with their
// notebooks and the one whose dialog is open, the tag tree, and what their
// buttons, menus and drops do.
import { createElement, useMemo, useState } from 'react';
import { Globe, LayoutTemplate, Upload } from 'lucide-react';
import { getApi } from '../api/select';
import type { Notebook, SavedSearch, Space, Stack, Tag } from '../api/types';
import { openContextMenu, type MenuItem } from '../frame/menu';
import { newSpaceFlow, spaceMenu } from '../spaces/spaceActions';
import type { Library } from '../state/hooks';
import { useAppStore } from '../state/store';
import type { SidebarProps } from './Sidebar';
import {
  dropOnNotebook,
  dropOnTag,
  dropOnTrash,
  newNotebookFlow,
  newStackFlow,
  newTagFlow,
  notebookMenu,
  savedSearchMenu,
  stackMenu,
  tagMenu,
} from './sidebarActions';
import { buildTagTree } from './tagTree';

const icon = (Icon: typeof Globe) => createElement(Icon, { size: 15 });

// The top: hiding the sidebar, the new-note buttons and the search field.
export function useSidebarTop({ lib, onNewNote, onClip, onImport }: Pick<SidebarProps, 'lib' | 'onNewNote' | 'onClip' | 'onImport'>) {
  const search = useAppStore((s) => s.search);

  const openNewMenu = (e: React.MouseEvent) => {
    const items: MenuItem[] = lib.templates.map((t) => ({
      label: t.name,
      icon: icon(LayoutTemplate),
      onClick: () => onNewNote(t.id),
    }));
    items.push({ separator: true });
    if (typeof getApi().clipUrl === 'function') {
      items.push({ label: 'Webseite clippen…', icon: icon(Globe), onClick: onClip });
    }
    items.push({ label: 'Dateien importieren…', icon: icon(Upload), onClick: onImport });
    openContextMenu(e, items);
  };

  return {
    search,
    openNewMenu,
    hideSidebar: () => useAppStore.getState().toggleSidebar(),
    setSearch: (text: string) => useAppStore.getState().setSearch(text),
    searchKey: (e: React.KeyboardEvent) => {
      if (e.key === 'Escape') useAppStore.getState().setSearch('');
    },
    newNote: () => onNewNote(),
  };
}

// The notebooks grouped by stack, and what a notebook's or a stack's entry does.
export function useNotebookEntries({ lib, onNewNote }: Pick<SidebarProps, 'lib' | 'onNewNote'>) {
  const spaces = useAppStore((s) => s.spaces);
  const { counts } = lib;

  // Notebooks of spaces the user does not see belong here too.
  const notebookSection = useMemo(() => {
    const spaceIds = new Set(spaces.map((s) => s.id));
    const shown = lib.notebooks.filter((nb) => nb.spaceId === null || !spaceIds.has(nb.spaceId));
    const stackIds = new Set(lib.stacks.map((s) => s.id));
    const byStack = new Map<string, Notebook[]>();
    const loose: Notebook[] = [];
    for (const nb of shown) {
      if (nb.stackId !== null && stackIds.has(nb.stackId)) {
        const list = byStack.get(nb.stackId);
        if (list) list.push(nb);
        else byStack.set(nb.stackId, [nb]);
      } else {
        loose.push(nb);
      }
    }
    return { byStack, loose };
  }, [lib.notebooks, lib.stacks, spaces]);

  // Each stack with its notebooks and the sum of their counts.
  const stacks = lib.stacks.map((stack) => {
    const members = notebookSection.byStack.get(stack.id) ?? [];
    const sum = members.reduce((n, nb) => n + (counts.perNotebook[nb.id] ?? 0), 0);
    return { stack, members, sum };
  });

  return {
    notebookSection,
    stacks,
    newNotebook: (spaceId: string | null) => void newNotebookFlow(null, spaceId),
    newStack: () => void newStackFlow(null),
    notebookMenu: (e: React.MouseEvent, nb: Notebook) => openContextMenu(e, notebookMenu(nb, { lib, onNewNote })),
    stackMenu: (e: React.MouseEvent, stack: Stack) => openContextMenu(e, stackMenu(stack)),
    dropOnNotebook: (nb: Notebook, ids: string[]) => void dropOnNotebook(nb, ids),
  };
}

// The spaces with their notebooks, and the space whose dialog is open.
export function useSpaceEntries({ lib, onOpenSettings }: Pick<SidebarProps, 'lib' | 'onOpenSettings'>) {
  const spaces = useAppStore((s) => s.spaces);
  const [openSpace, setOpenSpace] = useState<Space | null>(null);

  const spaceNotebooks = (space: Space) => lib.notebooks.filter((nb) => nb.spaceId === space.id);

  return {
    spaces,
    openSpace,
    spaceNotebooks,
    newSpace: () =>
      void newSpaceFlow(onOpenSettings).then((space) => {
        if (space) setOpenSpace(space);
      }),
    showSpace: (space: Space) => setOpenSpace(space),
    closeSpace: () => setOpenSpace(null),
    spaceMenu: (e: React.MouseEvent, space: Space) => openContextMenu(e, spaceMenu(space, setOpenSpace)),
  };
}

// The tag tree, and what a tag's entry does.
export function useTagEntries(lib: Library) {
  const tree = useMemo(() => buildTagTree(lib.tags), [lib.tags]);

  return {
    tree,
    newTag: () => void newTagFlow(),
    tagMenu: (e: React.MouseEvent, tag: Tag) => openContextMenu(e, tagMenu(tag, lib.tags)),
    dropOnTag: (tag: Tag, ids: string[]) => void dropOnTag(tag, ids),
  };
}

// A saved search's menu and notes dropped on the trash.
export const openSavedSearchMenu = (e: React.MouseEvent, s: SavedSearch) => openContextMenu(e, savedSearchMenu(s));
export const dropNotesOnTrash = (ids: string[]) => void dropOnTrash(ids);
