// The home view: greeting, totals and the widgets the user chose.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Bell, BookOpen, Clock, Menu, NotebookPen, Plus, SlidersHorizontal, SquareCheck, Star, Tag } from 'lucide-react';
import { getApi } from '../api/select';
import type { NoteSummary } from '../api/types';
import { dueLabel, dueState } from '../editor/due';
import { openMenuAt } from '../frame/menu';
import { shownTitle } from '../note/texts';
import type { Library } from '../state/hooks';
import { useAppStore, useFirstPull } from '../state/store';
import { countOf, formatNumber, formatReminder, noteCount, relativeTime } from './format';
import { useFirstPullText } from './firstPull';
import {
  LOADING_NOTES,
  greeting,
  HOME_WIDGETS,
  loadHomeLists,
  longDate,
  readHomeWidgets,
  tasksDueSoon,
  toggleWidget,
  writeHomeWidgets,
  type HomeLists,
  type HomeWidgetId,
} from './home';
import { ScratchPad } from './ScratchPad';
import '../styles/home.css';

const ICONS: Record<HomeWidgetId, ReactNode> = {
  scratch: <NotebookPen size={15} />,
  recent: <Clock size={15} />,
  pinned: <Star size={15} />,
  tasks: <SquareCheck size={15} />,
  reminders: <Bell size={15} />,
  notebooks: <BookOpen size={15} />,
  tags: <Tag size={15} />,
};

const EMPTY_LISTS: HomeLists = { recent: [], pinned: [], reminders: [], openTasks: [], loadedAt: new Date(0) };

export function openNote(noteId: string): void {
  const s = useAppStore.getState();
  s.setView({ kind: 'all' });
  s.select(noteId);
  s.setMobileEditor(true);
}

function NoteEntries({ notes, empty, right }: { notes: NoteSummary[]; empty: string; right: (n: NoteSummary) => string }) {
  if (notes.length === 0) return <p className="muted widget-empty">{empty}</p>;
  return (
    <ul className="widget-list">
      {notes.map((n) => (
        <li key={n.id}>
          <button type="button" className="widget-entry" onClick={() => openNote(n.id)}>
            <span className="widget-entry-title">{shownTitle(n.title)}</span>
            <span className="widget-entry-meta">{right(n)}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

export function HomeView({ lib, onNewNote }: { lib: Library; onNewNote: (templateId?: string) => void }) {
  const version = useAppStore((s) => s.version);
  const setView = useAppStore((s) => s.setView);
  const setMobileNav = useAppStore((s) => s.setMobileNav);
  const [visible, setVisible] = useState<HomeWidgetId[]>(readHomeWidgets);
  const [lists, setLists] = useState<HomeLists>(EMPTY_LISTS);
  // Set once the lists have been read, or their reading failed.
  const [listsRead, setListsRead] = useState(false);
  const customise = useRef<HTMLButtonElement>(null);
  const pulling = useFirstPullText(lib);
  const known = useFirstPull() !== null;

  useEffect(() => {
    let stale = false;
    loadHomeLists(getApi()).then(
      (answer) => {
        if (stale) return;
        setLists(answer);
        setListsRead(true);
      },
      () => {
        if (!stale) setListsRead(true);
      },
    );
    return () => {
      stale = true;
    };
  }, [version]);

  const toggle = (id: HomeWidgetId) =>
    setVisible((current) => {
      const next = toggleWidget(current, id);
      writeHomeWidgets(next);
      return next;
    });

  const openCustomise = () => {
    if (!customise.current) return;
    openMenuAt(
      customise.current,
      HOME_WIDGETS.map((w) => ({ label: w.heading, checked: visible.includes(w.id), onClick: () => toggle(w.id) })),
    );
  };

  const now = new Date();
  const soon = tasksDueSoon(lists.openTasks, lists.loadedAt);
  // Until the store is read and the account known, its notes are being
  // loaded: no count, and no empty store, is shown before.
  const loading = pulling ?? (known && lib.loaded && listsRead ? null : LOADING_NOTES);

  const content = (id: HomeWidgetId): ReactNode => {
    switch (id) {
      case 'scratch':
        return <ScratchPad onOpen={openNote} />;
      case 'recent':
        return (
          <NoteEntries
            notes={lists.recent}
            empty={loading !== null ? LOADING_NOTES : 'Noch keine Notizen.'}
            right={(n) => relativeTime(n.updatedAt)}
          />
        );
      case 'pinned':
        return (
          <NoteEntries
            notes={lists.pinned}
            empty="Hefte wichtige Notizen mit dem Stern an."
            right={(n) => relativeTime(n.updatedAt)}
          />
        );
      case 'reminders':
        return (
          <NoteEntries
            notes={lists.reminders}
            empty="Keine offenen Erinnerungen."
            right={(n) => (n.reminderAt === null ? '' : formatReminder(n.reminderAt))}
          />
        );
      case 'tasks': {
        const open = lists.openTasks.length;
        return (
          <>
            {soon.length === 0 ? (
              <p className="muted widget-empty">
                {open > 0
                  ? `Nichts fällig in den nächsten 7 Tagen. ${formatNumber(open)} offen ohne nahes Datum.`
                  : loading !== null
                    ? LOADING_NOTES
                    : 'Keine offenen Aufgaben.'}
              </p>
            ) : (
              <ul className="widget-list">
                {soon.map((t) => (
                  <li key={t.noteId + ':' + t.index}>
                    <button type="button" className="widget-entry" onClick={() => openNote(t.noteId)}>
                      {t.priority && <span className="prio-dot" role="img" aria-label="Hohe Priorität" />}
                      <span className="widget-entry-title">{t.text}</span>
                      <span className={`task-due due-${dueState(t.due, lists.loadedAt)}`}>
                        {dueLabel(t.due!, lists.loadedAt)}
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <button type="button" className="link-btn" onClick={() => setView({ kind: 'tasks' })}>
              Alle Aufgaben
            </button>
          </>
        );
      }
      case 'notebooks':
        return (
          <ul className="widget-list">
            {lib.notebooks
              .filter((nb) => !nb.spaceId)
              .slice(0, 10)
              .map((nb) => (
                <li key={nb.id}>
                  <button type="button" className="widget-entry" onClick={() => setView({ kind: 'notebook', id: nb.id })}>
                    <span className="widget-entry-title">{nb.name}</span>
                    <span className="widget-entry-meta">{formatNumber(lib.counts.perNotebook[nb.id] ?? 0)}</span>
                  </button>
                </li>
              ))}
          </ul>
        );
      case 'tags':
        if (lib.tags.length === 0) return <p className="muted widget-empty">Noch keine Tags.</p>;
        return (
          <div className="widget-chips">
            {lib.tags.slice(0, 30).map((t) => (
              <button key={t.id} type="button" className="chip" onClick={() => setView({ kind: 'tag', id: t.id })}>
                <bdi>{t.name}</bdi>
              </button>
            ))}
          </div>
        );
    }
  };

  return (
    <main className="home-pane" role="region" aria-label="Startseite">
      <header className="home-head">
        <button type="button" className="icon-btn mobile-only" title="Menü" aria-label="Menü" onClick={() => setMobileNav(true)}>
          <Menu size={18} />
        </button>
        <div className="home-hello">
          <h1>{greeting(now.getHours())}</h1>
          <div className="muted home-totals">
            {longDate(now)} ·{' '}
            {loading ?? `${noteCount(lib.counts.all)} · ${countOf(lists.openTasks.length, 'offene Aufgabe', 'offene Aufgaben')}`}
          </div>
        </div>
        <span className="spacer" />
        <button ref={customise} type="button" className="btn" title="Widgets anpassen" onClick={openCustomise}>
          <SlidersHorizontal size={16} /> Anpassen
        </button>
        <button type="button" className="btn btn-primary" onClick={() => onNewNote()}>
          <Plus size={16} /> Neue Notiz
        </button>
      </header>
      {visible.length === 0 ? (
        <p className="muted home-none">Alle Widgets sind ausgeblendet. Über „Anpassen“ holst du sie zurück.</p>
      ) : (
        <div className="home-grid">
          {visible.map((id) => (
            <section key={id} className={`widget widget-${id}`} data-widget={id}>
              <h3 className="widget-head">
                {ICONS[id]} {HOME_WIDGETS.find((w) => w.id === id)!.heading}
              </h3>
              {content(id)}
            </section>
          ))}
        </div>
      )}
    </main>
  );
}
