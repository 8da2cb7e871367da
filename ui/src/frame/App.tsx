// The App root: layout, theme, start-up work, timers, deep links, dropped
// files and the window-wide keys.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { getApi } from '../api/select';
import { WebClipDialog } from '../clip/WebClipDialog';
import { useLibrary, type Library } from '../state/hooks';
import { buildNoteQuery } from '../state/query';
import { bumpVersion, useAppStore, type Theme } from '../state/store';
import { unhandledView, type View } from '../state/view';
import { EditorPane } from '../editor/EditorPane';
import { NoteList } from '../views/NoteList';
import { Sidebar } from '../views/Sidebar';
import { HomeView } from '../views/HomeView';
import { TasksView } from '../views/TasksView';
import { SettingsDialog } from '../settings/SettingsDialog';
import { noteCount } from '../views/format';
import { DialogLayer } from './dialogs';
import { InstallBanner } from './InstallBanner';
import { beginKeyHold, endKeyHold, holdFor } from './keyHold';
import { createKeyHandler } from './keys';
import { MenuLayer } from './menu';
import { closeLiveChannel, openLiveChannelFor } from '../live/channel';
import {
  announceConflicts,
  checkPending,
  pollAccount,
  refreshFirstPull,
  runRecognition,
  runSync,
  setLiveChannelCloser,
  setLiveChannelOpener,
} from './sync';
import { ImportProgressLayer, withImportProgress } from './importProgress';
import { RecognitionProgressLayer } from '../ocr/progress';
import { StoreProgressLayer } from './storeProgress';
import { announceReminder, showNote } from './notices';
import { showError, showToast, ToastLayer } from './toasts';

export const RECOGNITION_DELAY_MS = 3_000;
export const PENDING_DELAY_MS = 4_000;
export const ACCOUNT_POLL_MS = 60_000;
export const REMINDER_BUMP_MS = 200;

const DEEP_LINK = /note=([A-Za-z0-9_-]+)/;

export function applyTheme(theme: Theme, prefersDark: boolean): void {
  const dark = theme === 'dark' || (theme === 'system' && prefersDark);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
}

// Opens the note named in the location's fragment.
export function followDeepLink(): void {
  const m = DEEP_LINK.exec(window.location.hash);
  if (!m) return;
  showNote(m[1]);
  history.replaceState(history.state, '', window.location.pathname + window.location.search);
}

function currentNotebook(): string | null {
  const v = useAppStore.getState().view;
  return v.kind === 'notebook' ? v.id : null;
}

// Makes a note and opens it. Keys typed meanwhile go to its title once it
// is open, never into the note that was open before; one at a time.
export async function newNote(lib: Library, templateId?: string): Promise<void> {
  if (!beginKeyHold()) return;
  const template = templateId ? lib.templates.find((t) => t.id === templateId) : undefined;
  const { view } = useAppStore.getState();
  try {
    const note = await getApi().createNote({
      notebookId: currentNotebook(),
      title: template && !template.builtin ? template.name : '',
      content: template ? template.content : '',
      tagIds: view.kind === 'tag' ? [view.id] : [],
    });
    const s = useAppStore.getState();
    if (!['all', 'notebook', 'tag'].includes(s.view.kind)) s.setView({ kind: 'all' });
    s.setSearch('');
    bumpVersion();
    holdFor(note.id);
    s.select(note.id);
    s.setMobileEditor(true);
  } catch (err) {
    endKeyHold();
    showError(err);
  }
}

export async function runImport(files?: File[]): Promise<void> {
  const api = getApi();
  try {
    const notebookId = currentNotebook();
    const result = await withImportProgress(api, (progress) =>
      files ? api.importFiles(files, notebookId, progress) : api.importInteractive(notebookId, progress),
    );
    if (!result) return;
    bumpVersion();
    if (result.noteIds.length > 0) {
      showToast(`${noteCount(result.noteIds.length)} importiert`, 'success');
      useAppStore.getState().select(result.noteIds[0]);
    }
    if (result.errors.length > 0) showToast(result.errors.join('\n'), 'error');
  } catch (err) {
    showError(err);
  }
}

function hasFiles(e: React.DragEvent): boolean {
  return Array.from(e.dataTransfer?.types ?? []).includes('Files');
}

function inEditorPane(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('.editor-pane') !== null;
}

// The library and the command that makes a new note from it.
function useFrameLibrary() {
  const lib = useLibrary();
  const libRef = useRef(lib);
  useLayoutEffect(() => {
    libRef.current = lib;
  });

  const startNote = useCallback((templateId?: string) => void newNote(libRef.current, templateId), []);

  return { lib, startNote };
}

// The root's start-up work, timers and window-wide keys.
function useFrameWork(lib: Library, startNote: () => void) {
  const view = useAppStore((s) => s.view);
  const theme = useAppStore((s) => s.theme);
  const version = useAppStore((s) => s.version);
  const selectedId = useAppStore((s) => s.selectedId);

  // Theme, and again on a change of the system's preference.
  useEffect(() => {
    const mq = window.matchMedia?.('(prefers-color-scheme: dark)');
    const apply = () => applyTheme(theme, mq?.matches ?? false);
    apply();
    mq?.addEventListener?.('change', apply);
    return () => mq?.removeEventListener?.('change', apply);
  }, [theme]);

  // Start: events, first sync, deep link, account poll.
  useEffect(() => {
    const api = getApi();
    setLiveChannelOpener((handlers, account) => openLiveChannelFor(account, handlers));
    setLiveChannelCloser(closeLiveChannel);
    const offChange = api.onChange(() => bumpVersion());
    const offProgress = api.onSyncProgress?.((p) => {
      useAppStore.getState().setSyncProgress(p);
      // Whether the first pull is still due once its round has ended.
      if (p.done) void refreshFirstPull();
    });
    const offConflicts = announceConflicts(api);
    // Reminders come in bursts (a first pull brings hundreds): the lists
    // are read again once for a burst.
    let reminderBump: ReturnType<typeof setTimeout> | null = null;
    const offReminder = api.onReminder((note) => {
      announceReminder(note);
      reminderBump ??= setTimeout(() => {
        reminderBump = null;
        bumpVersion();
      }, REMINDER_BUMP_MS);
    });
    void runSync();
    followDeepLink();
    window.addEventListener('hashchange', followDeepLink);
    const poll = setInterval(() => void pollAccount(), ACCOUNT_POLL_MS);
    return () => {
      offChange();
      offProgress?.();
      offConflicts?.();
      offReminder();
      if (reminderBump !== null) clearTimeout(reminderBump);
      window.removeEventListener('hashchange', followDeepLink);
      clearInterval(poll);
      setLiveChannelOpener(null);
      setLiveChannelCloser(null);
      closeLiveChannel();
    };
  }, []);

  // After start and every version change: recognition and pending changes.
  useEffect(() => {
    const recognition = setTimeout(() => void runRecognition(), RECOGNITION_DELAY_MS);
    const pending = setTimeout(() => void checkPending(), PENDING_DELAY_MS);
    return () => {
      clearTimeout(recognition);
      clearTimeout(pending);
    };
  }, [version]);

  // Open the first note of the view when none is open.
  useEffect(() => {
    if (!lib.loaded || selectedId !== null || view.kind === 'home' || view.kind === 'tasks') return;
    let stale = false;
    const { sort } = useAppStore.getState();
    getApi()
      .listNotes({ ...buildNoteQuery(view, '', sort), limit: 1 })
      .then(
        (notes) => {
          if (!stale && notes.length > 0 && useAppStore.getState().selectedId === null) {
            useAppStore.getState().select(notes[0].id);
          }
        },
        () => undefined,
      );
    return () => {
      stale = true;
    };
  }, [lib, view, selectedId]);

  // Window-wide keys.
  useEffect(() => {
    const onKey = createKeyHandler({ newNote: () => startNote() });
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [startNote]);
}

// What the layout shows: the view, the open note, focus mode and the
// narrow window's panes.
function useFrameLayout() {
  const view = useAppStore((s) => s.view);
  const selectedId = useAppStore((s) => s.selectedId);
  const focusMode = useAppStore((s) => s.focusMode);
  const mobileEditor = useAppStore((s) => s.mobileEditor);
  const mobileNav = useAppStore((s) => s.mobileNav);
  const setMobileNav = useAppStore((s) => s.setMobileNav);

  return { view, selectedId, focusMode, mobileEditor, mobileNav, closeNav: () => setMobileNav(false) };
}

// The settings and the web clip dialog.
function useFrameDialogs() {
  const setMobileNav = useAppStore((s) => s.setMobileNav);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [clipOpen, setClipOpen] = useState(false);

  const openSettings = () => {
    setMobileNav(false);
    setSettingsOpen(true);
  };

  return {
    settingsOpen,
    openSettings,
    closeSettings: () => setSettingsOpen(false),
    clipOpen,
    openClip: () => setClipOpen(true),
    closeClip: () => setClipOpen(false),
  };
}

// Files dropped on the window, outside the editor, are imported.
function useFileDrop() {
  const [dragging, setDragging] = useState(false);

  // Files dragged over the window, outside the editor, show the overlay.
  const dragOver = (e: React.DragEvent<HTMLDivElement>) => {
    if (!hasFiles(e)) return;
    // Over the editor the files are the editor's: no overlay there.
    if (inEditorPane(e.target)) {
      setDragging(false);
      return;
    }
    e.preventDefault();
    setDragging(true);
  };

  const dragLeave = (e: React.DragEvent<HTMLDivElement>) => {
    // The overlay lets the pointer through, so the drag leaves the window
    // when it enters nothing of the page.
    const next = e.relatedTarget;
    if (e.target === e.currentTarget || !(next instanceof Node) || !e.currentTarget.contains(next)) setDragging(false);
  };

  const drop = (e: React.DragEvent<HTMLDivElement>) => {
    setDragging(false);
    if (inEditorPane(e.target)) return;
    e.preventDefault();
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (files.length > 0) void runImport(files);
  };

  return { dragging, dragOver, dragLeave, drop };
}

// The pane beside the editor: the tasks or the notes of the view.
function listPane(view: Exclude<View, { kind: 'home' }>, lib: Library, onNewNote: (templateId?: string) => void) {
  switch (view.kind) {
    case 'tasks':
      return <TasksView lib={lib} />;
    case 'all':
    case 'pinned':
    case 'reminders':
    case 'shared':
    case 'templates':
    case 'trash':
    case 'notebook':
    case 'stack':
    case 'tag':
    case 'saved':
      return <NoteList lib={lib} onNewNote={onNewNote} />;
    default:
      return unhandledView(view);
  }
}

export function App() {
  const { lib, startNote } = useFrameLibrary();
  useFrameWork(lib, startNote);
  const { view, selectedId, focusMode, mobileEditor, mobileNav, closeNav } = useFrameLayout();
  const { settingsOpen, openSettings, closeSettings, clipOpen, openClip, closeClip } = useFrameDialogs();
  const { dragging, dragOver, dragLeave, drop } = useFileDrop();

  const classes = ['app'];
  if (focusMode) classes.push('focus-mode');
  if (mobileEditor && selectedId) classes.push('has-note');
  if (mobileNav) classes.push('nav-open');

  let main: React.ReactNode;
  if (focusMode) {
    main = <EditorPane lib={lib} />;
  } else if (view.kind === 'home') {
    main = <HomeView lib={lib} onNewNote={startNote} />;
  } else {
    main = (
      <>
        {listPane(view, lib, startNote)}
        <EditorPane lib={lib} />
      </>
    );
  }

  return (
    <div className={classes.join(' ')} onDragOver={dragOver} onDragLeave={dragLeave} onDrop={drop}>
      <div className="app-main">
        {!focusMode && (
          <Sidebar
            lib={lib}
            onNewNote={startNote}
            onOpenSettings={openSettings}
            onClip={openClip}
            onImport={() => void runImport()}
            onSync={() => void runSync()}
          />
        )}
        {main}
      </div>
      {mobileNav && <div className="nav-backdrop" onClick={closeNav} />}
      {dragging && (
        <div className="drop-overlay">
          <div className="drop-overlay-text">Dateien loslassen, um sie als Notizen zu importieren</div>
        </div>
      )}
      {settingsOpen && (
        <SettingsDialog
          lib={lib}
          onClose={closeSettings}
          onImport={() => void runImport()}
          onSync={runSync}
        />
      )}
      {clipOpen && (
        <WebClipDialog notebookId={view.kind === 'notebook' ? view.id : null} onClose={closeClip} />
      )}
      <DialogLayer />
      <MenuLayer />
      <ImportProgressLayer />
      <StoreProgressLayer api={getApi()} />
      <RecognitionProgressLayer />
      <ToastLayer />
      <InstallBanner />
    </div>
  );
}
