// The panel that shows a running file import of the program: the file of
// how many, the notes so far and a bar for the bytes read of the file.
import { create } from 'zustand';
import type { AppApi, ImportProgress } from '../api/types';
import { noteCount } from '../views/format';

interface ImportProgressStore {
  progress: ImportProgress | null;
}

export const useImportProgress = create<ImportProgressStore>()(() => ({ progress: null }));

// Follows the program's progress events, and the progress that `run` hands
// to its argument, while `run` lasts; the panel shows from the first report
// until `run` has settled.
export async function withImportProgress<T>(
  api: AppApi,
  run: (progress: (p: ImportProgress) => void) => Promise<T>,
): Promise<T> {
  const show = (progress: ImportProgress) => useImportProgress.setState({ progress });
  const off = api.onImportProgress?.(show);
  try {
    return await run(show);
  } finally {
    off?.();
    useImportProgress.setState({ progress: null });
  }
}

export function importProgressText(p: ImportProgress): string {
  const parts = ['Import läuft'];
  if (p.files > 1) parts.push(`Datei ${p.file} von ${p.files}`);
  parts.push(`${noteCount(p.notes)} importiert`);
  return parts.join(' · ');
}

export function ImportProgressLayer() {
  const p = useImportProgress((s) => s.progress);
  if (!p) return null;
  // Bytes of the current file when known, else the files done.
  const fraction = p.total > 0 ? p.done / p.total : p.files > 1 ? (p.file - 1) / p.files : null;
  const percent = fraction === null ? null : Math.min(100, Math.floor(fraction * 100));
  return (
    <div className="import-progress" role="status" aria-live="polite" data-testid="import-progress">
      <span className="import-progress-text">{importProgressText(p)}</span>
      <div
        className="import-progress-bar"
        role="progressbar"
        aria-label="Importfortschritt"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
      >
        <div className="import-progress-fill" style={{ width: `${percent ?? 0}%` }} />
      </div>
      {percent !== null && <span className="import-progress-percent">{percent} %</span>}
    </div>
  );
}
