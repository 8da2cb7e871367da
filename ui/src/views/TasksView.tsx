// The task view: every task item of every note, grouped by due state, to
// tick, flag and date without opening the note.
import { useEffect, useMemo, useState } from 'react';
import { CalendarClock, Flag, Menu } from 'lucide-react';
import { getApi } from '../api/select';
import { isSaveConflict } from '../api/types';
import { TaskDueDialog } from '../dialogs/TaskDueDialog';
import { dueLabel, dueState } from '../editor/due';
import { flushPending, noteSaver, showSaveFailure } from '../editor/pending';
import { extractTasks, setTaskInHtml, type TaskChanges, type TaskEntry } from '../editor/tasks';
import { showError } from '../frame/toasts';
import { shownTitle } from '../note/texts';
import type { Library } from '../state/hooks';
import { bumpVersion, useAppStore } from '../state/store';
import { useFirstPullText } from './firstPull';
import { formatNumber } from './format';
import { LOADING_NOTES } from './home';
import { taskGroups } from './taskGroups';
import '../styles/home.css';

export interface TaskChange {
  checked?: boolean;
  due?: string | null;
  priority?: 'high' | null;
}

const sameItem = (a: TaskEntry, b: TaskEntry) => a.noteId === b.noteId && a.index === b.index;

// Task writes of one note run one after another: each reads the note the
// previous one wrote, so two quick clicks never undo each other.
const queues = new Map<string, Promise<void>>();
let writing = 0;
let reload = false;

// Writes one change into the item's note, based on the content it was
// read from. Pending editor changes of the note go first; when the item at
// that place is no longer the same task (by its text) the views reload
// instead of changing another one. The views reload once no task write is
// left waiting, so a reload never shows a change undone that is still on
// its way.
export function writeTaskChange(item: TaskEntry, change: TaskChange): Promise<void> {
  writing++;
  const run = (queues.get(item.noteId) ?? Promise.resolve())
    .then(() => writeNow(item, change))
    .then(
      (wrote) => {
        if (wrote) reload = true;
      },
      (err) => {
        showError(err);
      },
    )
    .finally(() => {
      if (queues.get(item.noteId) === run) queues.delete(item.noteId);
      if (--writing === 0 && reload) {
        reload = false;
        bumpVersion();
      }
    });
  queues.set(item.noteId, run);
  return run;
}

// True when the views should reload: the change was written, or the item
// is no longer where it was.
async function writeNow(item: TaskEntry, change: TaskChange): Promise<boolean> {
  const api = getApi();
  await flushPending();
  await noteSaver.settled(item.noteId);
  const note = await api.getNote(item.noteId);
  if (!note) return false;
  const fresh = extractTasks(note)[item.index];
  if (!fresh || fresh.text !== item.text) return true;
  const changes: TaskChanges = {};
  if (change.checked !== undefined) changes.checked = change.checked;
  if (change.due !== undefined) changes.due = change.due ?? '';
  if (change.priority !== undefined) changes.priority = change.priority ?? '';
  const content = setTaskInHtml(note.content, item.index, changes);
  try {
    await api.updateNote(item.noteId, { content }, { content: note.content });
  } catch (err) {
    if (!isSaveConflict(err)) throw err;
    // Changed elsewhere since it was read: the note keeps that change, the
    // program keeps the changed text beside it and the page says so.
    showSaveFailure(err, item.noteId);
  }
  return true;
}

export function TasksView({ lib }: { lib: Library }) {
  const version = useAppStore((s) => s.version);
  const selectedId = useAppStore((s) => s.selectedId);
  const setMobileNav = useAppStore((s) => s.setMobileNav);
  const [items, setItems] = useState<TaskEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [filter, setFilter] = useState('');
  const [doneOpen, setDoneOpen] = useState(false);
  const [dating, setDating] = useState<TaskEntry | null>(null);
  // While a first pull runs the header says so instead of a count that grows.
  const pulling = useFirstPullText(lib);

  useEffect(() => {
    let stale = false;
    getApi()
      .listTaskNotes()
      .then(
        (notes) => {
          if (stale) return;
          const all: TaskEntry[] = [];
          for (const note of notes) for (const t of extractTasks(note)) if (t.text !== '') all.push(t);
          setItems(all);
          setLoaded(true);
        },
        (err) => {
          if (!stale) showError(err);
        },
      );
    return () => {
      stale = true;
    };
  }, [version]);

  const groups = useMemo(() => taskGroups(items, filter, new Date()), [items, filter]);
  const open = groups.reduce((n, g) => (g.key === 'done' ? n : n + g.items.length), 0);
  const notebookName = (id: string) => lib.notebooks.find((nb) => nb.id === id)?.name ?? null;

  const change = (item: TaskEntry, c: TaskChange) => {
    setItems((list) =>
      list.map((e) =>
        sameItem(e, item)
          ? {
              ...e,
              ...(c.checked !== undefined ? { checked: c.checked } : {}),
              ...(c.due !== undefined ? { due: c.due } : {}),
              ...(c.priority !== undefined ? { priority: c.priority } : {}),
            }
          : e,
      ),
    );
    void writeTaskChange(item, c);
  };

  const openItem = (item: TaskEntry) => {
    const s = useAppStore.getState();
    s.select(item.noteId);
    s.setMobileEditor(true);
  };

  const now = new Date();
  return (
    <section className="tasks-pane" aria-label="Aufgaben">
      <header className="list-head tasks-head">
        <button type="button" className="icon-btn mobile-only" title="Menü" aria-label="Menü" onClick={() => setMobileNav(true)}>
          <Menu size={18} />
        </button>
        <h2 className="list-title">Aufgaben</h2>
        <span className="count">{pulling ?? `${formatNumber(open)} offen`}</span>
        <span className="spacer" />
        <select
          className="input small"
          aria-label="Notizbuch filtern"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        >
          <option value="">Alle Notizbücher</option>
          {lib.notebooks.map((nb) => (
            <option key={nb.id} value={nb.id}>
              {nb.name}
            </option>
          ))}
        </select>
      </header>
      <div className="tasks-body">
        {loaded && items.length === 0 && pulling !== null && (
          <div className="empty" role="status">
            {LOADING_NOTES}
          </div>
        )}
        {loaded && items.length === 0 && pulling === null && (
          <div className="empty">
            <p>Noch keine Aufgaben.</p>
            <p className="hint">
              Jede Checkliste in einer Notiz erscheint hier. Mit dem Kalender-Symbol in der Werkzeugleiste gibst du einer
              Aufgabe ein Datum.
            </p>
          </div>
        )}
        {groups
          .filter((g) => g.items.length > 0)
          .map((g) => {
            const shown = g.key !== 'done' || doneOpen;
            return (
              <div key={g.key} className={`task-group task-group-${g.key}`} data-group={g.key}>
                {g.key === 'done' ? (
                  <button type="button" className="link-btn task-group-head" onClick={() => setDoneOpen(!doneOpen)}>
                    {`Erledigt (${formatNumber(g.items.length)}) ${doneOpen ? '▾' : '▸'}`}
                  </button>
                ) : (
                  <h3 className="task-group-head">
                    {g.heading} <span className="muted">{formatNumber(g.items.length)}</span>
                  </h3>
                )}
                {shown &&
                  g.items.map((item) => {
                    const classes = ['task-row'];
                    if (item.checked) classes.push('done');
                    if (item.noteId === selectedId) classes.push('selected');
                    const nbName = filter ? null : notebookName(item.notebookId);
                    return (
                      <div key={item.noteId + ':' + item.index} className={classes.join(' ')}>
                        <input
                          type="checkbox"
                          checked={item.checked}
                          aria-label={item.checked ? 'Als offen markieren' : 'Erledigt'}
                          onChange={() => change(item, { checked: !item.checked })}
                        />
                        <button type="button" className="task-main" onClick={() => openItem(item)}>
                          <span className="task-text">{item.text}</span>
                          <span className="task-meta">
                            {item.due && (
                              <span className={`task-due due-${dueState(item.due, now)}`}>{dueLabel(item.due, now)} · </span>
                            )}
                            {shownTitle(item.noteTitle)}
                            {nbName !== null && ` · ${nbName}`}
                          </span>
                        </button>
                        <button
                          type="button"
                          className={item.priority ? 'icon-btn small on prio' : 'icon-btn small'}
                          title="Hohe Priorität"
                          aria-label="Hohe Priorität"
                          aria-pressed={item.priority !== null}
                          onClick={() => change(item, { priority: item.priority ? null : 'high' })}
                        >
                          <Flag size={14} />
                        </button>
                        <button
                          type="button"
                          className={item.due ? 'icon-btn small on' : 'icon-btn small'}
                          title="Fälligkeit"
                          aria-label="Fälligkeit"
                          aria-pressed={item.due !== null}
                          onClick={() => setDating(item)}
                        >
                          <CalendarClock size={14} />
                        </button>
                      </div>
                    );
                  })}
              </div>
            );
          })}
      </div>
      {dating && (
        <TaskDueDialog
          due={dating.due}
          onClose={() => setDating(null)}
          onSave={(due) => {
            const item = dating;
            setDating(null);
            change(item, { due });
          }}
        />
      )}
    </section>
  );
}
