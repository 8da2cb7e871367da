import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { IN_SHELL } from './api/bridge';
import { selectApi } from './api/select';
import { App } from './frame/App';
import { OutsideNotice } from './frame/OutsideNotice';
import { setRecognizer } from './frame/sync';
import { failureText } from './frame/toasts';
import { recognizePending } from './ocr/recognition';
import './styles/app.css';

async function start(): Promise<void> {
  const root = createRoot(document.getElementById('root')!);
  try {
    await selectApi();
    setRecognizer(recognizePending);
  } catch (err) {
    root.render(<OutsideNotice detail={failureText(err)} />);
    return;
  }
  if (!IN_SHELL && 'serviceWorker' in navigator) {
    const { startServiceWorkerHooks } = await import('./api/companion/serviceWorker');
    startServiceWorkerHooks();
  }
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

void start();
