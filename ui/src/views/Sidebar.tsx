// The sidebar: fixed views with counts, notebooks with stacks, the tag tree,
// saved searches, the trash, and the collapsed form.
import { useMemo, useState } from 'react';
import {
  Bell,
  BookMarked,
  BookOpen,
  ChevronDown,
  Cloud,
  CloudOff,
  FileText,
  Globe,
  Hash,
  House,
  Layers,
  LayoutTemplate,
  PanelLeftClose,
  PanelLeftOpen,
  Plus,
  RefreshCw,
  Search,
  Settings,
  Share2,
  SquareCheck,
  Star,
  Trash2,
  Upload,
  Users,
} from 'lucide-react';
import { getApi } from '../api/select';
import type { Notebook, Space } from '../api/types';
import { SpaceDialog } from '../spaces/SpaceDialog';
import { newSpaceFlow, spaceMenu } from '../spaces/spaceActions';
import { openContextMenu, type MenuItem } from '../frame/menu';
import type { Library } from '../state/hooks';
import { useAppStore, type SyncState } from '../state/store';
import type { SyncProgress } from '../api/types';
import type { View } from '../state/view';
import { countOf, formatNumber } from './format';
import { NavItem, NavSection } from './nav';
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
import '../styles/lists.css';

export const SYNC_LABELS: Record<SyncState, string> = {
  idle: 'Synchronisiert',
  syncing: 'Synchronisiere…',
  error: 'Sync-Fehler',
  offline: 'Nur lokal',
};

// The label of a running round, e.g. "Synchronisiere… 1.200 von 100.000
// Einträgen empfangen" or "Synchronisiere… Dateien 3 von 12".
export function syncProgressText(p: SyncProgress): string {
  if (p.phase === 'files') {
    return p.files > 0 ? `Synchronisiere… Dateien ${formatNumber(p.file)} von ${formatNumber(p.files)}` : SYNC_LABELS.syncing;
  }
  const parts: string[] = [];
  if (p.sent > 0) parts.push(`${countOf(p.sent, 'Eintrag', 'Einträge')} gesendet`);
  if (p.receivedTotal !== null && p.receivedTotal !== undefined) {
    parts.push(`${formatNumber(p.received)} von ${countOf(p.receivedTotal, 'Eintrag', 'Einträgen')} empfangen`);
  } else if (p.received > 0) {
    parts.push(`${countOf(p.received, 'Eintrag', 'Einträge')} empfangen`);
  }
  return parts.length > 0 ? `Synchronisiere… ${parts.join(', ')}` : SYNC_LABELS.syncing;
}

export interface SidebarProps {
  lib: Library;
  onNewNote: (templateId?: string) => void;
  onOpenSettings: () => void;
  onClip: () => void;
  onImport: () => void;
  onSync: () => void;
}

const ICON = 16;

export function SyncButton({ onSync }: { onSync: () => void }) {
  const state = useAppStore((s) => s.syncState);
  const error = useAppStore((s) => s.syncError);
  const progress = useAppStore((s) => s.syncProgress);
  const busy = state === 'syncing' || progress !== null;
  const Icon = busy ? RefreshCw : state === 'error' || state === 'offline' ? CloudOff : Cloud;
  return (
    <button
      type="button"
      className={`sync-btn sync-${state}`}
      title={error ?? 'Jetzt synchronisieren'}
      data-state={state}
      onClick={onSync}
    >
      <Icon size={ICON} className={busy ? 'spin' : undefined} />
      <span className="sync-label">{progress ? syncProgressText(progress) : (SYNC_LABELS[state] ?? SYNC_LABELS.idle)}</span>
    </button>
  );
}

function CollapsedSidebar({ onNewNote, onOpenSettings }: SidebarProps) {
  const go = (view: View) => useAppStore.getState().setView(view);
  const button = (label: string, icon: React.ReactNode, onClick: () => void, className = 'icon-btn') => (
    <button type="button" className={className} title={label} aria-label={label} onClick={onClick}>
      {icon}
    </button>
  );
  return (
    <aside className="sidebar collapsed">
      {button('Seitenleiste einblenden', <PanelLeftOpen size={18} />, () => useAppStore.getState().toggleSidebar())}
      {button('Neue Notiz (Strg+N)', <Plus size={18} />, () => onNewNote(), 'icon-btn accent')}
      {button('Startseite', <House size={18} />, () => go({ kind: 'home' }))}
      {button('Alle Notizen', <FileText size={18} />, () => go({ kind: 'all' }))}
      {button('Aufgaben', <SquareCheck size={18} />, () => go({ kind: 'tasks' }))}
      {button('Erinnerungen', <Bell size={18} />, () => go({ kind: 'reminders' }))}
      {button('Papierkorb', <Trash2 size={18} />, () => go({ kind: 'trash' }))}
      <div className="collapsed-gap" />
      {button('Einstellungen', <Settings size={18} />, onOpenSettings)}
    </aside>
  );
}

export function Sidebar(props: SidebarProps) {
  const collapsed = useAppStore((s) => s.sidebarCollapsed);
  if (collapsed) return <CollapsedSidebar {...props} />;
  return <OpenSidebar {...props} />;
}

function OpenSidebar(props: SidebarProps) {
  const { lib, onNewNote, onOpenSettings, onClip, onImport, onSync } = props;
  const search = useAppStore((s) => s.search);
  const spaces = useAppStore((s) => s.spaces);
  const { counts } = lib;
  const [openSpace, setOpenSpace] = useState<Space | null>(null);

  const openNewMenu = (e: React.MouseEvent) => {
    const items: MenuItem[] = lib.templates.map((t) => ({
      label: t.name,
      icon: <LayoutTemplate size={15} />,
      onClick: () => onNewNote(t.id),
    }));
    items.push({ separator: true });
    if (typeof getApi().clipUrl === 'function') {
      items.push({ label: 'Webseite clippen…', icon: <Globe size={15} />, onClick: onClip });
    }
    items.push({ label: 'Dateien importieren…', icon: <Upload size={15} />, onClick: onImport });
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

  const notebookEntry = (nb: Notebook, indent: number) => (
    <NavItem
      key={nb.id}
      view={{ kind: 'notebook', id: nb.id }}
      icon={nb.isDefault ? <BookMarked size={ICON} /> : <BookOpen size={ICON} />}
      label={nb.name}
      count={counts.perNotebook[nb.id]}
      indent={indent}
      onContextMenu={(e) => openContextMenu(e, notebookMenu(nb, { lib, onNewNote }))}
      onDropNotes={(ids) => void dropOnNotebook(nb, ids)}
    />
  );

  return (
    <aside className="sidebar">
      <div className="sidebar-top">
        <div className="brand">
          <img src="/favicon-64.png" width={26} height={26} alt="" />
          <span className="brand-name">Pelvarix</span>
          <button
            type="button"
            className="icon-btn small"
            title="Seitenleiste ausblenden"
            aria-label="Seitenleiste ausblenden"
            onClick={() => useAppStore.getState().toggleSidebar()}
          >
            <PanelLeftClose size={16} />
          </button>
        </div>
        <div className="new-note">
          <button type="button" className="btn btn-primary new-note-main" onClick={() => onNewNote()}>
            <Plus size={16} />
            Neue Notiz
          </button>
          <button
            type="button"
            className="btn btn-primary new-note-more"
            aria-label="Weitere Optionen"
            onClick={openNewMenu}
          >
            <ChevronDown size={16} />
          </button>
        </div>
        <div className="search">
          <Search size={15} aria-hidden />
          <input
            id="global-search"
            type="text"
            placeholder="Suchen…  (Strg+K)"
            value={search}
            onChange={(e) => useAppStore.getState().setSearch(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') useAppStore.getState().setSearch('');
            }}
          />
        </div>
      </div>
      <nav className="sidebar-scroll">
        <NavItem view={{ kind: 'home' }} icon={<House size={ICON} />} label="Startseite" />
        <NavItem view={{ kind: 'all' }} icon={<FileText size={ICON} />} label="Alle Notizen" count={counts.all} />
        <NavItem view={{ kind: 'tasks' }} icon={<SquareCheck size={ICON} />} label="Aufgaben" />
        <NavItem view={{ kind: 'pinned' }} icon={<Star size={ICON} />} label="Angeheftet" count={counts.pinned} />
        <NavItem view={{ kind: 'reminders' }} icon={<Bell size={ICON} />} label="Erinnerungen" count={counts.reminders} />
        <NavItem view={{ kind: 'shared' }} icon={<Share2 size={ICON} />} label="Geteilt" count={counts.shared} />
        <NavItem
          view={{ kind: 'templates' }}
          icon={<LayoutTemplate size={ICON} />}
          label="Vorlagen"
          count={lib.templates.length}
        />

        <NavSection title="Notizbücher" addLabel="Notizbuch anlegen" onAdd={() => void newNotebookFlow(null, null)}>
          {lib.stacks.map((stack) => {
            const members = notebookSection.byStack.get(stack.id) ?? [];
            const sum = members.reduce((n, nb) => n + (counts.perNotebook[nb.id] ?? 0), 0);
            return (
              <div key={stack.id} className="nav-stack">
                <NavItem
                  view={{ kind: 'stack', id: stack.id }}
                  icon={<Layers size={ICON} />}
                  label={stack.name}
                  count={sum}
                  onContextMenu={(e) => openContextMenu(e, stackMenu(stack))}
                />
                {members.map((nb) => notebookEntry(nb, 1))}
              </div>
            );
          })}
          {notebookSection.loose.map((nb) => notebookEntry(nb, 0))}
          <button type="button" className="nav-plain" onClick={() => void newStackFlow(null)}>
            <Layers size={14} aria-hidden />
            Stapel anlegen
          </button>
        </NavSection>

        <NavSection
          title="Spaces"
          addLabel="Space anlegen"
          onAdd={() =>
            void newSpaceFlow(onOpenSettings).then((space) => {
              if (space) setOpenSpace(space);
            })
          }
        >
          {spaces.length === 0 && <div className="nav-empty">Notizbücher gemeinsam mit anderen bearbeiten</div>}
          {spaces.map((space) => (
            <div key={space.id} className="nav-space">
              <button
                type="button"
                className="nav-item space-item"
                title={countOf(space.members.length, 'Mitglied', 'Mitglieder')}
                onClick={() => setOpenSpace(space)}
                onContextMenu={(e) => openContextMenu(e, spaceMenu(space, setOpenSpace))}
              >
                <span className="nav-icon">
                  <Users size={ICON} color="#6fd3a0" />
                </span>
                <span className="nav-label">{space.name}</span>
                <span className="nav-count">{formatNumber(space.members.length)}</span>
              </button>
              {lib.notebooks
                .filter((nb) => nb.spaceId === space.id)
                .map((nb) => (
                  <NavItem
                    key={nb.id}
                    view={{ kind: 'notebook', id: nb.id }}
                    icon={<BookOpen size={ICON} />}
                    label={nb.name}
                    count={counts.perNotebook[nb.id]}
                    indent={1}
                    onContextMenu={(e) => openContextMenu(e, notebookMenu(nb, { lib, onNewNote }))}
                    onDropNotes={(ids) => void dropOnNotebook(nb, ids)}
                  />
                ))}
              <button
                type="button"
                className="nav-plain"
                style={{ paddingLeft: 28 }}
                onClick={() => void newNotebookFlow(null, space.id)}
              >
                <Plus size={14} aria-hidden />
                Notizbuch
              </button>
            </div>
          ))}
        </NavSection>

        <NavSection title="Tags" addLabel="Tag anlegen" onAdd={() => void newTagFlow()}>
          {lib.tags.length === 0 && <div className="nav-empty">Noch keine Tags</div>}
          {tree.entries.map(({ tag, depth }) => (
            <NavItem
              key={tag.id}
              view={{ kind: 'tag', id: tag.id }}
              icon={<Hash size={ICON} />}
              label={tag.name}
              count={counts.perTag[tag.id]}
              indent={depth}
              onContextMenu={(e) => openContextMenu(e, tagMenu(tag, lib.tags))}
              onDropNotes={(ids) => void dropOnTag(tag, ids)}
            />
          ))}
          {tree.detached.map((tag) => (
            <NavItem
              key={tag.id}
              view={{ kind: 'tag', id: tag.id }}
              icon={<Hash size={ICON} />}
              label={tag.name}
              count={counts.perTag[tag.id]}
              onContextMenu={(e) => openContextMenu(e, tagMenu(tag, lib.tags))}
            />
          ))}
        </NavSection>

        {lib.savedSearches.length > 0 && (
          <NavSection title="Gespeicherte Suchen">
            {lib.savedSearches.map((s) => (
              <NavItem
                key={s.id}
                view={{ kind: 'saved', id: s.id, query: s.query }}
                icon={<Search size={ICON} />}
                label={s.name}
                onContextMenu={(e) => openContextMenu(e, savedSearchMenu(s))}
              />
            ))}
          </NavSection>
        )}

        <div className="nav-trash">
          <NavItem
            view={{ kind: 'trash' }}
            icon={<Trash2 size={ICON} />}
            label="Papierkorb"
            count={counts.trash}
            onDropNotes={(ids) => void dropOnTrash(ids)}
          />
        </div>
      </nav>
      {openSpace && <SpaceDialog key={openSpace.id} space={openSpace} onClose={() => setOpenSpace(null)} />}
      <div className="sidebar-bottom">
        <SyncButton onSync={onSync} />
        <button
          type="button"
          className="icon-btn"
          title="Einstellungen"
          aria-label="Einstellungen"
          onClick={onOpenSettings}
        >
          <Settings size={17} />
        </button>
      </div>
    </aside>
  );
}
