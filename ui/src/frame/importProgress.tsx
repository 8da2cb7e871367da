// The panel that shows a running file import of the program: the file of
// how many, the notes so far and a bar for the share of the whole import.
import { create } from 'zustand';
import type { AppApi, ImportProgress } from '../api/types';
import { formatNumber, noteCount } from '../views/format';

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
  if (p.files > 1) parts.push(`Datei ${formatNumber(p.file)} von ${formatNumber(p.files)}`);
  parts.push(`${noteCount(p.notes)} importiert`);
  return parts.join(' · ');
}

// The whole import in percent, rounded down, so 100 only when the last file
// is read to its end: by the bytes of all files where they are known, else
// by the files done and the share of the current file that is read. None
// for a single file of unknown size.
export function importPercent(p: ImportProgress): number | null {
  if (p.bytesTotal && p.bytesTotal > 0) {
    return Math.min(100, Math.floor((Math.max(0, p.bytesDone ?? 0) / p.bytesTotal) * 100));
  }
  const inFile = p.total > 0 ? Math.min(1, p.done / p.total) : 0;
  if (p.files <= 1 && p.total <= 0) return null;
  const files = Math.max(1, p.files);
  const fraction = (Math.max(0, p.file - 1) + inFile) / files;
  return Math.min(100, Math.floor(fraction * 100));
}

export function ImportProgressLayer() {
  const p = useImportProgress((s) => s.progress);
  if (!p) return null;
  const percent = importPercent(p);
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
      {percent !== null && <span className="import-progress-percent">{formatNumber(percent)} %</span>}
    </div>
  );
}
