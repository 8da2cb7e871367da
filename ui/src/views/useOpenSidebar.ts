// The state of the open sidebar: the search text, the notebooks grouped by
// stack and by space, the tag tree, the space whose dialog is open, and what
// its buttons, menus and drops do.
import { createElement, useMemo, useState } from 'react';
import { Globe, LayoutTemplate, Upload } from 'lucide-react';
import { getApi } from '../api/select';
import type { Notebook, SavedSearch, Space, Stack, Tag } from '../api/types';
import { openContextMenu, type MenuItem } from '../frame/menu';
import { newSpaceFlow, spaceMenu } from '../spaces/spaceActions';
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

export type OpenSidebarState = ReturnType<typeof useOpenSidebar>;

export function useOpenSidebar({ lib, onNewNote, onOpenSettings, onClip, onImport }: SidebarProps) {
  const search = useAppStore((s) => s.search);
  const spaces = useAppStore((s) => s.spaces);
  const { counts } = lib;
  const [openSpace, setOpenSpace] = useState<Space | null>(null);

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

  const tree = useMemo(() => buildTagTree(lib.tags), [lib.tags]);

  // Each stack with its notebooks and the sum of their counts.
  const stacks = lib.stacks.map((stack) => {
    const members = notebookSection.byStack.get(stack.id) ?? [];
    const sum = members.reduce((n, nb) => n + (counts.perNotebook[nb.id] ?? 0), 0);
    return { stack, members, sum };
  });

  const spaceNotebooks = (space: Space) => lib.notebooks.filter((nb) => nb.spaceId === space.id);

  return {
    lib,
    counts,
    search,
    spaces,
    openSpace,
    notebookSection,
    stacks,
    spaceNotebooks,
    tree,
    openNewMenu,
    hideSidebar: () => useAppStore.getState().toggleSidebar(),
    setSearch: (text: string) => useAppStore.getState().setSearch(text),
    searchKey: (e: React.KeyboardEvent) => {
      if (e.key === 'Escape') useAppStore.getState().setSearch('');
    },
    newNote: () => onNewNote(),
    newNotebook: (spaceId: string | null) => void newNotebookFlow(null, spaceId),
    newStack: () => void newStackFlow(null),
    newSpace: () =>
      void newSpaceFlow(onOpenSettings).then((space) => {
        if (space) setOpenSpace(space);
      }),
    newTag: () => void newTagFlow(),
    showSpace: (space: Space) => setOpenSpace(space),
    closeSpace: () => setOpenSpace(null),
    notebookMenu: (e: React.MouseEvent, nb: Notebook) => openContextMenu(e, notebookMenu(nb, { lib, onNewNote })),
    stackMenu: (e: React.MouseEvent, stack: Stack) => openContextMenu(e, stackMenu(stack)),
    spaceMenu: (e: React.MouseEvent, space: Space) => openContextMenu(e, spaceMenu(space, setOpenSpace)),
    tagMenu: (e: React.MouseEvent, tag: Tag) => openContextMenu(e, tagMenu(tag, lib.tags)),
    savedSearchMenu: (e: React.MouseEvent, s: SavedSearch) => openContextMenu(e, savedSearchMenu(s)),
    dropOnNotebook: (nb: Notebook, ids: string[]) => void dropOnNotebook(nb, ids),
    dropOnTag: (tag: Tag, ids: string[]) => void dropOnTag(tag, ids),
    dropOnTrash: (ids: string[]) => void dropOnTrash(ids),
  };
}
