import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { IN_SHELL } from './api/bridge';
import { selectApi } from './api/select';
import { flushPending, recoverUnsent } from './editor/pending';
import { App } from './frame/App';
import { OutsideNotice } from './frame/OutsideNotice';
import { setRecognizer } from './frame/sync';
import { failureText } from './frame/toasts';
import { recognizePending } from './ocr/recognition';
import './styles/app.css';

async function start(): Promise<void> {
  const root = createRoot(document.getElementById('root')!);
  let stopped = false;
  const notice = (text: string) => root.render(<OutsideNotice text={text} />);
  const stop = (text: string) => {
    stopped = true;
    notice(text);
  };
  try {
    await selectApi(IN_SHELL, {
      // Shown while another tab keeps an older version open; the page starts
      // once that tab lets go.
      blocked: notice,
      // A newer page waits for this one: the pending changes are saved, then
      // the page stops using the database.
      blocking: async (text) => {
        await flushPending();
        stop(text);
      },
      terminated: stop,
    });
    setRecognizer(recognizePending);
  } catch (err) {
    root.render(<OutsideNotice detail={failureText(err)} />);
    return;
  }
  if (!IN_SHELL && 'serviceWorker' in navigator) {
    const { startServiceWorkerHooks } = await import('./api/companion/serviceWorker');
    startServiceWorkerHooks();
  }
  if (stopped) return;
  // What an earlier page left unsent is stored before the notes are shown.
  await recoverUnsent();
  if (stopped) return;
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

void start();
