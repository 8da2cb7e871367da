// The dialogs on the open note: reminder, version history, sharing, note
// information and the due date of a task item. A dialog never closes itself
// but through onClose; a save that fails leaves it open with the error shown.
import { useEffect, useRef, useState } from 'react';
import { Copy, Mail, RotateCcw } from 'lucide-react';
import { getApi } from '../api/select';
import type { Attachment, Note, NotePatch, NoteVersion } from '../api/types';
import { linkAction } from '../editor/links';
import { Modal } from '../frame/Modal';
import { showError, showToast } from '../frame/toasts';
import { toDisplayHtml } from '../note/noteHtml';
import { sanitizeNoteHtml } from '../note/sanitize';
import { shownTitle } from '../note/texts';
import { useUrlLease, type Library } from '../state/hooks';
import { useAppStore } from '../state/store';
import { formatDateTime, formatNumber, formatSize, toDateTimeInput } from '../views/format';
import { DialogError, trySave, useMounted } from './common';
import { dayAt, fromDateTimeInput, REMINDER_QUICK_TIMES } from './time';

export { TaskDueDialog } from './TaskDueDialog';
import '../styles/dialogs.css';

function askNotificationPermission(): void {
  try {
    if (typeof Notification === 'undefined' || Notification.permission !== 'default') return;
    const asked = Notification.requestPermission();
    if (asked && typeof asked.catch === 'function') asked.catch(() => undefined);
  } catch {
    // No notifications here.
  }
}

export interface ReminderDialogProps {
  note: Pick<Note, 'reminderAt' | 'reminderDone'>;
  onSave: (patch: NotePatch) => unknown;
  onClose: () => void;
}

export function ReminderDialog({ note, onSave, onClose }: ReminderDialogProps) {
  const [value, setValue] = useState(() => toDateTimeInput(note.reminderAt ?? dayAt(1, 9, 0)));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const mounted = useMounted();

  const save = async (patch: NotePatch, setsTime: boolean) => {
    setBusy(true);
    const ok = await trySave(() => onSave(patch), (t) => mounted.current && setError(t));
    if (!mounted.current) return;
    setBusy(false);
    if (!ok) return;
    if (setsTime) askNotificationPermission();
    onClose();
  };
  const setTime = (at: number) => void save({ reminderAt: at }, true);
  const typed = fromDateTimeInput(value);
  const submit = () => {
    if (busy || value === '') return;
    if (typed !== null) setTime(typed);
    else setError('Bitte Datum und Uhrzeit angeben');
  };

  return (
    <Modal
      title="Erinnerung"
      onClose={onClose}
      footer={
        <>
          {note.reminderAt !== null && (
            <>
              <button type="button" className="btn btn-danger" disabled={busy} onClick={() => void save({ reminderAt: null }, false)}>
                Entfernen
              </button>
              <button
                type="button"
                className="btn"
                disabled={busy}
                onClick={() => void save({ reminderDone: !note.reminderDone }, false)}
              >
                {note.reminderDone ? 'Wieder öffnen' : 'Als erledigt markieren'}
              </button>
            </>
          )}
          <span className="grow" />
          <button
            type="button"
            className="btn btn-primary"
            disabled={value === '' || busy}
            onClick={submit}
          >
            Speichern
          </button>
        </>
      }
    >
      <div className="quick-grid">
        {REMINDER_QUICK_TIMES.map((q) => (
          <button key={q.label} type="button" className="btn quick-btn" disabled={busy} onClick={() => setTime(q.at(new Date()))}>
            {q.label}
          </button>
        ))}
      </div>
      <label className="field">
        <span>Datum und Uhrzeit</span>
        <input
          type="datetime-local"
          className="input"
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              submit();
            }
          }}
        />
      </label>
      <p className="hint">
        Du bekommst eine Benachrichtigung, solange Pelvarix läuft. Alle Erinnerungen findest du links unter „Erinnerungen“.
      </p>
      <DialogError text={error} />
    </Modal>
  );
}

// A click on a link of the version preview: the page never follows it; a
// web or mail link opens in the browser with Ctrl (or Cmd), as in the editor.
function followPreviewLink(event: React.MouseEvent<HTMLElement>): void {
  const link = event.target instanceof Element ? event.target.closest('a') : null;
  if (!link || !event.currentTarget.contains(link)) return;
  event.preventDefault();
  if (event.type !== 'click') return;
  const action = linkAction({
    href: link.getAttribute('href'),
    attachmentId: link.getAttribute('data-attachment-id'),
    ctrlKey: event.ctrlKey,
    metaKey: event.metaKey,
  });
  if (action.kind === 'external') getApi().openExternal(action.url).catch(showError);
}

export interface VersionHistoryDialogProps {
  note: Pick<Note, 'id'>;
  onRestored: (note: Note) => void;
  onClose: () => void;
}

export function VersionHistoryDialog({ note, onRestored, onClose }: VersionHistoryDialogProps) {
  const [versions, setVersions] = useState<NoteVersion[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [preview, setPreview] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const mounted = useMounted();
  const previewUrls = useUrlLease();

  const load = async (keepSelection: boolean) => {
    try {
      const list = await getApi().listVersions(note.id);
      if (!mounted.current) return;
      setVersions(list);
      setSelected((current) => (keepSelection && current !== null ? current : (list[0]?.id ?? null)));
    } catch (err) {
      if (mounted.current) showError(err);
    }
  };

  useEffect(() => {
    void load(false);
  }, [note.id]);

  const chosen = versions?.find((v) => v.id === selected) ?? null;
  useEffect(() => {
    let stale = false;
    if (!chosen) {
      setPreview('');
      return;
    }
    void toDisplayHtml(sanitizeNoteHtml(chosen.content ?? ''), previewUrls()).then(
      (html) => {
        if (!stale) setPreview(html);
      },
      () => undefined,
    );
    return () => {
      stale = true;
    };
  }, [chosen?.id, chosen?.content]);

  const snapshot = async () => {
    setBusy(true);
    await trySave(async () => {
      const made = await getApi().snapshotNote(note.id);
      showToast(made ? 'Aktueller Stand gesichert' : 'Keine Änderung seit der letzten Version');
      if (mounted.current) await load(true);
    }, (t) => mounted.current && setError(t));
    if (mounted.current) setBusy(false);
  };

  const restore = async () => {
    if (!chosen) return;
    setBusy(true);
    let restored: Note | null = null;
    const ok = await trySave(async () => {
      restored = await getApi().restoreVersion(chosen.id);
    }, (t) => mounted.current && setError(t));
    if (!mounted.current) return;
    setBusy(false);
    if (!ok || !restored) return;
    onRestored(restored);
    showToast('Version wiederhergestellt', 'success');
    onClose();
  };

  let body: React.ReactNode;
  if (versions === null) {
    body = <p className="hint">Lade…</p>;
  } else if (versions.length === 0) {
    body = (
      <p className="hint">
        Noch keine älteren Versionen. Pelvarix sichert beim Bearbeiten automatisch höchstens alle fünf Minuten einen Stand.
      </p>
    );
  } else {
    body = (
      <div className="versions">
        <div className="version-list" role="listbox" aria-label="Versionen">
          {versions.map((v) => (
            <button
              key={v.id}
              type="button"
              role="option"
              aria-selected={v.id === selected}
              className={v.id === selected ? 'version-item active' : 'version-item'}
              onClick={() => setSelected(v.id)}
            >
              <span className="version-time">{formatDateTime(v.savedAt)}</span>
              <span className="version-title muted">{shownTitle(v.title)}</span>
            </button>
          ))}
        </div>
        <div
          className="version-preview prose note-content"
          onClick={followPreviewLink}
          onAuxClick={followPreviewLink}
          dangerouslySetInnerHTML={{ __html: preview }}
        />
      </div>
    );
  }

  return (
    <Modal
      title="Versionsverlauf"
      wide
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={() => void snapshot()}>
            Aktuellen Stand sichern
          </button>
          <span className="grow" />
          <button type="button" className="btn btn-primary" disabled={!chosen || busy} onClick={() => void restore()}>
            <RotateCcw size={15} />
            Diese Version wiederherstellen
          </button>
        </>
      }
    >
      {body}
      <DialogError text={error} />
    </Modal>
  );
}

// The public address of a shared note: the server without one trailing "/".
export function shareLink(server: string, token: string): string {
  return server.replace(/\/$/, '') + '/s/' + token;
}

async function copyText(text: string): Promise<void> {
  try {
    if (!navigator.clipboard?.writeText) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    showToast('In die Zwischenablage kopiert', 'success');
  } catch {
    showToast('Kopieren nicht möglich', 'error');
  }
}

export interface ShareDialogProps {
  note: Pick<Note, 'id' | 'title' | 'text' | 'shareToken'>;
  onChanged: (note: Note | null) => void;
  onClose: () => void;
}

export function ShareDialog({ note, onChanged, onClose }: ShareDialogProps) {
  const [link, setLink] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [error, setError] = useState('');
  const mounted = useMounted();
  const version = useAppStore((s) => s.version);
  // Raised by every question and every share or unshare: only the answer to
  // the latest one is shown.
  const asked = useRef(0);

  // The share as it is now, asked on opening and after every change event:
  // a share ended elsewhere (another device or tab) shows no link.
  useEffect(() => {
    const turn = ++asked.current;
    const api = getApi();
    Promise.all([api.accountStatus(), api.getNote(note.id)]).then(
      ([status, current]) => {
        if (turn !== asked.current || !mounted.current) return;
        setSignedIn(status.loggedIn);
        const token = current?.shareToken ?? null;
        setLink(token ? shareLink(status.server, token) : null);
      },
      () => undefined,
    );
  }, [note.id, note.shareToken, version]);

  const share = async () => {
    asked.current += 1;
    setBusy(true);
    await trySave(async () => {
      const url = await getApi().shareNote(note.id);
      if (mounted.current) setLink(url);
      const fresh = await getApi().getNote(note.id);
      if (mounted.current) onChanged(fresh);
    }, (t) => mounted.current && setError(t));
    if (mounted.current) setBusy(false);
  };

  const unshare = async () => {
    asked.current += 1;
    setBusy(true);
    await trySave(async () => {
      await getApi().unshareNote(note.id);
      if (mounted.current) setLink(null);
      const fresh = await getApi().getNote(note.id);
      if (mounted.current) onChanged(fresh);
      showToast('Freigabe beendet', 'success');
    }, (t) => mounted.current && setError(t));
    if (mounted.current) setBusy(false);
  };

  const mail = () => {
    const subject = encodeURIComponent(note.title || 'Notiz');
    getApi()
      .openExternal('mailto:?subject=' + subject + '&body=' + encodeURIComponent(link ?? ''))
      .catch(showError);
  };

  return (
    <Modal title="Notiz teilen" onClose={onClose}>
      {signedIn === false && (
        <p>
          Zum Teilen per Link brauchst du ein Konto. Melde dich unter <strong>Einstellungen → Konto</strong> an.
        </p>
      )}
      {signedIn === true && link === null && (
        <>
          <p>
            Erstelle einen öffentlichen Link. Jeder mit dem Link kann die Notiz lesen, aber nicht bearbeiten. Du kannst die
            Freigabe jederzeit beenden.
          </p>
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void share()}>
            {busy ? 'Erstelle Link…' : 'Öffentlichen Link erstellen'}
          </button>
        </>
      )}
      {signedIn === true && link !== null && (
        <>
          <label className="field">
            <span>Öffentlicher Link</span>
            <span className="form-row">
              <input className="input grow share-link" readOnly value={link} onFocus={(e) => e.currentTarget.select()} />
              <button type="button" className="btn" onClick={() => void copyText(link)}>
                <Copy size={15} />
                Kopieren
              </button>
            </span>
          </label>
          <div className="form-row">
            <button type="button" className="btn" onClick={mail}>
              <Mail size={15} />
              Per E-Mail senden
            </button>
            <span className="grow" />
            <button type="button" className="btn btn-danger" disabled={busy} onClick={() => void unshare()}>
              Freigabe beenden
            </button>
          </div>
        </>
      )}
      <DialogError text={error} />
      <hr className="dialog-sep" />
      <p className="hint">
        {signedIn === false ? 'Ohne Konto' : 'Ohne Link'}: Inhalt als Text kopieren und selbst weitergeben.
      </p>
      <button type="button" className="btn" onClick={() => void copyText(`${note.title}\n\n${note.text}`)}>
        <Copy size={15} />
        Inhalt kopieren
      </button>
    </Modal>
  );
}

export function wordCount(text: string): number {
  return text.split(/\s+/).filter((w) => w !== '').length;
}

export function attachmentsText(attachments: readonly Pick<Attachment, 'size'>[]): string {
  if (attachments.length === 0) return 'keine';
  const sum = attachments.reduce((n, a) => n + a.size, 0);
  return `${formatNumber(attachments.length)} (${formatSize(sum)})`;
}

export interface NoteInfoDialogProps {
  note: Note;
  lib: Pick<Library, 'notebooks'>;
  attachments: readonly Attachment[];
  onClose: () => void;
}

export function NoteInfoDialog({ note, lib, attachments, onClose }: NoteInfoDialogProps) {
  const text = note.text ?? '';
  const rows: [string, string][] = [
    ['Notizbuch', lib.notebooks.find((nb) => nb.id === note.notebookId)?.name ?? '–'],
    ['Erstellt', formatDateTime(note.createdAt)],
    ['Geändert', formatDateTime(note.updatedAt)],
    ['Wörter', formatNumber(wordCount(text))],
    ['Zeichen', formatNumber(text.length)],
    ['Anhänge', attachmentsText(attachments)],
    [
      'Erinnerung',
      note.reminderAt !== null ? formatDateTime(note.reminderAt) + (note.reminderDone ? ' (erledigt)' : '') : 'keine',
    ],
    ['Quelle', note.sourceUrl || '–'],
    ['Geteilt', note.shareToken ? 'ja, per Link' : 'nein'],
  ];
  return (
    <Modal title="Notizinfo" onClose={onClose}>
      <dl className="info-list">
        {rows.map(([label, value]) => (
          <div key={label} className="info-row">
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    </Modal>
  );
}
