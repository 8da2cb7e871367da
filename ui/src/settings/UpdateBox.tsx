// The browser companion's update box in the about tab.
import { RefreshCw, RotateCcw } from 'lucide-react';
import { useState } from 'react';
import { checkForUpdate, reloadFresh } from '../api/companion/serviceWorker';
import { showConfirm } from '../frame/dialogs';
import { showError, showToast } from '../frame/toasts';

export function UpdateBox() {
  const [busy, setBusy] = useState(false);

  const check = async () => {
    setBusy(true);
    try {
      const found = await checkForUpdate();
      showToast(found ? 'Neue Version wird geladen …' : 'Die App ist auf dem neuesten Stand.', 'success');
    } catch (err) {
      showError(err);
    } finally {
      setBusy(false);
    }
  };

  const reload = async () => {
    const ok = await showConfirm(
      'App neu laden?',
      'Die App-Dateien werden frisch vom Server geladen. Deine Notizen bleiben erhalten.',
      { ok: 'Neu laden' },
    );
    if (ok) await reloadFresh();
  };

  return (
    <div className="app-update">
      <button type="button" className="btn" disabled={busy} onClick={() => void check()}>
        <RefreshCw size={14} /> Nach Update suchen
      </button>
      <button type="button" className="btn" onClick={() => void reload()}>
        <RotateCcw size={14} />
        App neu laden
      </button>
    </div>
  );
}
