// The panel shown while the program prepares its store at start (its
// full-text table is rebuilt): the notes done of how many.
import { useEffect, useState } from 'react';
import type { AppApi, StoreProgress } from '../api/types';
import { formatNumber } from '../views/format';

export function storeProgressText(p: StoreProgress): string {
  return `Die Notizen werden für die Suche vorbereitet … ${formatNumber(p.done)} von ${formatNumber(p.total)}`;
}

export function StoreProgressLayer({ api }: { api: AppApi }) {
  const [progress, setProgress] = useState<StoreProgress | null>(null);
  useEffect(() => api.onStoreProgress?.((p) => setProgress(p.ready ? null : p)), [api]);
  if (!progress) return null;
  const percent = progress.total > 0 ? Math.min(100, Math.floor((progress.done / progress.total) * 100)) : 0;
  return (
    <div className="import-progress" role="status" aria-live="polite" data-testid="store-progress">
      <span className="import-progress-text">{storeProgressText(progress)}</span>
      <div
        className="import-progress-bar"
        role="progressbar"
        aria-label="Fortschritt der Vorbereitung"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className="import-progress-fill" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}
