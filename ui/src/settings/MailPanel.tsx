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

export const PORT_RANGE_TEXT = 'Der Port muss eine Zahl von 1 bis 65535 sein.';

// The port a field's text stands for: no number, or 0, is the default.
export function portOf(text: string): number {
  const n = Number(text);
  return text.trim() === '' || !Number.isFinite(n) || n === 0 ? DEFAULT_MAIL_PORT : n;
}

// The port field's text as the field shows it: emptied or 0 it reads the
// default at once, anything else stays as typed.
export function portFieldText(text: string): string {
  const t = text.trim();
  return t === '' || /^0+$/.test(t) ? String(DEFAULT_MAIL_PORT) : text;
}

// The port a field's text names, or null when it names none in 1..65535.
export function validPort(text: string): number | null {
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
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
  // The port as typed; it becomes a number once it names one.
  const [portText, setPortText] = useState('');
  const [portError, setPortError] = useState(false);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  const portField = useRef<HTMLInputElement>(null);

  const load = async () => {
    const answer = await getApi().mailSettings!();
    if (alive.current) {
      setSettings({ ...answer, password: '' });
      setPortText(String(answer.port));
      setPortError(false);
    }
  };

  // After a check only what the program keeps of it is read again; the
  // fields keep what is typed.
  const loadCheckState = async () => {
    const answer = await getApi().mailSettings!();
    if (alive.current) {
      setSettings((s) =>
        s
          ? { ...s, lastCheckAt: answer.lastCheckAt, lastError: answer.lastError, passwordStored: answer.passwordStored }
          : s,
      );
    }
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

  // The form's own check: a port out of range is named, nothing is sent.
  const checkedPort = (): number | null => {
    const port = validPort(portText);
    if (port === null) {
      setPortError(true);
      portField.current?.focus();
    }
    return port;
  };

  // A refused save leaves every field as typed.
  const save = async (current: MailSettings, port: number) => {
    await getApi().saveMailSettings!(record({ ...current, port }));
    if (alive.current) setSettings((s) => (s ? { ...s, port, password: '' } : s));
  };

  const onSave = async (e: React.FormEvent) => {
    e.preventDefault();
    const port = checkedPort();
    if (port === null) return;
    setBusy(true);
    try {
      await save(settings, port);
      showToast('Gespeichert', 'success');
      await load();
    } catch (err) {
      showError(err);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const checkNow = async () => {
    const port = checkedPort();
    if (port === null) return;
    setBusy(true);
    let saved = false;
    try {
      await save(settings, port);
      saved = true;
      const n = await getApi().checkMailNow!();
      showToast(n > 0 ? `${countOf(n, 'neue Notiz', 'neue Notizen')} aus E-Mails` : 'Keine neuen E-Mails', 'success');
      if (n > 0) bumpVersion();
    } catch (err) {
      showError(err);
    } finally {
      if (alive.current) setBusy(false);
      if (saved) await loadCheckState().catch(showError);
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
            ref={portField}
            type="text"
            inputMode="numeric"
            aria-invalid={portError}
            aria-describedby={portError ? 'mail-port-error' : undefined}
            value={portText}
            onChange={(e) => {
              setPortText(portFieldText(e.target.value));
              setPortError(false);
            }}
          />
        </label>
      </div>
      {portError && (
        <p className="form-error" id="mail-port-error" role="alert">
          {PORT_RANGE_TEXT}
        </p>
      )}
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
