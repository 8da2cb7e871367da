import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { selectApi } from './api/select';
import { App } from './frame/App';
import { OutsideNotice } from './frame/OutsideNotice';
import { setRecognizer } from './frame/sync';
import { recognizePending } from './ocr/recognition';
import './styles/app.css';

async function start(): Promise<void> {
  const api = await selectApi();
  if (api) setRecognizer(recognizePending);
  const root = createRoot(document.getElementById('root')!);
  root.render(<StrictMode>{api ? <App /> : <OutsideNotice />}</StrictMode>);
}

void start();
