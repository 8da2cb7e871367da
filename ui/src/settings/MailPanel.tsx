// The mail tab (desktop only): the IMAP account whose new mails become
// notes, and a check on demand. The stored password is never shown.
import { useEffect, useRef, useState } from 'react';
import { RefreshCw } from 'lucide-react';
import { getApi } from '../api/select';
import type { MailSettings } from '../api/types';
import { showError, showToast } from '../frame/toasts';
import type { Library } from '../state/hooks';
import { bumpVersion } from '../state/store';
import { countOf, formatDateTime } from '../views/format';

export const DEFAULT_MAIL_PORT = 993;

// The port a field's text stands for: no number, or 0, is the default.
export function portOf(text: string): number {
  const n = Number(text);
  return text.trim() === '' || !Number.isFinite(n) || n === 0 ? DEFAULT_MAIL_PORT : n;
}

// The nine keys of the record, nothing that only answers carry.
function record(s: MailSettings): MailSettings {
  return {
    enabled: s.enabled,
    host: s.host,
    port: s.port,
    user: s.user,
    password: s.password,
    folder: s.folder,
    notebookId: s.notebookId,
    lastCheckAt: s.lastCheckAt,
    lastError: s.lastError,
  };
}

export function MailPanel({ lib }: { lib: Library }) {
  const [settings, setSettings] = useState<MailSettings | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);

  const load = async () => {
    const answer = await getApi().mailSettings!();
    if (alive.current) setSettings({ ...answer, password: '' });
  };

  useEffect(() => {
    alive.current = true;
    load().catch(showError);
    return () => {
      alive.current = false;
    };
  }, []);

  if (!settings) return <p className="muted">Lade…</p>;

  const set = <K extends keyof MailSettings>(key: K, value: MailSettings[K]) =>
    setSettings((s) => (s ? { ...s, [key]: value } : s));

  const save = async (current: MailSettings) => {
    await getApi().saveMailSettings!(record(current));
    if (alive.current) setSettings((s) => (s ? { ...s, password: '' } : s));
  };

  const onSave = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    try {
      await save(settings);
      showToast('Gespeichert', 'success');
      await load();
    } catch (err) {
      showError(err);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const checkNow = async () => {
    setBusy(true);
    try {
      await save(settings);
      const n = await getApi().checkMailNow!();
      showToast(n > 0 ? `${countOf(n, 'neue Notiz', 'neue Notizen')} aus E-Mails` : 'Keine neuen E-Mails', 'success');
      if (n > 0) bumpVersion();
    } catch (err) {
      showError(err);
    } finally {
      if (alive.current) setBusy(false);
      await load().catch(showError);
    }
  };

  return (
    <form className="settings-panel mail-panel" onSubmit={(e) => void onSave(e)}>
      <p>
        Leite E-Mails an ein eigenes Postfach weiter. Pelvarix holt neue Mails alle 5 Minuten per IMAP ab und macht daraus
        Notizen, mit Anhängen. Nimm dafür am besten ein eigenes Postfach, denn abgeholte Mails werden als gelesen markiert.
      </p>
      <p className="hint">
        Im Betreff: <code>@Notizbuch</code> legt die Notiz dort ab, <code>#tag</code> vergibt Tags, <code>!</code>,{' '}
        <code>!morgen</code> oder <code>!24.12.2026</code> setzt eine Erinnerung. Beispiel:{' '}
        <code>Angebot Müller @Arbeit #kunde !morgen</code>
      </p>
      <label className="check">
        <input type="checkbox" checked={settings.enabled} onChange={(e) => set('enabled', e.target.checked)} /> Mails
        automatisch abrufen
      </label>
      <div className="field-row">
        <label className="field grow">
          <span>IMAP-Server</span>
          <input
            type="text"
            placeholder="imap.beispiel.de"
            required={settings.enabled}
            value={settings.host}
            onChange={(e) => set('host', e.target.value)}
          />
        </label>
        <label className="field port-field">
          <span>Port (SSL)</span>
          <input
            type="number"
            min={1}
            max={65535}
            value={settings.port}
            onChange={(e) => set('port', portOf(e.target.value))}
          />
        </label>
      </div>
      <label className="field">
        <span>Benutzername</span>
        <input
          type="text"
          autoComplete="off"
          required={settings.enabled}
          value={settings.user}
          onChange={(e) => set('user', e.target.value)}
        />
      </label>
      <label className="field">
        <span>
          Passwort{' '}
          <small className="muted mail-password-state">
            {settings.passwordStored ? '(gespeichert)' : '(keins gespeichert)'}
          </small>
        </span>
        <input
          type="password"
          autoComplete="new-password"
          placeholder={settings.passwordStored ? 'unverändert' : undefined}
          value={settings.password}
          onChange={(e) => set('password', e.target.value)}
        />
      </label>
      <label className="field">
        <span>Ordner</span>
        <input type="text" value={settings.folder} onChange={(e) => set('folder', e.target.value)} />
      </label>
      <label className="field">
        <span>Notizbuch (ohne @ im Betreff)</span>
        <select value={settings.notebookId ?? ''} onChange={(e) => set('notebookId', e.target.value || null)}>
          <option value="">Standard-Notizbuch</option>
          {lib.notebooks.map((nb) => (
            <option key={nb.id} value={nb.id}>
              {nb.name}
            </option>
          ))}
        </select>
      </label>
      <p className="muted">
        Zuletzt abgerufen: {settings.lastCheckAt ? formatDateTime(settings.lastCheckAt) : 'noch nie'}
      </p>
      {settings.lastError && <p className="form-error">Letzter Fehler: {settings.lastError}</p>}
      <div className="settings-actions">
        <button type="submit" className="btn btn-primary" disabled={busy}>
          Speichern
        </button>
        <button type="button" className="btn" disabled={busy || settings.host === ''} onClick={() => void checkNow()}>
          <RefreshCw size={14} className={busy ? 'spin' : undefined} /> Jetzt abrufen
        </button>
      </div>
    </form>
  );
}
