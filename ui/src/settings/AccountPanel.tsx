// The account tab: sign-in or registration, or the signed-in view with the
// manual sync, sign-out and the calendar link.
import { useEffect, useRef, useState } from 'react';
import { Calendar, Copy, RefreshCw } from 'lucide-react';
import { getApi } from '../api/select';
import { LOGIN_CANCELLED, type AccountStatus } from '../api/types';
import { showConfirm, showPrompt } from '../frame/dialogs';
import { FailureText } from '../frame/failureText';
import { readAccountStatus, signOut, useSessionStore } from '../frame/sync';
import { dismissToast, failureText, showToast, type ToastAction } from '../frame/toasts';
import { bumpVersion } from '../state/store';
import { formatDateTime, formatNumber } from '../views/format';

export const DEFAULT_SERVER = 'https://sync.pelvarix.app';

// Answers that arrive after the panel went update nothing.
function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

export function CalendarBox() {
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState('');
  const alive = useAlive();

  useEffect(() => {
    getApi()
      .calendarUrl()
      .then(
        (u) => {
          if (alive.current) setUrl(u);
        },
        (err) => {
          if (alive.current) setError(failureText(err));
        },
      );
  }, []);

  const copy = async () => {
    if (url === null) return;
    try {
      await navigator.clipboard.writeText(url);
      showToast('Link kopiert', 'success');
    } catch {
      await showPrompt('Kalender-Link', { value: url, ok: 'Schließen' });
    }
  };

  const reset = async () => {
    const yes = await showConfirm(
      'Neuen Link erzeugen?',
      'Der bisherige Link funktioniert danach nicht mehr. Du musst den Kalender neu abonnieren.',
      { ok: 'Neu erzeugen', danger: true },
    );
    if (!yes) return;
    try {
      const fresh = await getApi().calendarUrl(true);
      if (alive.current) setUrl(fresh);
      showToast('Neuer Link erzeugt', 'success');
    } catch (err) {
      showFailure('calendar', failureText(err));
    }
  };

  return (
    <div className="calendar-box">
      <h4>
        <Calendar size={16} /> Kalender
      </h4>
      <p className="hint">
        Erinnerungen und Aufgaben mit Fälligkeit erscheinen in deinem Kalender (Google Kalender, Outlook, Apple Kalender,
        Thunderbird). Abonniere dort diesen privaten Link „per URL“.
      </p>
      {error !== '' ? (
        <p className="form-error">
          <FailureText text={error} />
        </p>
      ) : (
        <div className="calendar-row">
          <input
            className="input mono calendar-url"
            readOnly
            aria-label="Kalender-Link"
            value={url ?? 'Lade…'}
            onFocus={(e) => e.currentTarget.select()}
          />
          <button type="button" className="btn" disabled={url === null} onClick={() => void copy()}>
            <Copy size={14} /> Kopieren
          </button>
          <button type="button" className="btn" disabled={url === null} onClick={() => void reset()}>
            Neu erzeugen
          </button>
        </div>
      )}
    </div>
  );
}

// The program's own text for a server that speaks http where https was
// tried; the server's words are always marked as its own and never read so.
const SPEAKS_HTTP = /^Der Server unter „[^“]*“ spricht http, nicht https\. Bitte die Adresse „http:\/\/[^“]*“ verwenden\.$/;

// The http:// address a failed sign-in offers, for that failure alone: the
// address typed, with http:// for https:// (or for no scheme), host, port
// and path as typed. Null for every other failure.
export function plainHttpOffer(failure: string, typed: string): string | null {
  if (!SPEAKS_HTTP.test(failure)) return null;
  const address = typed.trim();
  if (/^https:\/\//i.test(address)) return 'http://' + address.slice('https://'.length);
  if (address === '' || /^[a-z][a-z0-9+.-]*:/i.test(address)) return null;
  return 'http://' + address;
}

// The beginnings of the failures that the address corrects: it is refused,
// nothing answers there, or what answers is no sync server.
const ADDRESS_FAILURES = [
  'Der Server unter „',
  'Die Adresse ist ungültig',
  'Unverschlüsselte Verbindung abgelehnt',
  'Server nicht erreichbar',
  'Der Server ist nicht erreichbar',
  'Der Server wurde nicht gefunden',
  'Der Proxy wurde nicht gefunden',
  'Das Zertifikat des Servers',
  'Die sichere Verbindung zum Server',
  'Die Verbindung zum Server',
  'Zeitüberschreitung',
  'Der Server antwortet unverständlich',
  'Die Antwort des Servers ist nicht lesbar',
  'Der Server kennt diese Anfrage nicht',
  'Unerwartete Antwort des Servers',
];

export function isAddressFailure(failure: string): boolean {
  return ADDRESS_FAILURES.some((start) => failure.startsWith(start));
}

// One toast for each kind of failure: a new one takes the place of the last.
const failureToasts = new Map<string, number>();
function showFailure(kind: string, text: string, action?: ToastAction): void {
  const shown = failureToasts.get(kind);
  if (shown !== undefined) dismissToast(shown);
  failureToasts.set(kind, showToast(text, 'error', action));
}
function dismissFailure(kind: string): void {
  const shown = failureToasts.get(kind);
  if (shown !== undefined) dismissToast(shown);
  failureToasts.delete(kind);
}

// The server a sign-in goes to, as its status line names it: the address
// as typed (else the one in use) without its scheme and final slash.
export function shownServer(typed: string, inUse: string): string {
  const address = typed.trim() || inUse;
  return address.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/\/+$/, '');
}

// What a running sign-in is doing: before the request has gone out, and
// while the server's answer is awaited.
export const signInPhaseText = (phase: 'connecting' | 'waiting', server: string) =>
  phase === 'connecting' ? `Verbindung zu ${server} wird hergestellt …` : `Warte auf Antwort von ${server} …`;

// What "Jetzt synchronisieren" says after its round.
export const SYNC_DONE_TEXT = 'Synchronisierung abgeschlossen.';

// `onSync` runs a round and answers null, or the text of its failure.
export function AccountPanel({ onSync }: { onSync: () => Promise<string | null> }) {
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [server, setServer] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [mode, setMode] = useState<'login' | 'register'>('login');
  const [busy, setBusy] = useState(false);
  // The running sign-in: its server, how far it is, and its cancel.
  const [attempt, setAttempt] = useState<{ server: string; phase: 'connecting' | 'waiting' } | null>(null);
  const running = useRef<AbortController | null>(null);
  // The outcome of the last round the button ran.
  const [outcome, setOutcome] = useState<{ failure: string | null } | null>(null);
  const ended = useSessionStore((st) => st.ended);
  const passwordField = useRef<HTMLInputElement>(null);
  const serverField = useRef<HTMLInputElement>(null);
  const serverBox = useRef<HTMLDetailsElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const alive = useAlive();

  // A sign-in still running when the panel goes is cancelled: nothing would
  // show it any more, nor let it be stopped.
  useEffect(() => () => running.current?.abort(), []);
  // The submit button is disabled while a sign-in runs: the focus moves on
  // to its cancel instead of dropping to the page.
  useEffect(() => {
    if (attempt !== null) cancelButton.current?.focus();
  }, [attempt !== null]);

  // Throws when the status cannot be read.
  const loadStatus = async () => {
    const answer = await readAccountStatus();
    if (!alive.current) return;
    setStatus(answer);
    setServer((typed) => (typed === '' ? answer.server : typed));
  };

  useEffect(() => {
    loadStatus().catch(() => undefined);
  }, []);
  // Signed out by the server while the panel is open: it shows the sign-in.
  useEffect(() => {
    if (ended !== null && status?.loggedIn) loadStatus().catch(() => undefined);
  }, [ended]);

  if (!status) return <p className="muted">Lade…</p>;

  if (status.loggedIn) {
    const syncNow = async () => {
      setBusy(true);
      setOutcome(null);
      try {
        const failure = await onSync();
        if (alive.current) setOutcome({ failure });
        await loadStatus();
      } catch (err) {
        showFailure('sync', failureText(err));
      } finally {
        if (alive.current) setBusy(false);
      }
    };
    const logout = async () => {
      const yes = await showConfirm(
        'Abmelden?',
        'Deine Notizen bleiben auf diesem Gerät. Sie werden nur nicht mehr synchronisiert.',
        { ok: 'Abmelden' },
      );
      if (!yes) return;
      try {
        await signOut();
        await loadStatus();
      } catch (err) {
        showFailure('sign-out', failureText(err));
        return;
      }
      await onSync();
      bumpVersion();
    };
    return (
      <div className="settings-panel account-panel">
        <h3>Angemeldet</h3>
        <div className="account-who">
          <strong>{status.email}</strong>
          <div className="muted">{status.server}</div>
        </div>
        <p>
          Letzte Synchronisierung: {status.lastSyncAt ? formatDateTime(status.lastSyncAt) : 'noch nie'}
          <br />
          Ausstehende Änderungen: {formatNumber(status.pending)}
        </p>
        <CalendarBox />
        <div className="settings-actions">
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void syncNow()}>
            <RefreshCw size={14} className={busy ? 'spin' : undefined} /> Jetzt synchronisieren
          </button>
          <button type="button" className="btn" onClick={() => void logout()}>
            Abmelden
          </button>
        </div>
        {outcome &&
          (outcome.failure === null ? (
            <p className="sync-outcome" role="status">
              {SYNC_DONE_TEXT}
            </p>
          ) : (
            <p className="form-error sync-outcome" role="alert">
              <FailureText text={outcome.failure} />
            </p>
          ))}
      </div>
    );
  }

  const register = mode === 'register';
  const signIn = async (address: string) => {
    const controller = new AbortController();
    running.current = controller;
    setBusy(true);
    setAttempt({ server: shownServer(address, status.server), phase: 'connecting' });
    const mine = () => alive.current && running.current === controller;
    try {
      await getApi().login(address, email, password, register, {
        signal: controller.signal,
        onSent: () => {
          if (mine()) setAttempt((a) => (a ? { ...a, phase: 'waiting' } : a));
        },
      });
      dismissFailure('sign-in');
      if (alive.current) {
        setPassword('');
        // The account exists now: a later sign-in is one into it.
        setMode('login');
      }
      // The program answers once the account is stored; the round goes on
      // with the sync state and its errors in the sidebar.
      void onSync();
      showToast(register ? 'Konto erstellt, Sync läuft' : 'Angemeldet, Sync läuft', 'success');
      await loadStatus().catch(() => undefined);
      bumpVersion();
    } catch (err) {
      const text = failureText(err);
      if (controller.signal.aborted && text === LOGIN_CANCELLED) {
        // Cancelled by the user, nothing stored: back to the address, the
        // likeliest thing to change after a server that does not answer.
        if (mine()) {
          if (serverBox.current) serverBox.current.open = true;
          serverField.current?.focus();
        }
        return;
      }
      const plain = plainHttpOffer(text, address);
      // A server that speaks plain http where https was tried: the typed
      // address with http:// is offered, and taken by one click.
      showFailure(
        'sign-in',
        text,
        plain === null
          ? undefined
          : {
              label: `„${plain}“ verwenden`,
              run: () => {
                setServer(plain);
                void signIn(plain);
              },
            },
      );
      // Back to the field to correct, its text kept.
      if (alive.current) {
        if (isAddressFailure(text)) {
          if (serverBox.current) serverBox.current.open = true;
          serverField.current?.focus();
        } else {
          passwordField.current?.focus();
        }
      }
    } finally {
      if (running.current === controller) running.current = null;
      if (alive.current) {
        setBusy(false);
        setAttempt(null);
      }
    }
  };
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    void signIn(server);
  };

  return (
    <form className="settings-panel account-panel" onSubmit={submit}>
      {ended !== null && (
        <p className="form-error" role="alert">
          <FailureText text={ended} />
        </p>
      )}
      <p>
        Mit einem Konto synchronisierst du deine Notizen zwischen der Desktop-App und der Companion-App und kannst
        Notizen per Link teilen. Ohne Konto bleibt alles lokal.
      </p>
      <div className="seg">
        <button type="button" className={mode === 'login' ? 'active' : undefined} onClick={() => setMode('login')}>
          Anmelden
        </button>
        <button type="button" className={register ? 'active' : undefined} onClick={() => setMode('register')}>
          Konto erstellen
        </button>
      </div>
      <label className="field">
        <span>E-Mail</span>
        <input type="email" required autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
      </label>
      <label className="field">
        <span>
          Passwort {register && <small className="muted">(mind. 8 Zeichen)</small>}
        </span>
        <input
          type="password"
          required
          minLength={register ? 8 : 1}
          ref={passwordField}
          autoComplete={register ? 'new-password' : 'current-password'}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      <details className="settings-server" ref={serverBox}>
        <summary>Server</summary>
        <label className="field">
          <span>Sync-Server</span>
          <input
            ref={serverField}
            type="text"
            placeholder={DEFAULT_SERVER}
            value={server}
            onChange={(e) => setServer(e.target.value)}
          />
        </label>
      </details>
      <div className="settings-actions">
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {busy ? 'Bitte warten…' : register ? 'Konto erstellen' : 'Anmelden'}
        </button>
        {busy && (
          <button type="button" className="btn" ref={cancelButton} onClick={() => running.current?.abort()}>
            Abbrechen
          </button>
        )}
      </div>
      {attempt && (
        <p className="signin-status muted" role="status">
          {signInPhaseText(attempt.phase, attempt.server)}
        </p>
      )}
    </form>
  );
}
