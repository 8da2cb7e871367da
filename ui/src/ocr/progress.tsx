// The quiet note in the window's corner while text recognition reads a
// file: its name and, for a PDF, the page of how many.
import { create } from 'zustand';
import { formatNumber } from '../views/format';
import type { RecognitionProgress } from './recognition';

interface RecognitionProgressStore {
  progress: RecognitionProgress | null;
}

export const useRecognitionProgress = create<RecognitionProgressStore>()(() => ({ progress: null }));

export function recognitionProgressText(p: RecognitionProgress): string {
  const parts = [`Texterkennung läuft … „${p.name}“`];
  if (p.pages > 0) parts.push(`Seite ${formatNumber(p.page)} von ${formatNumber(p.pages)}`);
  return parts.join(', ');
}

export function RecognitionProgressLayer() {
  const p = useRecognitionProgress((s) => s.progress);
  if (!p) return null;
  return (
    <div className="recognition-progress" role="status" data-testid="recognition-progress">
      <span className="recognition-progress-spinner" aria-hidden="true" />
      <span className="recognition-progress-text">{recognitionProgressText(p)}</span>
    </div>
  );
}
