// The settings dialog: one tab column, one panel at a time. Every panel
// loads its data when it is shown and loses what was typed when it goes.
import { useState, type ReactNode } from 'react';
import { Cloud, Download, Info, Keyboard, Mail, Palette, Upload } from 'lucide-react';
import { getApi } from '../api/select';
import { Modal } from '../frame/Modal';
import { showError, showToast } from '../frame/toasts';
import type { Library } from '../state/hooks';
import { useAppStore, type ListMode, type Theme } from '../state/store';
import { noteCount } from '../views/format';
import { AccountPanel } from './AccountPanel';
import { UpdateBox } from './UpdateBox';
import { MailPanel } from './MailPanel';
import '../styles/settings.css';

declare const __BUILD_STAMP__: string;

export const BUILD_STAMP: string = typeof __BUILD_STAMP__ === 'string' ? __BUILD_STAMP__ : '';

export type SettingsTab = 'account' | 'mail' | 'look' | 'data' | 'keys' | 'about';

const TABS: readonly { id: SettingsTab; label: string; icon: ReactNode }[] = [
  { id: 'account', label: 'Konto & Sync', icon: <Cloud size={16} /> },
  { id: 'mail', label: 'Notizen per E-Mail', icon: <Mail size={16} /> },
  { id: 'look', label: 'Darstellung', icon: <Palette size={16} /> },
  { id: 'data', label: 'Import & Export', icon: <Upload size={16} /> },
  { id: 'keys', label: 'Tastenkürzel', icon: <Keyboard size={16} /> },
  { id: 'about', label: 'Über', icon: <Info size={16} /> },
];

// The tabs this adapter offers: mail only where the adapter has it.
export function settingsTabs(hasMail: boolean): SettingsTab[] {
  return TABS.map((t) => t.id).filter((id) => id !== 'mail' || hasMail);
}

export const SHORTCUTS: readonly [string, string][] = [
  ['Strg + N', 'Neue Notiz'],
  ['Strg + K', 'Suche'],
  ['Strg + Shift + C', 'Checkliste'],
  ['Strg + B / I / U', 'Fett / Kursiv / Unterstrichen'],
  ['Strg + Alt + 1/2/3', 'Überschrift 1/2/3'],
  ['Strg + Shift + 8', 'Aufzählung'],
  ['Strg + Shift + 7', 'Nummerierung'],
  ['Strg + Z / Y', 'Rückgängig / Wiederholen'],
  ['Strg + Klick auf Link', 'Link öffnen'],
  ['Strg + Shift + F', 'Fokusmodus'],
  ['Entf (in der Liste)', 'Notiz in den Papierkorb'],
  ['Pfeil ↑ / ↓', 'Vorherige / nächste Notiz'],
  ['[[ (im Text)', 'Link zu einer anderen Notiz'],
  ['Klick auf Notizlink', 'Verlinkte Notiz öffnen'],
  ['Strg + S (im PDF)', 'Markierungen speichern'],
  ['Esc', 'PDF-Ansicht oder Fokusmodus schließen'],
];

function AppearancePanel() {
  const theme = useAppStore((s) => s.theme);
  const listMode = useAppStore((s) => s.listMode);
  const setTheme = useAppStore((s) => s.setTheme);
  const setListMode = useAppStore((s) => s.setListMode);
  const themes: [Theme, string][] = [
    ['system', 'Wie System'],
    ['light', 'Hell'],
    ['dark', 'Dunkel'],
  ];
  const modes: [ListMode, string][] = [
    ['cards', 'Mit Vorschau'],
    ['compact', 'Kompakt'],
  ];
  return (
    <div className="settings-panel">
      <h3>Farbschema</h3>
      <div className="seg">
        {themes.map(([value, label]) => (
          <button
            key={value}
            type="button"
            className={theme === value ? 'active' : undefined}
            aria-pressed={theme === value}
            onClick={() => setTheme(value)}
          >
            {label}
          </button>
        ))}
      </div>
      <h3>Notizliste</h3>
      <div className="seg">
        {modes.map(([value, label]) => (
          <button
            key={value}
            type="button"
            className={listMode === value ? 'active' : undefined}
            aria-pressed={listMode === value}
            onClick={() => setListMode(value)}
          >
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}

// Every note outside the trash, however many: the list asks without a limit.
export async function exportAllNotes(): Promise<void> {
  const api = getApi();
  try {
    const notes = await api.listNotes({ limit: -1 });
    const count = await api.exportInteractive(
      notes.map((n) => n.id),
      'enex',
    );
    if (count !== null && count > 0) showToast(`${noteCount(count)} exportiert`, 'success');
  } catch (err) {
    showError(err);
  }
}

function DataPanel({ onClose, onImport }: { onClose: () => void; onImport: () => void }) {
  return (
    <div className="settings-panel">
      <h3>Importieren</h3>
      <p>
        Unterstützt werden ENEX-Exporte aus anderen Notiz-Apps (mit Bildern, Anhängen, Tags und Checklisten), Markdown,
        HTML und Textdateien. Bilder, PDFs und andere Dateien werden zu Notizen mit Anhang.
      </p>
      <button
        type="button"
        className="btn btn-primary"
        onClick={() => {
          onClose();
          onImport();
        }}
      >
        <Download size={14} /> Dateien importieren…
      </button>
      <h3>Exportieren</h3>
      <p>
        Alle Notizen als ENEX-Datei sichern. Einzelne Notizen oder Notizbücher exportierst du über das Kontextmenü
        (Rechtsklick).
      </p>
      <button type="button" className="btn" onClick={() => void exportAllNotes()}>
        <Upload size={14} /> Alle Notizen exportieren (ENEX)
      </button>
    </div>
  );
}

function KeysPanel() {
  return (
    <div className="settings-panel">
      <table className="shortcuts">
        <tbody>
          {SHORTCUTS.map(([keys, action]) => (
            <tr key={keys}>
              <td>
                <kbd>{keys}</kbd>
              </td>
              <td>{action}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function AboutPanel() {
  const kind = getApi().kind === 'desktop' ? 'Desktop-App' : 'Companion-App';
  return (
    <div className="settings-panel about-panel">
      <img src="/favicon-64.png" width={56} height={56} alt="" />
      <h3 className="about-name">Pelvarix</h3>
      <p className="muted">
        Version 0.1.0 · {kind} · Stand {BUILD_STAMP}
      </p>
      <p>Notizen, Checklisten, Anhänge und Erinnerungen an einem Ort, offline und synchronisiert.</p>
      {getApi().kind !== 'desktop' && <UpdateBox />}
    </div>
  );
}

export interface SettingsDialogProps {
  lib: Library;
  onClose: () => void;
  onImport: () => void;
  onSync: () => Promise<string | null>;
}

export function SettingsDialog({ lib, onClose, onImport, onSync }: SettingsDialogProps) {
  const [tab, setTab] = useState<SettingsTab>('account');
  const shown = settingsTabs(typeof getApi().mailSettings === 'function');

  let panel: ReactNode;
  switch (tab) {
    case 'account':
      panel = <AccountPanel onSync={onSync} />;
      break;
    case 'mail':
      panel = <MailPanel lib={lib} />;
      break;
    case 'look':
      panel = <AppearancePanel />;
      break;
    case 'data':
      panel = <DataPanel onClose={onClose} onImport={onImport} />;
      break;
    case 'keys':
      panel = <KeysPanel />;
      break;
    case 'about':
      panel = <AboutPanel />;
      break;
  }

  return (
    <Modal title="Einstellungen" onClose={onClose} wide>
      <div className="settings">
        <nav className="settings-tabs" role="tablist" aria-label="Einstellungen">
          {TABS.filter((t) => shown.includes(t.id)).map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              aria-selected={tab === t.id}
              className={tab === t.id ? 'settings-tab active' : 'settings-tab'}
              onClick={() => setTab(t.id)}
            >
              {t.icon}
              <span>{t.label}</span>
            </button>
          ))}
        </nav>
        <div className="settings-content" role="tabpanel" key={tab}>
          {panel}
        </div>
      </div>
    </Modal>
  );
}
