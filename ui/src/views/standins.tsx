// Minimal stand-ins for the home and task views, which arrive with later
// steps.
import type { Library } from '../state/hooks';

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
