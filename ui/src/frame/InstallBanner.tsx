// The browser companion's invitation to install it as an app.
import { Download, Plus, Share, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { IN_SHELL } from '../api/bridge';

export const DISMISSED_KEY = 'tarvellon.installDismissed';

interface InstallPromptEvent extends Event {
  prompt(): Promise<void>;
  userChoice: Promise<{ outcome: 'accepted' | 'dismissed' }>;
}

function standalone(): boolean {
  try {
    if (window.matchMedia?.('(display-mode: standalone)').matches) return true;
  } catch {
    // No media queries: not installed.
  }
  return (navigator as Navigator & { standalone?: boolean }).standalone === true;
}

function askedByAddress(): boolean {
  return new URLSearchParams(location.search).has('install');
}

function dismissed(): boolean {
  try {
    return localStorage.getItem(DISMISSED_KEY) === '1';
  } catch {
    return false;
  }
}

export function isAppleMobile(ua: string = navigator.userAgent, touchPoints: number = navigator.maxTouchPoints ?? 0): boolean {
  return /iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && touchPoints > 1);
}

export function InstallBanner({ inShell = IN_SHELL }: { inShell?: boolean }) {
  const [hidden, setHidden] = useState(() => inShell || standalone() || (!askedByAddress() && dismissed()));
  const [prompt, setPrompt] = useState<InstallPromptEvent | null>(null);
  const used = useRef(false);

  useEffect(() => {
    if (inShell) return;
    const onPrompt = (e: Event) => {
      e.preventDefault();
      setPrompt(e as InstallPromptEvent);
    };
    const onInstalled = () => setHidden(true);
    window.addEventListener('beforeinstallprompt', onPrompt);
    window.addEventListener('appinstalled', onInstalled);
    return () => {
      window.removeEventListener('beforeinstallprompt', onPrompt);
      window.removeEventListener('appinstalled', onInstalled);
    };
  }, [inShell]);

  const apple = isAppleMobile();
  if (hidden || !(prompt || apple || askedByAddress())) return null;

  const install = async () => {
    if (!prompt || used.current) return;
    used.current = true;
    await prompt.prompt();
    const choice = await prompt.userChoice.catch(() => null);
    setPrompt(null);
    if (choice?.outcome === 'accepted') setHidden(true);
  };

  const close = () => {
    setHidden(true);
    try {
      localStorage.setItem(DISMISSED_KEY, '1');
    } catch {
      // Not kept: shown again next time.
    }
  };

  let line: React.ReactNode;
  if (prompt) {
    line = 'Läuft dann wie eine normale App, mit eigenem Symbol und offline.';
  } else if (apple) {
    line = (
      <>
        In Safari unten auf <Share size={14} aria-label="Teilen" /> tippen, dann <Plus size={14} aria-hidden="true" />{' '}
        „Zum Home-Bildschirm“ und „Hinzufügen“.
      </>
    );
  } else {
    line = 'Im Browsermenü (⋮) „App installieren“ oder „Zum Startbildschirm hinzufügen“ wählen.';
  }

  return (
    <div className="install-banner" role="dialog" aria-label="App installieren">
      <img src="/icons/icon-192.png" width={40} height={40} alt="" />
      <div className="install-text">
        <strong>Pelvarix als App installieren</strong>
        <span>{line}</span>
      </div>
      {prompt && (
        <button type="button" className="btn btn-primary" onClick={() => void install()}>
          <Download size={14} /> Installieren
        </button>
      )}
      <button type="button" className="icon-btn" aria-label="Schließen" onClick={close}>
        <X size={16} />
      </button>
    </div>
  );
}
