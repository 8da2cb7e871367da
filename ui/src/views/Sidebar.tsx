// The sidebar: fixed views with counts, notebooks with stacks, the tag tree,
// saved searches, the trash, and the collapsed form. The open sidebar's
// state is in the hooks of useOpenSidebar.ts.
import {
  Bell,
  BookMarked,
  BookOpen,
  ChevronDown,
  Cloud,
  CloudOff,
  FileText,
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
  Users,
} from 'lucide-react';
import type { Notebook, SyncProgress } from '../api/types';
import { SpaceDialog } from '../spaces/SpaceDialog';
import type { Library } from '../state/hooks';
import { useAppStore, type SyncState } from '../state/store';
import type { View } from '../state/view';
import { tagFollowing } from './following';
import { countOf, formatNumber } from './format';
import { NavItem, NavSection } from './nav';
import {
  dropNotesOnTrash,
  openSavedSearchMenu,
  useNotebookEntries,
  useSidebarTop,
  useSpaceEntries,
  useTagEntries,
} from './useOpenSidebar';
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
  const { lib, onOpenSettings, onSync } = props;
  const { counts } = lib;
  const top = useSidebarTop(props);
  const notebooks = useNotebookEntries(props);
  const spaceEntries = useSpaceEntries(props);
  const { spaces, openSpace } = spaceEntries;
  const tags = useTagEntries(lib);

  const notebookEntry = (nb: Notebook, indent: number) => (
    <NavItem
      key={nb.id}
      view={{ kind: 'notebook', id: nb.id }}
      icon={nb.isDefault ? <BookMarked size={ICON} /> : <BookOpen size={ICON} />}
      label={nb.name}
      count={counts.perNotebook[nb.id]}
      indent={indent}
      onContextMenu={(e) => notebooks.notebookMenu(e, nb)}
      onDropNotes={(ids) => notebooks.dropOnNotebook(nb, ids)}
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
            onClick={top.hideSidebar}
          >
            <PanelLeftClose size={16} />
          </button>
        </div>
        <div className="new-note">
          <button type="button" className="btn btn-primary new-note-main" onClick={top.newNote}>
            <Plus size={16} />
            Neue Notiz
          </button>
          <button
            type="button"
            className="btn btn-primary new-note-more"
            aria-label="Weitere Optionen"
            onClick={top.openNewMenu}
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
            value={top.search}
            onChange={(e) => top.setSearch(e.target.value)}
            onKeyDown={top.searchKey}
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

        <NavSection title="Notizbücher" addLabel="Notizbuch anlegen" onAdd={() => notebooks.newNotebook(null)}>
          {notebooks.stacks.map(({ stack, members, sum }) => (
            <div key={stack.id} className="nav-stack">
              <NavItem
                view={{ kind: 'stack', id: stack.id }}
                icon={<Layers size={ICON} />}
                label={stack.name}
                count={sum}
                onContextMenu={(e) => notebooks.stackMenu(e, stack)}
              />
              {members.map((nb) => notebookEntry(nb, 1))}
            </div>
          ))}
          {notebooks.notebookSection.loose.map((nb) => notebookEntry(nb, 0))}
          <button type="button" className="nav-plain" onClick={notebooks.newStack}>
            <Layers size={14} aria-hidden />
            Stapel anlegen
          </button>
        </NavSection>

        <NavSection title="Spaces" addLabel="Space anlegen" onAdd={spaceEntries.newSpace}>
          {spaces.length === 0 && <div className="nav-empty">Notizbücher gemeinsam mit anderen bearbeiten</div>}
          {spaces.map((space) => (
            <div key={space.id} className="nav-space">
              <button
                type="button"
                className="nav-item space-item"
                title={countOf(space.members.length, 'Mitglied', 'Mitglieder')}
                onClick={() => spaceEntries.showSpace(space)}
                onContextMenu={(e) => spaceEntries.spaceMenu(e, space)}
              >
                <span className="nav-icon">
                  <Users size={ICON} color="#6fd3a0" />
                </span>
                <span className="nav-label">{space.name}</span>
                <span className="nav-count">{formatNumber(space.members.length)}</span>
              </button>
              {spaceEntries.spaceNotebooks(space).map((nb) => (
                <NavItem
                  key={nb.id}
                  view={{ kind: 'notebook', id: nb.id }}
                  icon={<BookOpen size={ICON} />}
                  label={nb.name}
                  count={counts.perNotebook[nb.id]}
                  indent={1}
                  onContextMenu={(e) => notebooks.notebookMenu(e, nb)}
                  onDropNotes={(ids) => notebooks.dropOnNotebook(nb, ids)}
                />
              ))}
              <button
                type="button"
                className="nav-plain"
                style={{ paddingLeft: 28 }}
                onClick={() => notebooks.newNotebook(space.id)}
              >
                <Plus size={14} aria-hidden />
                Notizbuch
              </button>
            </div>
          ))}
        </NavSection>

        <NavSection title="Tags" addLabel="Tag anlegen" onAdd={tags.newTag}>
          {lib.tags.length === 0 && <div className="nav-empty">Noch keine Tags</div>}
          {tags.tree.entries.map(({ tag, depth }) => (
            <NavItem
              key={tag.id}
              view={{ kind: 'tag', id: tag.id }}
              icon={<Hash size={ICON} />}
              label={tag.name}
              count={counts.perTag[tag.id]}
              note={tagFollowing(counts, tag.id)}
              indent={depth}
              onContextMenu={(e) => tags.tagMenu(e, tag)}
              onDropNotes={(ids) => tags.dropOnTag(tag, ids)}
            />
          ))}
          {tags.tree.detached.map((tag) => (
            <NavItem
              key={tag.id}
              view={{ kind: 'tag', id: tag.id }}
              icon={<Hash size={ICON} />}
              label={tag.name}
              count={counts.perTag[tag.id]}
              note={tagFollowing(counts, tag.id)}
              onContextMenu={(e) => tags.tagMenu(e, tag)}
            />
          ))}
        </NavSection>

        {lib.savedSearches.length > 0 && (
          <NavSection title="Gespeicherte Suchen">
            {lib.savedSearches.map((saved) => (
              <NavItem
                key={saved.id}
                view={{ kind: 'saved', id: saved.id, query: saved.query }}
                icon={<Search size={ICON} />}
                label={saved.name}
                onContextMenu={(e) => openSavedSearchMenu(e, saved)}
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
            onDropNotes={dropNotesOnTrash}
          />
        </div>
      </nav>
      {openSpace && <SpaceDialog key={openSpace.id} space={openSpace} onClose={spaceEntries.closeSpace} />}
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
