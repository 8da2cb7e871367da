// The note list: the middle pane with the notes of the current view, or the
// templates in the view "templates".
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import {
  ArrowUpDown,
  Bell,
  BookOpen,
  LayoutList,
  LayoutTemplate,
  Menu,
  Plus,
  Rows3,
  Save,
  Share2,
  SquareCheck,
  Star,
  Trash2,
} from 'lucide-react';
import { getApi } from '../api/select';
import type { NoteSort, NoteSummary, Template } from '../api/types';
import { showConfirm, showPrompt } from '../frame/dialogs';
import { openContextMenu, openMenuAt, type MenuItem } from '../frame/menu';
import { shownTitle, splitConflictTitle } from '../note/texts';
import { useAttachmentUrl, useNoteList, type Library } from '../state/hooks';
import { useAppStore } from '../state/store';
import { unhandledView, type View } from '../state/view';
import { noteActions, runAction } from './actions';
import { writeNotesPayload } from './dnd';
import { countOf, formatNumber, formatReminder, listNoteCount, noteCount, relativeTime } from './format';
import { useFirstPullText } from './firstPull';
import { listFollowing } from './following';
import { LOADING_NOTES } from './home';
import { useListTotal } from './listTotal';
import { clickOutcome, dragTargets, menuTargets } from './selection';
import { VirtualList } from './VirtualList';
import '../styles/lists.css';

export const SORT_OPTIONS: readonly { key: NoteSort; label: string }[] = [
  { key: 'updatedDesc', label: 'Zuletzt geändert' },
  { key: 'updatedAsc', label: 'Älteste Änderung zuerst' },
  { key: 'createdDesc', label: 'Neueste zuerst' },
  { key: 'createdAsc', label: 'Älteste zuerst' },
  { key: 'titleAsc', label: 'Titel A–Z' },
  { key: 'titleDesc', label: 'Titel Z–A' },
  { key: 'reminderAsc', label: 'Erinnerung' },
];

export const MAX_ROW_TAGS = 4;

export function listTitle(view: View, lib: Library): string {
  switch (view.kind) {
    case 'trash':
      return 'Papierkorb';
    case 'pinned':
      return 'Angeheftet';
    case 'reminders':
      return 'Erinnerungen';
    case 'shared':
      return 'Geteilt';
    case 'templates':
      return 'Vorlagen';
    case 'notebook':
      return lib.notebooks.find((n) => n.id === view.id)?.name ?? 'Notizbuch';
    case 'stack':
      return lib.stacks.find((s) => s.id === view.id)?.name ?? 'Stapel';
    case 'tag':
      return '#' + (lib.tags.find((t) => t.id === view.id)?.name ?? 'Tag');
    case 'saved':
      return lib.savedSearches.find((s) => s.id === view.id)?.name ?? 'Suche';
    case 'all':
    case 'home':
    case 'tasks':
      return 'Alle Notizen';
    default:
      return unhandledView(view);
  }
}

export function countText(n: number, one: string, many: string): string {
  return countOf(n, one, many);
}

// Names that rows look up, by id.
export interface RowNames {
  notebooks: Map<string, string>;
  tags: Map<string, string>;
}

export function rowNames(lib: Library): RowNames {
  return {
    notebooks: new Map(lib.notebooks.map((n) => [n.id, n.name])),
    tags: new Map(lib.tags.map((t) => [t.id, t.name])),
  };
}

// The tag names a row shows: ids without a tag are skipped before four are taken.
export function rowTags(tagIds: readonly string[], tags: Map<string, string>): string[] {
  const out: string[] = [];
  for (const id of tagIds) {
    const name = tags.get(id);
    if (name === undefined) continue;
    out.push(name);
    if (out.length === MAX_ROW_TAGS) break;
  }
  return out;
}

export function NoteThumb({ attachmentId }: { attachmentId: string }) {
  const url = useAttachmentUrl(attachmentId);
  const [broken, setBroken] = useState<string | null>(null);
  if (!url || broken === url) return <div className="note-thumb placeholder" />;
  return <img className="note-thumb" src={url} alt="" loading="lazy" onError={() => setBroken(url)} />;
}

export interface NoteRowProps {
  note: NoteSummary;
  names: RowNames;
  selected: boolean;
  compact: boolean;
  onClick: (e: React.MouseEvent, id: string) => void;
  onContextMenu: (e: React.MouseEvent, id: string) => void;
  onDragStart: (e: React.DragEvent, id: string) => void;
}

export const NoteRow = memo(function NoteRow({
  note,
  names,
  selected,
  compact,
  onClick,
  onContextMenu,
  onDragStart,
}: NoteRowProps) {
  const classes = ['note-row'];
  if (selected) classes.push('selected');
  if (compact) classes.push('compact');
  const notebook = names.notebooks.get(note.notebookId);
  const tags = compact ? [] : rowTags(note.tagIds, names.tags);
  const todoTotal = note.todoOpen + note.todoDone;
  let remClass = 'meta-rem';
  if (note.reminderAt !== null) {
    if (note.reminderDone) remClass += ' done';
    else if (note.reminderAt < Date.now()) remClass += ' overdue';
  }
  return (
    <div
      className={classes.join(' ')}
      role="option"
      aria-selected={selected}
      draggable
      data-note-id={note.id}
      onClick={(e) => onClick(e, note.id)}
      onContextMenu={(e) => onContextMenu(e, note.id)}
      onDragStart={(e) => onDragStart(e, note.id)}
    >
      <div className="note-row-main">
        <div className="note-row-title">
          {note.pinned && <Star size={13} className="pin" fill="currentColor" aria-hidden />}
          <RowTitle title={shownTitle(note.title)} />
        </div>
        {!compact && (
          <div className="note-row-snippet">{note.snippet || <em>Leere Notiz</em>}</div>
        )}
        <div className="note-row-meta">
          <span className="meta-time">{relativeTime(note.trashedAt ?? note.updatedAt)}</span>
          {notebook !== undefined && (
            <span className="meta-nb">
              <BookOpen size={12} aria-hidden />
              <span className="meta-nb-name">{notebook}</span>
            </span>
          )}
          {note.reminderAt !== null && (
            <span className={remClass}>
              <Bell size={12} aria-hidden />
              {formatReminder(note.reminderAt)}
            </span>
          )}
          {todoTotal > 0 && (
            <span className="meta-todo">
              <SquareCheck size={12} aria-hidden />
              {note.todoDone}/{todoTotal}
            </span>
          )}
          {note.shared && (
            <span className="meta-shared">
              <Share2 size={12} aria-label="Geteilt" />
            </span>
          )}
        </div>
        {tags.length > 0 && (
          <div className="note-row-tags">
            {tags.map((name, i) => (
              <span key={i} className="chip">
                #<bdi>{name}</bdi>
              </span>
            ))}
          </div>
        )}
      </div>
      {!compact && note.thumbnail && <NoteThumb attachmentId={note.thumbnail} />}
    </div>
  );
});

// A conflict copy's title is cut before its suffix, and in a narrow list
// the suffix's words before its date: copies of one note keep their dates
// apart.
function RowTitle({ title }: { title: string }) {
  const [text, suffix] = splitConflictTitle(title);
  if (suffix === '') return <span className="note-row-title-text">{title}</span>;
  const date = suffix.indexOf('vom ') + 4;
  return (
    <span className="note-row-title-text conflict-title">
      <span className="conflict-title-text">{text}</span>
      <span className="conflict-title-suffix">
        <span className="conflict-title-label">{suffix.slice(0, date)}</span>
        <span className="conflict-title-date">{suffix.slice(date)}</span>
      </span>
    </span>
  );
}

// Row heights before a row is measured.
function rowEstimate(compact: boolean, names: RowNames): (note: NoteSummary) => number {
  return (note) => {
    if (compact) return 53;
    let h = 64;
    h += note.snippet.length > 40 ? 30 : 15;
    if (note.tagIds.some((id) => names.tags.has(id))) h += 23;
    return note.thumbnail ? Math.max(h, 89) : h;
  };
}

const noteKey = (n: NoteSummary) => n.id;

// The count in parts that never break: "5.000 von" and "11.371 Notizen",
// after "Notizen werden geladen …" during a first pull.
function CountParts({ text }: { text: string }) {
  if (text.startsWith(LOADING_NOTES)) {
    const rest = text.slice(LOADING_NOTES.length + 1);
    return (
      <>
        <span>{LOADING_NOTES}</span>
        {rest !== '' && (
          <>
            {' '}
            <CountParts text={rest} />
          </>
        )}
      </>
    );
  }
  const at = text.indexOf(' von ');
  if (at < 0) return <span>{text}</span>;
  return (
    <>
      <span>{text.slice(0, at + 4)}</span> <span>{text.slice(at + 5)}</span>
    </>
  );
}

function ListHeader({ title, count, children }: { title: string; count: string; children?: React.ReactNode }) {
  const setMobileNav = useAppStore((s) => s.setMobileNav);
  return (
    <header className="list-head" title={title}>
      <button
        type="button"
        className="icon-btn mobile-only"
        title="Menü"
        aria-label="Menü"
        onClick={() => setMobileNav(true)}
      >
        <Menu size={18} />
      </button>
      <div className="list-heading">
        <h2 className="list-title">{title}</h2>
        <span className="count">
          <CountParts text={count} />
        </span>
      </div>
      <div className="list-tools">{children}</div>
    </header>
  );
}

export interface NoteListProps {
  lib: Library;
  onNewNote: (templateId?: string) => void;
}

export function NoteList({ lib, onNewNote }: NoteListProps) {
  const view = useAppStore((s) => s.view);
  // Lives as long as the pane and survives changes of view.
  const anchor = useRef<string | null>(null);
  if (view.kind === 'templates') return <TemplateList lib={lib} onNewNote={onNewNote} />;
  return <NotesPane lib={lib} onNewNote={onNewNote} anchor={anchor} view={view} />;
}

type NotesPaneProps = NoteListProps & { anchor: React.MutableRefObject<string | null>; view: View };

// The notes of the view as the list shows them, their total and the title.
function useViewNotes(lib: Library, view: View) {
  const search = useAppStore((s) => s.search);
  const list = useNoteList();
  const { notes, loading, complete, query } = list;
  const total = useListTotal(view, search, list, lib);

  const title = listTitle(view, lib);
  const trashView = view.kind === 'trash';

  return { search, searching: search.trim() !== '', notes, loading, complete, query, total, title, trashView };
}

// The rows: the names and heights they use, the selection, and what a
// click, a right-click and a drag on a row do.
function useNoteRows({
  lib,
  anchor,
  notes,
  trashView,
}: Pick<NotesPaneProps, 'lib' | 'anchor'> & { notes: NoteSummary[]; trashView: boolean }) {
  const selectedId = useAppStore((s) => s.selectedId);
  const selectedIds = useAppStore((s) => s.selectedIds);
  const listMode = useAppStore((s) => s.listMode);

  const compact = listMode === 'compact';
  const names = useMemo(() => rowNames(lib), [lib]);
  const estimate = useMemo(() => rowEstimate(compact, names), [compact, names]);

  // Handlers read the newest state, so rows need not redraw for them.
  const live = useRef({ notes, lib, trashView });
  useLayoutEffect(() => {
    live.current = { notes, lib, trashView };
  });

  const onRowClick = useCallback(
    (e: React.MouseEvent, id: string) => {
      const s = useAppStore.getState();
      const outcome = clickOutcome(
        live.current.notes.map((n) => n.id),
        s.selectedIds,
        anchor.current,
        id,
        { shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey },
      );
      if (outcome.kind === 'range') {
        s.setSelectedIds(outcome.selectedIds);
      } else if (outcome.kind === 'toggle') {
        anchor.current = outcome.anchor;
        s.setSelectedIds(outcome.selectedIds);
      } else {
        anchor.current = outcome.anchor;
        s.select(outcome.id);
        s.setMobileEditor(true);
      }
    },
    [anchor],
  );

  const onRowMenu = useCallback((e: React.MouseEvent, id: string) => {
    const s = useAppStore.getState();
    const ids = menuTargets(s.selectedIds, id);
    if (!s.selectedIds.includes(id)) s.select(id);
    const { lib: l, notes: list, trashView: trash } = live.current;
    openContextMenu(e, noteActions({ ids, lib: l, trashView: trash, notes: list }));
  }, []);

  const onRowDrag = useCallback((e: React.DragEvent, id: string) => {
    writeNotesPayload(e.dataTransfer, dragTargets(useAppStore.getState().selectedIds, id));
  }, []);

  const selectedSet = useMemo(() => {
    const set = new Set(selectedIds);
    if (selectedId !== null) set.add(selectedId);
    return set;
  }, [selectedIds, selectedId]);

  return { listMode, compact, names, estimate, selectedSet, onRowClick, onRowMenu, onRowDrag };
}

// The header's buttons: save the search, sort, list mode, empty the trash.
function useListTools(lib: Library, search: string, compact: boolean) {
  const sort = useAppStore((s) => s.sort);

  const openSort = (e: React.MouseEvent<HTMLButtonElement>) => {
    const setSort = useAppStore.getState().setSort;
    const items: MenuItem[] = SORT_OPTIONS.map((o) => ({
      label: o.label,
      checked: o.key === sort,
      onClick: () => setSort(o.key),
    }));
    openMenuAt(e.currentTarget, items);
  };

  const toggleListMode = () => useAppStore.getState().setListMode(compact ? 'cards' : 'compact');

  const saveSearch = async () => {
    const name = await showPrompt('Suche speichern', { label: 'Name', value: search, ok: 'Speichern' });
    if (name === null) return;
    await runAction(() => getApi().createSavedSearch(name, search), 'Suche gespeichert');
  };

  const emptyTrash = async () => {
    // The number of notes the command purges, whatever a search left in view.
    const n = lib.counts.trash;
    const yes = await showConfirm('Papierkorb leeren?', `${noteCount(n)} ${n === 1 ? 'wird' : 'werden'} endgültig gelöscht.`, {
      ok: 'Leeren',
      danger: true,
    });
    if (!yes) return;
    await runAction(async () => {
      await getApi().emptyTrash();
      useAppStore.getState().select(null);
    }, 'Papierkorb geleert');
  };

  return { openSort, toggleListMode, saveSearch, emptyTrash };
}

// The bar over a selection of more than one note.
function useBulkBar(lib: Library, notes: NoteSummary[], trashView: boolean) {
  const selectedIds = useAppStore((s) => s.selectedIds);

  const openBulkActions = (e: React.MouseEvent<HTMLButtonElement>) => {
    const s = useAppStore.getState();
    openMenuAt(e.currentTarget, noteActions({ ids: [...s.selectedIds], lib, trashView, notes }));
  };

  const clearSelection = () => {
    const s = useAppStore.getState();
    s.setSelectedIds(s.selectedId !== null ? [s.selectedId] : []);
  };

  return { selectedIds, openBulkActions, clearSelection };
}

function NotesPane(props: NotesPaneProps) {
  const { lib, anchor, onNewNote, view } = props;
  const { search, searching, notes, loading, complete, query, total, title, trashView } = useViewNotes(lib, view);
  const { listMode, compact, names, estimate, selectedSet, onRowClick, onRowMenu, onRowDrag } = useNoteRows({
    lib,
    anchor,
    notes,
    trashView,
  });
  const { openSort, toggleListMode, saveSearch, emptyTrash } = useListTools(lib, search, compact);
  const { selectedIds, openBulkActions, clearSelection } = useBulkBar(lib, notes, trashView);
  // While a first pull runs the header counts what it has received.
  const pulling = useFirstPullText(lib);
  const count = pulling ?? (complete && total !== undefined ? listNoteCount(notes.length, total) : '');
  const following = listFollowing(view, search, lib.tags, lib.counts);

  const renderRow = useCallback(
    (note: NoteSummary) => (
      <NoteRow
        note={note}
        names={names}
        selected={selectedSet.has(note.id)}
        compact={compact}
        onClick={onRowClick}
        onContextMenu={onRowMenu}
        onDragStart={onRowDrag}
      />
    ),
    [names, selectedSet, compact, onRowClick, onRowMenu, onRowDrag],
  );

  let body: React.ReactNode;
  if (!loading && notes.length === 0) {
    // During a first pull an empty list says nothing of the account yet.
    body =
      pulling !== null ? (
        <div className="empty" role="status">
          {LOADING_NOTES}
        </div>
      ) : (
        <EmptyState view={view} search={search} onNewNote={onNewNote} />
      );
  } else {
    body = (
      <VirtualList
        className="list-scroll"
        role="listbox"
        aria-label={title}
        aria-multiselectable
        items={notes}
        itemKey={noteKey}
        estimate={estimate}
        renderItem={renderRow}
        resetKey={`${query ?? JSON.stringify(view)}|${listMode}`}
      />
    );
  }

  return (
    <section className="list-pane" aria-label="Notizliste">
      <ListHeader title={title} count={count}>
        {searching && (
          <button type="button" className="icon-btn" title="Suche speichern" aria-label="Suche speichern" onClick={saveSearch}>
            <Save size={17} />
          </button>
        )}
        <button type="button" className="icon-btn" title="Sortieren" aria-label="Sortieren" onClick={openSort}>
          <ArrowUpDown size={17} />
        </button>
        <button
          type="button"
          className="icon-btn"
          title={compact ? 'Karten mit Vorschau' : 'Kompakte Liste'}
          aria-label={compact ? 'Karten mit Vorschau' : 'Kompakte Liste'}
          onClick={toggleListMode}
        >
          {compact ? <LayoutList size={17} /> : <Rows3 size={17} />}
        </button>
        {trashView && notes.length > 0 && (
          <button type="button" className="btn small btn-danger-ghost" onClick={emptyTrash}>
            Leeren
          </button>
        )}
      </ListHeader>
      {following && (
        <div className="list-following" role="status">
          {following}
        </div>
      )}
      {searching && (
        <div className="search-hint">
          Suche: <code>{search}</code> · Filter wie <code>tag:</code> <code>notebook:</code> <code>todo:true</code>{' '}
          <code>created:week</code>
        </div>
      )}
      {selectedIds.length > 1 && (
        <div className="bulk-bar">
          <span>{formatNumber(selectedIds.length)} ausgewählt</span>
          <button type="button" className="btn small" onClick={openBulkActions}>
            Aktionen
          </button>
          <button type="button" className="link-btn" onClick={clearSelection}>
            Aufheben
          </button>
        </div>
      )}
      {body}
    </section>
  );
}

function EmptyState({
  view,
  search,
  onNewNote,
}: {
  view: View;
  search: string;
  onNewNote: (templateId?: string) => void;
}) {
  if (search !== '') return <div className="empty">Keine Treffer für „{search}“.</div>;
  if (view.kind === 'trash') return <div className="empty">Der Papierkorb ist leer.</div>;
  return (
    <div className="empty">
      <p>Hier ist noch nichts.</p>
      {view.kind !== 'reminders' && view.kind !== 'shared' && (
        <button type="button" className="btn btn-primary" onClick={() => onNewNote()}>
          <Plus size={16} />
          Neue Notiz
        </button>
      )}
      {view.kind === 'tag' && (
        <button type="button" className="link-btn" onClick={() => useAppStore.getState().setView({ kind: 'all' })}>
          Alle Notizen anzeigen
        </button>
      )}
    </div>
  );
}

function deleteTemplateNow(t: Template): Promise<boolean> {
  return runAction(() => getApi().deleteTemplate(t.id), 'Vorlage gelöscht');
}

function TemplateList({ lib, onNewNote }: NoteListProps) {
  const templates = lib.templates;
  const confirmDelete = async (t: Template) => {
    const yes = await showConfirm('Vorlage löschen?', `„${t.name}“ wird gelöscht.`, { ok: 'Löschen', danger: true });
    if (yes) await deleteTemplateNow(t);
  };
  return (
    <section className="list-pane" aria-label="Notizliste">
      <ListHeader title="Vorlagen" count={countText(templates.length, 'Vorlage', 'Vorlagen')}>
        <button type="button" className="btn small" onClick={() => useAppStore.getState().setView({ kind: 'all' })}>
          Fertig
        </button>
      </ListHeader>
      <div className="list-scroll" role="list" aria-label="Vorlagen">
        {templates.map((t) => (
          <div
            key={t.id}
            className="note-row template-row"
            role="listitem"
            onContextMenu={
              t.builtin
                ? undefined
                : (e) =>
                    openContextMenu(e, [
                      { label: 'Vorlage löschen', icon: <Trash2 size={15} />, danger: true, onClick: () => void deleteTemplateNow(t) },
                    ])
            }
          >
            <div className="note-row-main">
              <div className="note-row-title">
                <LayoutTemplate size={14} aria-hidden />
                <span className="note-row-title-text">{t.name}</span>
              </div>
              <div className="note-row-meta">{t.builtin ? 'Mitgeliefert' : 'Eigene Vorlage'}</div>
            </div>
            <div className="template-actions">
              {!t.builtin && (
                <button
                  type="button"
                  className="icon-btn small"
                  title="Vorlage löschen"
                  aria-label="Vorlage löschen"
                  onClick={() => void confirmDelete(t)}
                >
                  <Trash2 size={14} />
                </button>
              )}
              <button type="button" className="btn small" onClick={() => onNewNote(t.id)}>
                <Plus size={14} />
                Verwenden
              </button>
            </div>
          </div>
        ))}
        <p className="hint">Eigene Vorlagen legst du im Editor über ⋯ → „Als Vorlage speichern“ an.</p>
      </div>
    </section>
  );
}
