// The web clip dialog: an address and the choice between the article and the
// whole page; the program fetches the page and makes the note.
import { useEffect, useRef, useState } from 'react';
import { Globe } from 'lucide-react';
import { getApi } from '../api/select';
import { Modal } from '../frame/Modal';
import { showError, showToast } from '../frame/toasts';
import { bumpVersion, useAppStore } from '../state/store';

export interface WebClipDialogProps {
  notebookId: string | null;
  onClose: () => void;
}

// http:// or https:// (lower case) and at least one further character that
// is not white space, after trimming.
export function isClipAddress(address: string): boolean {
  return /^https?:\/\/\S/.test(address.trim());
}

export function WebClipDialog({ notebookId, onClose }: WebClipDialogProps) {
  const [address, setAddress] = useState('');
  const [fullPage, setFullPage] = useState(false);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const running = useRef(false);

  useEffect(() => {
    input.current?.focus();
  }, []);

  const start = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      const note = await getApi().clipUrl!(address, notebookId, fullPage);
      bumpVersion();
      useAppStore.getState().select(note.id);
      showToast('Webseite gespeichert', 'success');
      onClose();
    } catch (err) {
      showError(err);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <Modal
      title="Webseite clippen"
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Abbrechen
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={busy || !isClipAddress(address)}
            onClick={() => void start()}
          >
            <Globe size={15} /> {busy ? 'Lade…' : 'Speichern'}
          </button>
        </>
      }
    >
      <label className="field">
        <span>Adresse der Seite</span>
        <input
          ref={input}
          value={address}
          placeholder="https://…"
          onChange={(e) => setAddress(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void start();
            }
          }}
        />
      </label>
      <div className="seg" role="group">
        <button type="button" className={fullPage ? '' : 'active'} aria-pressed={!fullPage} onClick={() => setFullPage(false)}>
          Nur Artikel
        </button>
        <button type="button" className={fullPage ? 'active' : ''} aria-pressed={fullPage} onClick={() => setFullPage(true)}>
          Ganze Seite
        </button>
      </div>
      <p className="hint">
        „Nur Artikel“ entfernt Menüs, Werbung und Fußzeilen und behält Text, Bilder und Links. Die Quelle wird an der
        Notiz gespeichert.
      </p>
    </Modal>
  );
}
