// Minimal stand-ins for the editor, home and task views, which arrive with
// later steps. The editor shows the open note read-only.
import { useEffect, useState } from 'react';
import { getApi } from '../api/select';
import type { Note } from '../api/types';
import type { Library } from '../state/hooks';
import { useAppStore } from '../state/store';

export function EditorPane(_props: { lib: Library }) {
  const selectedId = useAppStore((s) => s.selectedId);
  const version = useAppStore((s) => s.version);
  const [note, setNote] = useState<Note | null>(null);
  useEffect(() => {
    if (!selectedId) {
      setNote(null);
      return;
    }
    let stale = false;
    getApi()
      .getNote(selectedId)
      .then(
        (n) => {
          if (!stale) setNote(n);
        },
        () => undefined,
      );
    return () => {
      stale = true;
    };
  }, [selectedId, version]);
  return (
    <main className="editor-pane">
      <div className="editor-content" data-note-id={note?.id ?? ''}>
        {note ? (
          <>
            <h1 className="note-title">{note.title || 'Ohne Titel'}</h1>
            <div className="prose note-text">{note.text}</div>
          </>
        ) : (
          <div className="empty">Keine Notiz geöffnet</div>
        )}
      </div>
    </main>
  );
}

export function HomeView(_props: { lib: Library; onNewNote: (templateId?: string) => void }) {
  return (
    <main className="home-pane">
      <h1>Startseite</h1>
    </main>
  );
}

export function TaskView(_props: { lib: Library }) {
  return (
    <section className="tasks-pane">
      <h1>Aufgaben</h1>
    </section>
  );
}
