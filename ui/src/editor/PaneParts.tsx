// The parts of the editor pane around the text: header, trash banner,
// attachment lists, backlinks, footer and the empty state.
import {
  ArrowLeft,
  Bell,
  Copy,
  Download,
  Ellipsis,
  FileDown,
  History,
  Info,
  LayoutTemplate,
  Maximize2,
  Minimize2,
  Pin,
  Printer,
  Share2,
  Trash2,
  X,
} from 'lucide-react';
import { useLayoutEffect, type KeyboardEvent, type Ref, type RefObject } from 'react';
import { MAX_TITLE_CHARS } from '../api/noteNames';
import type { Attachment, Backlink, Note } from '../api/types';
import { openMenuAt, type MenuItem } from '../frame/menu';
import { shownTitle } from '../note/texts';
import type { Library } from '../state/hooks';
import type { PresenceEntry } from '../state/store';
import { countOf, formatDateTime, formatNumber, formatSize, relativeTime } from '../views/format';

export const EMPTY_TEXT = 'Wähle eine Notiz aus oder lege eine neue an.';
export const EMPTY_TRASH_TEXT = 'Wähle eine Notiz im Papierkorb.';

export function EmptyState({ trashView }: { trashView: boolean }) {
  return (
    <div className="empty editor-empty">
      <img src="/favicon-64.png" width={64} height={64} alt="" />
      <p>{trashView ? EMPTY_TRASH_TEXT : EMPTY_TEXT}</p>
    </div>
  );
}

export interface TitleFieldProps {
  value: string;
  readOnly: boolean;
  inputRef: RefObject<HTMLTextAreaElement | null>;
  onChange(value: string): void;
  onKeyDown(event: KeyboardEvent<HTMLTextAreaElement>): void;
}

// The note's title: one paragraph that wraps and grows with its text.
// Line breaks (pasted ones) become blanks.
export function TitleField({ value, readOnly, inputRef, onChange, onKeyDown }: TitleFieldProps) {
  useLayoutEffect(() => {
    const el = inputRef.current;
    if (!el) return;
    const fit = () => {
      el.style.height = 'auto';
      el.style.height = `${el.scrollHeight}px`;
    };
    fit();
    if (typeof ResizeObserver === 'undefined') return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      fit();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [value, inputRef]);
  return (
    <textarea
      ref={inputRef as Ref<HTMLTextAreaElement>}
      id="note-title"
      className="note-title"
      placeholder="Titel"
      aria-label="Titel"
      rows={1}
      maxLength={MAX_TITLE_CHARS}
      value={value}
      readOnly={readOnly}
      onChange={(e) => onChange(e.target.value.replace(/[\r\n]+/g, ' '))}
      onKeyDown={onKeyDown}
    />
  );
}

export function reminderText(note: Pick<Note, 'reminderAt' | 'reminderDone'>): string {
  if (note.reminderAt === null) return '';
  const at = new Date(note.reminderAt).toLocaleString('de-DE', {
    weekday: 'short',
    day: '2-digit',
    month: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  });
  return (note.reminderDone ? '✓ ' : '') + at;
}

export function presenceLabel(entries: readonly PresenceEntry[]): string {
  if (entries.length === 1) return entries[0].email.split('@')[0];
  return countOf(entries.length, 'Person', 'Personen');
}

export interface HeaderActions {
  back(): void;
  moveTo(notebookId: string): void;
  reminder(): void;
  togglePin(): void;
  share(): void;
  toggleFocus(): void;
  menu(): MenuItem[];
}

export interface PaneHeaderProps {
  note: Note;
  lib: Library;
  presence: readonly PresenceEntry[];
  focusMode: boolean;
  actions: HeaderActions;
}

function NotebookPicker({ note, lib, onMove }: { note: Note; lib: Library; onMove: (id: string) => void }) {
  const stackIds = new Set(lib.stacks.map((s) => s.id));
  const loose = lib.notebooks.filter((nb) => nb.stackId === null || !stackIds.has(nb.stackId));
  const known = lib.notebooks.some((nb) => nb.id === note.notebookId);
  return (
    <select
      className="input small notebook-picker"
      title="Notizbuch"
      aria-label="Notizbuch"
      value={note.notebookId}
      disabled={note.trashedAt !== null}
      onChange={(e) => onMove(e.target.value)}
    >
      {!known && <option value={note.notebookId}>–</option>}
      {lib.stacks.map((stack) => (
        <optgroup key={stack.id} label={stack.name}>
          {lib.notebooks
            .filter((nb) => nb.stackId === stack.id)
            .map((nb) => (
              <option key={nb.id} value={nb.id}>
                {nb.name}
              </option>
            ))}
        </optgroup>
      ))}
      {loose.map((nb) => (
        <option key={nb.id} value={nb.id}>
          {nb.name}
        </option>
      ))}
    </select>
  );
}

export function PaneHeader({ note, lib, presence, focusMode, actions }: PaneHeaderProps) {
  const trashed = note.trashedAt !== null;
  const reminderOn = note.reminderAt !== null && !note.reminderDone;
  return (
    <header className="editor-header">
      <button type="button" className="icon-btn narrow-only" title="Zurück zur Liste" aria-label="Zurück zur Liste" onClick={actions.back}>
        <ArrowLeft size={18} />
      </button>
      <NotebookPicker note={note} lib={lib} onMove={actions.moveTo} />
      {presence.length > 0 && (
        <span className="presence-chip" title={presence.map((p) => p.email).join(', ') + ' bearbeitet gerade'}>
          {presenceLabel(presence)}
        </span>
      )}
      <span className="editor-changed" title={formatDateTime(note.updatedAt)}>
        Geändert {relativeTime(note.updatedAt)}
      </span>
      <span className="editor-header-space" />
      {!trashed && (
        <>
          <button
            type="button"
            className={reminderOn ? 'btn small reminder-btn on' : 'btn small reminder-btn'}
            title="Erinnerung"
            aria-label="Erinnerung"
            onClick={actions.reminder}
          >
            <Bell size={15} />
            {note.reminderAt !== null && <span>{reminderText(note)}</span>}
          </button>
          <button
            type="button"
            className={note.pinned ? 'icon-btn on' : 'icon-btn'}
            title={note.pinned ? 'Lösen' : 'Anheften'}
            aria-label={note.pinned ? 'Lösen' : 'Anheften'}
            aria-pressed={note.pinned}
            onClick={actions.togglePin}
          >
            <Pin size={17} fill={note.pinned ? 'currentColor' : 'none'} />
          </button>
          <button
            type="button"
            className={note.shareToken ? 'icon-btn on' : 'icon-btn'}
            title="Teilen"
            aria-label="Teilen"
            onClick={actions.share}
          >
            <Share2 size={17} />
          </button>
          <button
            type="button"
            className="icon-btn"
            title={focusMode ? 'Fokusmodus beenden' : 'Fokusmodus'}
            aria-label={focusMode ? 'Fokusmodus beenden' : 'Fokusmodus'}
            onClick={actions.toggleFocus}
          >
            {focusMode ? <Minimize2 size={17} /> : <Maximize2 size={17} />}
          </button>
          <button
            type="button"
            className="icon-btn"
            title="Weitere Aktionen"
            aria-label="Weitere Aktionen"
            onClick={(e) => openMenuAt(e.currentTarget, actions.menu())}
          >
            <Ellipsis size={17} />
          </button>
        </>
      )}
    </header>
  );
}

export interface MenuActions {
  duplicate(): void;
  history(): void;
  saveTemplate(): void;
  exportAs(format: 'enex' | 'markdown' | 'html'): void;
  print(): void;
  info(): void;
  trash(): void;
}

export function actionMenu(a: MenuActions): MenuItem[] {
  return [
    { label: 'Duplizieren', icon: <Copy size={15} />, onClick: a.duplicate },
    { label: 'Versionsverlauf', icon: <History size={15} />, onClick: a.history },
    { label: 'Als Vorlage speichern', icon: <LayoutTemplate size={15} />, onClick: a.saveTemplate },
    { separator: true },
    { label: 'Exportieren als ENEX', icon: <FileDown size={15} />, onClick: () => a.exportAs('enex') },
    { label: 'Exportieren als Markdown', icon: <FileDown size={15} />, onClick: () => a.exportAs('markdown') },
    { label: 'Exportieren als HTML', icon: <FileDown size={15} />, onClick: () => a.exportAs('html') },
    { label: 'Drucken / als PDF', icon: <Printer size={15} />, onClick: a.print },
    { separator: true },
    { label: 'Notizinfo', icon: <Info size={15} />, onClick: a.info },
    { separator: true },
    { label: 'In den Papierkorb', icon: <Trash2 size={15} />, danger: true, onClick: a.trash },
  ];
}

export function TrashBanner({ onRestore, onDelete }: { onRestore: () => void; onDelete: () => void }) {
  return (
    <div className="trash-banner" role="status">
      <span>Diese Notiz liegt im Papierkorb.</span>
      <button type="button" className="btn small" onClick={onRestore}>
        Wiederherstellen
      </button>
      <button type="button" className="btn small btn-danger" onClick={onDelete}>
        Endgültig löschen
      </button>
    </div>
  );
}

// Attachments whose id does not occur in the content, and the PDFs that do.
export function splitAttachments(attachments: readonly Attachment[], content: string) {
  const loose: Attachment[] = [];
  const pdfs: Attachment[] = [];
  for (const att of attachments) {
    const used = content.includes(att.id);
    if (!used) loose.push(att);
    else if (att.mime === 'application/pdf') pdfs.push(att);
  }
  return { loose, pdfs };
}

export interface AttachmentActions {
  open(att: Attachment): void;
  view(att: Attachment): void;
  save(att: Attachment): void;
  remove(att: Attachment): void;
}

export function AttachmentLists({
  attachments,
  content,
  readOnly,
  actions,
}: {
  attachments: readonly Attachment[];
  content: string;
  readOnly: boolean;
  actions: AttachmentActions;
}) {
  const { loose, pdfs } = splitAttachments(attachments, content);
  return (
    <>
      {loose.length > 0 && (
        <section className="editor-section attachments">
          <h2>Anhänge</h2>
          <ul className="att-list">
            {loose.map((att) => (
              <li key={att.id} className="att-row">
                <button type="button" className="link-btn att-name" onClick={() => actions.open(att)}>
                  {att.name}
                </button>
                {att.mime === 'application/pdf' && (
                  <button type="button" className="btn small" onClick={() => actions.view(att)}>
                    Ansehen & markieren
                  </button>
                )}
                <span className="muted att-size">{formatSize(att.size)}</span>
                <button
                  type="button"
                  className="icon-btn small"
                  title="Speichern unter…"
                  aria-label="Speichern unter…"
                  onClick={() => actions.save(att)}
                >
                  <Download size={14} />
                </button>
                {!readOnly && (
                  <button
                    type="button"
                    className="icon-btn small"
                    title="Anhang entfernen"
                    aria-label="Anhang entfernen"
                    onClick={() => actions.remove(att)}
                  >
                    <X size={14} />
                  </button>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}
      {pdfs.length > 0 && (
        <section className="editor-section pdfs">
          <h2>PDFs in dieser Notiz</h2>
          <ul className="att-list">
            {pdfs.map((att) => (
              <li key={att.id} className="att-row">
                <span className="att-name">{att.name}</span>
                <button type="button" className="btn small" onClick={() => actions.view(att)}>
                  Ansehen & markieren
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

export function Backlinks({ links, onOpen }: { links: readonly Backlink[]; onOpen: (id: string) => void }) {
  if (links.length === 0) return null;
  return (
    <section className="editor-section backlinks">
      <h2>Verlinkt von</h2>
      <ul className="backlink-list">
        {links.map((b) => (
          <li key={b.id}>
            <button type="button" className="link-btn backlink" onClick={() => onOpen(b.id)}>
              {shownTitle(b.title)}
            </button>
            <span className="muted backlink-time">{relativeTime(b.updatedAt)}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function wordText(words: number): string {
  return countOf(words, 'Wort', 'Wörter');
}

export function PaneFooter({ note, words }: { note: Note; words: number }) {
  const chars = Array.from(note.text ?? '').length;
  return (
    <footer className="editor-footer">
      <span>{wordText(words)}</span>
      {chars > 0 && <span>{formatNumber(chars)} Zeichen</span>}
      <span className="editor-footer-space" />
      <span>Erstellt {formatDateTime(note.createdAt)}</span>
    </footer>
  );
}
