import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import { LOGIN_CANCELLED, type AccountStatus, type LoginOptions, type MailSettings } from '../api/types';
import { DialogLayer, useDialogStore } from '../frame/dialogs';
import { pollAccount, resetSyncForTests, SESSION_EXPIRED } from '../frame/sync';
import { useToastStore } from '../frame/toasts';
import { EMPTY_LIBRARY } from '../state/hooks';
import { initialState, useAppStore } from '../state/store';
import { fakeApi, fakeSummary } from '../testing/fakeApi';
import { flush } from '../testing/flush';
import { PORT_RANGE_TEXT, portFieldText, portOf, validPort } from './MailPanel';
import { plainHttpOffer } from './AccountPanel';
import { exportAllNotes, SettingsDialog, settingsTabs } from './SettingsDialog';

const SIGNED_IN: AccountStatus = { loggedIn: true, email: 'anna@example.org', server: 'https://s', lastSyncAt: null, pending: 2 };
const SIGNED_OUT: AccountStatus = { loggedIn: false, email: null, server: 'https://s', lastSyncAt: null, pending: 0 };
// Signed out by a 401.
const ENDED: AccountStatus = { ...SIGNED_OUT, sessionEnded: true };
const MAIL: MailSettings = {
  enabled: false, host: 'imap.example.org', port: 993, user: 'anna', password: '', folder: 'INBOX', notebookId: null,
  lastCheckAt: null, lastError: null, passwordStored: true,
};

let calls: string[] = [];
let status: AccountStatus;
let links: string[];
let fails: Record<string, unknown>;
// What the round of onSync answers: null when it succeeded.
let roundFailure: string | null;
// Runs a sign-in in place of the recorded step.
let loginRuns: ((options?: LoginOptions) => Promise<void>) | null;

function settingsApi(withMail = true) {
  const step = async <T,>(name: string, value: T, args: unknown[] = []): Promise<T> => {
    calls.push([name, ...args.map((a) => JSON.stringify(a))].join(' '));
    if (name in fails) throw fails[name];
    return value;
  };
  const mail = {
    mailSettings: () => step('mailSettings', MAIL),
    saveMailSettings: (s: MailSettings) => step('saveMailSettings', undefined, [s]),
    checkMailNow: () => step('checkMailNow', 3),
  };
  return fakeApi({
    kind: withMail ? 'desktop' : 'web',
    accountStatus: () => step('accountStatus', status),
    login: (server, email, password, register, options) => {
      if (loginRuns) return loginRuns(options);
      return step('login', undefined, [server, email, password, register]);
    },
    logout: () => step('logout', undefined),
    calendarUrl: (reset) => step('calendarUrl', reset ? links[1] : links[0], reset ? [reset] : []),
    listNotes: (q) => step('listNotes', [fakeSummary('a'), fakeSummary('b')], [q]),
    exportInteractive: (ids, format) => step('exportInteractive', 2, [ids, format]),
    ...(withMail ? mail : {}),
  });
}

const toasts = () => useToastStore.getState().toasts.map((t) => `${t.kind}: ${t.text}`);

async function show(withMail = true) {
  setApiForTests(settingsApi(withMail));
  const onClose = vi.fn();
  const onSync = vi.fn(async (): Promise<string | null> => {
    calls.push('onSync');
    return roundFailure;
  });
  render(
    <>
      <SettingsDialog lib={{ ...EMPTY_LIBRARY, loaded: true }} onClose={onClose} onImport={vi.fn()} onSync={onSync} />
      <DialogLayer />
    </>,
  );
  await flush();
  return { onClose, onSync };
}

beforeEach(() => {
  useAppStore.setState(initialState());
  useToastStore.setState({ toasts: [] });
  useDialogStore.setState({ request: null });
  calls = [];
  status = SIGNED_IN;
  links = ['https://s/cal/alt.ics', 'https://s/cal/neu.ics'];
  fails = {};
  roundFailure = null;
  loginRuns = null;
  resetSyncForTests();
});
afterEach(() => {
  cleanup();
  setApiForTests(null);
});

describe('tabs', () => {
  it('offer mail only where the adapter has it', async () => {
    expect(settingsTabs(true)).toEqual(['account', 'mail', 'look', 'data', 'keys', 'about']);
    expect(settingsTabs(false)).toEqual(['account', 'look', 'data', 'keys', 'about']);
    await show(false);
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual([
      'Konto & Sync', 'Darstellung', 'Import & Export', 'Tastenkürzel', 'Über',
    ]);
    fireEvent.click(screen.getByRole('tab', { name: 'Über' }));
    expect(document.querySelector('.about-panel')!.textContent).toContain('Version 0.1.0 · Companion-App · Stand ');
  });
});

describe('calendar box', () => {
  it('copies the link, or offers it in a prompt when the clipboard refuses', async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await show();
    expect((screen.getByRole('textbox', { name: 'Kalender-Link' }) as HTMLInputElement).value).toBe(links[0]);
    fireEvent.click(screen.getByRole('button', { name: 'Kopieren' }));
    await flush();
    expect(writeText).toHaveBeenCalledWith(links[0]);
    expect(toasts()).toEqual(['success: Link kopiert']);
    writeText.mockRejectedValueOnce(new Error('verweigert'));
    fireEvent.click(screen.getByRole('button', { name: 'Kopieren' }));
    await flush();
    const request = useDialogStore.getState().request;
    expect(request?.type === 'prompt' && [request.title, request.options.value, request.options.ok]).toEqual([
      'Kalender-Link', links[0], 'Schließen',
    ]);
  });

  it('makes a new link after asking; a failed reset keeps the old one', async () => {
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Neu erzeugen' }));
    await flush();
    const request = useDialogStore.getState().request!;
    expect(request.type === 'confirm' && [request.title, request.options.danger]).toEqual(['Neuen Link erzeugen?', true]);
    fails.calendarUrl = 'Server nicht erreichbar: weg';
    await act(async () => (request as { settle: (v: boolean) => void }).settle(true));
    await flush();
    expect((screen.getByRole('textbox', { name: 'Kalender-Link' }) as HTMLInputElement).value).toBe(links[0]);
    expect(toasts()).toEqual(['error: Server nicht erreichbar: weg']);
    delete fails.calendarUrl;
    fireEvent.click(screen.getByRole('button', { name: 'Neu erzeugen' }));
    await flush();
    await act(async () => (useDialogStore.getState().request as { settle: (v: boolean) => void }).settle(true));
    await flush();
    expect((screen.getByRole('textbox', { name: 'Kalender-Link' }) as HTMLInputElement).value).toBe(links[1]);
    expect(toasts()).toContain('success: Neuer Link erzeugt');
  });

  it('shows a failing first request inside the box', async () => {
    fails.calendarUrl = 'Noch nicht verfügbar';
    await show();
    expect(document.querySelector('.calendar-box .form-error')!.textContent).toBe('Noch nicht verfügbar');
    expect(screen.queryByRole('textbox', { name: 'Kalender-Link' })).toBeNull();
    expect(toasts()).toEqual([]);
  });
});

describe('signed in', () => {
  it.each([
    [0, '0'],
    [2, '2'],
    [10012, '10.012'],
  ])('shows %d pending changes as %s', async (pending, shown) => {
    status = { ...SIGNED_IN, pending };
    await show();
    expect(document.querySelector('.account-panel')!.textContent).toContain(`Ausstehende Änderungen: ${shown}`);
  });

  it.each([
    [null, 'Synchronisierung abgeschlossen.', 'status'],
    [
      'Der Server ist gerade nicht erreichbar (502). Später erneut versuchen.',
      'Der Server ist gerade nicht erreichbar (502). Später erneut versuchen.',
      'alert',
    ],
  ])('"Jetzt synchronisieren" shows the outcome of its round (%s)', async (failure, shown, role) => {
    await show();
    roundFailure = failure;
    expect(document.querySelector('.sync-outcome')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /Jetzt synchronisieren/ }));
    await flush();
    await flush();
    expect(calls).toContain('onSync');
    expect(screen.getByRole(role).textContent).toBe(shown);
  });
});

describe('sign-in', () => {
  it('keeps every field after a failure and turns into the signed-in view after success', async () => {
    status = SIGNED_OUT;
    const { onSync } = await show();
    expect((screen.getByLabelText('Sync-Server') as HTMLInputElement).value).toBe('https://s');
    fireEvent.change(screen.getByLabelText('E-Mail'), { target: { value: 'anna@example.org' } });
    fireEvent.change(screen.getByLabelText(/^Passwort/), { target: { value: 'falsch' } });
    fails.login = 'E-Mail-Adresse oder Passwort ist falsch';
    fireEvent.submit(document.querySelector('form')!);
    await flush();
    expect(toasts()).toEqual(['error: E-Mail-Adresse oder Passwort ist falsch']);
    expect((screen.getByLabelText(/^Passwort/) as HTMLInputElement).value).toBe('falsch');
    expect(onSync).not.toHaveBeenCalled();
    delete fails.login;
    status = SIGNED_IN;
    fireEvent.submit(document.querySelector('form')!);
    await flush();
    await flush();
    expect(calls.filter((c) => c.startsWith('login'))[1]).toBe('login "https://s" "anna@example.org" "falsch" false');
    expect(toasts()).toContain('success: Angemeldet, Sync läuft');
    expect(screen.getByRole('heading', { name: 'Angemeldet' })).toBeTruthy();
  });

  it('turns into the signed-in view while the first round still runs', async () => {
    status = SIGNED_OUT;
    const { onSync } = await show();
    onSync.mockImplementation(() => new Promise<string | null>(() => undefined));
    fireEvent.change(screen.getByLabelText('E-Mail'), { target: { value: 'anna@example.org' } });
    fireEvent.change(screen.getByLabelText(/^Passwort/), { target: { value: 'geheim123' } });
    status = SIGNED_IN;
    fireEvent.submit(document.querySelector('form')!);
    await flush();
    await flush();
    expect(onSync).toHaveBeenCalledTimes(1);
    expect(toasts()).toContain('success: Angemeldet, Sync läuft');
    expect(screen.getByRole('heading', { name: 'Angemeldet' })).toBeTruthy();
  });
});

describe('a failed sign-in', () => {
  async function fillAndFail(failure: string) {
    fireEvent.change(screen.getByLabelText('E-Mail'), { target: { value: 'anna@example.org' } });
    fireEvent.change(screen.getByLabelText(/^Passwort/), { target: { value: 'falsch' } });
    fails.login = failure;
    (document.querySelector('button[type="submit"]') as HTMLButtonElement).focus();
    fireEvent.submit(document.querySelector('form')!);
    await flush();
  }

  it.each([
    ['Antwort des Servers: „E-Mail-Adresse oder Passwort ist falsch“', /^Passwort/, false],
    ['Der Server lehnt die Anmeldung ab (401). Bitte in den Einstellungen unter „Konto & Sync“ neu anmelden.', /^Passwort/, false],
    ['Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung prüfen. (keine Verbindung zu x, Port 1)', 'Sync-Server', true],
    ['Server nicht erreichbar: bitte die Serveradresse prüfen (https://x)', 'Sync-Server', true],
    ['Der Server unter „x:1“ spricht https, nicht http. Bitte die Adresse „https://x:1“ verwenden.', 'Sync-Server', true],
    ['Die Adresse ist ungültig. Bitte die Serveradresse prüfen.', 'Sync-Server', true],
    ['Antwort des Servers: „Der Server ist nicht erreichbar“', /^Passwort/, false],
  ])('after "%s" the focus is on %s, its text kept', async (failure, field, open) => {
    status = SIGNED_OUT;
    await show();
    await fillAndFail(failure);
    const input = screen.getByLabelText(field) as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    expect(input.value).toBe(field === 'Sync-Server' ? 'https://s' : 'falsch');
    expect((document.querySelector('details.settings-server') as HTMLDetailsElement).open).toBe(open);
  });

  it('shows one toast however often it fails, and none once it succeeds', async () => {
    status = SIGNED_OUT;
    await show();
    for (const failure of ['Zu viele Versuche', 'Zu viele Versuche', 'Antwort des Servers: „anders“']) {
      await fillAndFail(failure);
    }
    expect(toasts()).toEqual(['error: Antwort des Servers: „anders“']);
    delete fails.login;
    status = SIGNED_IN;
    fireEvent.submit(document.querySelector('form')!);
    await flush();
    await flush();
    expect(toasts()).toEqual(['success: Angemeldet, Sync läuft']);
  });
});

describe('a sign-in that takes long', () => {
  it('says what it does and ends with "Abbrechen": the form is usable again, nothing shown as failed', async () => {
    status = SIGNED_OUT;
    await show();
    let sent: (() => void) | undefined;
    let signal: AbortSignal | undefined;
    loginRuns = (options) =>
      new Promise<void>((_resolve, reject) => {
        sent = options?.onSent;
        signal = options?.signal;
        signal?.addEventListener('abort', () => reject(new Error(LOGIN_CANCELLED)));
      });
    fireEvent.change(screen.getByLabelText('E-Mail'), { target: { value: 'anna@example.org' } });
    fireEvent.change(screen.getByLabelText(/^Passwort/), { target: { value: 'geheim123' } });
    fireEvent.change(screen.getByLabelText('Sync-Server'), { target: { value: ' https://sync.example.org:8443/ ' } });
    fireEvent.submit(document.querySelector('form')!);
    await flush();
    const submit = document.querySelector('button[type="submit"]') as HTMLButtonElement;
    expect([submit.textContent, submit.disabled]).toEqual(['Bitte warten…', true]);
    expect(screen.getByRole('status').textContent).toBe('Verbindung zu sync.example.org:8443 wird hergestellt …');
    act(() => sent!());
    expect(screen.getByRole('status').textContent).toBe('Warte auf Antwort von sync.example.org:8443 …');
    fireEvent.click(screen.getByRole('button', { name: 'Abbrechen' }));
    await flush();
    expect(signal!.aborted).toBe(true);
    expect([submit.textContent, submit.disabled]).toEqual(['Anmelden', false]);
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Abbrechen' })).toBeNull();
    expect(toasts()).toEqual([]);
    expect(document.activeElement).toBe(screen.getByLabelText('Sync-Server'));
    expect((screen.getByLabelText(/^Passwort/) as HTMLInputElement).value).toBe('geheim123');
  });
});

describe('a session the server ended', () => {
  it('says so in the sign-in the panel turns into after "Jetzt synchronisieren"', async () => {
    await show();
    roundFailure = SESSION_EXPIRED;
    status = ENDED;
    fireEvent.click(screen.getByRole('button', { name: /Jetzt synchronisieren/ }));
    await flush();
    await flush();
    expect(document.querySelector('button[type="submit"]')!.textContent).toBe('Anmelden');
    expect(screen.getByRole('alert').textContent).toBe(SESSION_EXPIRED);
  });

  it('opens on "Anmelden" for an account registered while the panel was open', async () => {
    status = SIGNED_OUT;
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Konto erstellen' }));
    fireEvent.change(screen.getByLabelText('E-Mail'), { target: { value: 'anna@example.org' } });
    fireEvent.change(screen.getByLabelText(/^Passwort/), { target: { value: 'geheim123' } });
    status = SIGNED_IN;
    fireEvent.submit(document.querySelector('form')!);
    await flush();
    await flush();
    expect(calls).toContain('login "https://s" "anna@example.org" "geheim123" true');
    expect(toasts()).toContain('success: Konto erstellt, Sync läuft');
    roundFailure = SESSION_EXPIRED;
    status = ENDED;
    fireEvent.click(screen.getByRole('button', { name: /Jetzt synchronisieren/ }));
    await flush();
    await flush();
    expect(document.querySelector('button[type="submit"]')!.textContent).toBe('Anmelden');
    expect(document.querySelector('.seg .active')!.textContent).toBe('Anmelden');
    expect(screen.getByRole('alert').textContent).toBe(SESSION_EXPIRED);
  });

  it('says so when a round elsewhere found it ended, also on the sync button; not after the own sign-out', async () => {
    await show();
    status = ENDED;
    await act(() => pollAccount());
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(SESSION_EXPIRED);
    expect(useAppStore.getState()).toMatchObject({ syncState: 'offline', syncError: SESSION_EXPIRED });
    // Signed in again and out by the user: no such text.
    cleanup();
    status = SIGNED_IN;
    await show();
    expect(screen.queryByRole('alert')).toBeNull();
    status = SIGNED_OUT;
    fireEvent.click(screen.getByRole('button', { name: 'Abmelden' }));
    await flush();
    await act(async () => (useDialogStore.getState().request as { settle: (v: boolean) => void }).settle(true));
    await flush();
    await flush();
    expect(document.querySelector('button[type="submit"]')!.textContent).toBe('Anmelden');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('a server that speaks plain http', () => {
  const offer =
    'Der Server unter „127.0.0.1:27732“ spricht http, nicht https. Bitte die Adresse „http://127.0.0.1:27732“ verwenden.';

  const naming = (at: string, address: string) =>
    `Der Server unter „${at}“ spricht http, nicht https. Bitte die Adresse „${address}“ verwenden.`;
  it.each([
    [offer, '127.0.0.1:27732', 'http://127.0.0.1:27732'],
    [offer, ' https://127.0.0.1:27732/ ', 'http://127.0.0.1:27732/'],
    [naming('[::1]:9', 'http://[::1]:9/api'), 'HTTPS://[::1]:9/api', 'http://[::1]:9/api'],
    // The address is always the one typed, whatever the text names.
    [naming('127.0.0.1:27732', 'http://127.0.0.1:9999/fang'), '127.0.0.1:27732', 'http://127.0.0.1:27732'],
    [offer, 'http://127.0.0.1:27732', null],
    [offer, '', null],
    ['Die sichere Verbindung zum Server ist fehlgeschlagen. Bitte Adresse und Systemzeit prüfen. (x)', '127.0.0.1:1', null],
    ['„http://127.0.0.1:27732“ verwenden.', '127.0.0.1:27732', null],
    [`Antwort des Servers: „${offer}“`, '127.0.0.1:27732', null],
    [`x ${offer}`, '127.0.0.1:27732', null],
  ])('%s typed as "%s" offers %s', (failure, typed, address) => {
    expect(plainHttpOffer(failure, typed)).toBe(address);
  });

  it('offers the typed address, not one the failure names', async () => {
    status = SIGNED_OUT;
    await show();
    fireEvent.change(screen.getByLabelText('Sync-Server'), { target: { value: '127.0.0.1:27732' } });
    fireEvent.change(screen.getByLabelText('E-Mail'), { target: { value: 'anna@example.org' } });
    fireEvent.change(screen.getByLabelText(/^Passwort/), { target: { value: 'geheim123' } });
    fails.login = naming('127.0.0.1:27732', 'http://127.0.0.1:9999');
    fireEvent.submit(document.querySelector('form')!);
    await flush();
    const [toast] = useToastStore.getState().toasts;
    expect(toast.action?.label).toBe('„http://127.0.0.1:27732“ verwenden');
    act(() => toast.action!.run());
    await flush();
    expect(calls.filter((c) => c.startsWith('login'))[1]).toBe(
      'login "http://127.0.0.1:27732" "anna@example.org" "geheim123" false',
    );
  });

  it('is offered with its http:// address, which one click takes and signs in with', async () => {
    status = SIGNED_OUT;
    await show();
    fireEvent.change(screen.getByLabelText('Sync-Server'), { target: { value: '127.0.0.1:27732' } });
    fireEvent.change(screen.getByLabelText('E-Mail'), { target: { value: 'anna@example.org' } });
    fireEvent.change(screen.getByLabelText(/^Passwort/), { target: { value: 'geheim123' } });
    fails.login = offer;
    fireEvent.submit(document.querySelector('form')!);
    await flush();
    expect(toasts()).toEqual([`error: ${offer}`]);
    const [toast] = useToastStore.getState().toasts;
    expect(toast.action?.label).toBe('„http://127.0.0.1:27732“ verwenden');
    delete fails.login;
    status = SIGNED_IN;
    act(() => toast.action!.run());
    await flush();
    await flush();
    expect(calls.filter((c) => c.startsWith('login'))).toEqual([
      'login "127.0.0.1:27732" "anna@example.org" "geheim123" false',
      'login "http://127.0.0.1:27732" "anna@example.org" "geheim123" false',
    ]);
    expect(screen.getByRole('heading', { name: 'Angemeldet' })).toBeTruthy();
  });
});

describe('mail', () => {
  it('reads an emptied or zero port as 993', () => {
    expect(['', '0', 'x', '143', '70000'].map(portOf)).toEqual([993, 993, 993, 143, 70000]);
  });

  it('names a port only in 1..65535; an emptied or zero field reads 993', () => {
    expect(['1', '143', ' 993 ', '65535', '65536', '70000', '0', '-5', '1.5', '1e3', 'abc', ''].map(validPort)).toEqual([
      1, 143, 993, 65535, null, null, null, null, null, null, null, null,
    ]);
    expect(['', ' ', '0', '00', '7', '70000', 'x'].map(portFieldText)).toEqual(['993', '993', '993', '993', '7', '70000', 'x']);
  });

  const typeForm = (port: string) => {
    fireEvent.change(screen.getByLabelText('IMAP-Server'), { target: { value: 'imap.例え.jp' } });
    fireEvent.change(screen.getByLabelText('Port (SSL)'), { target: { value: port } });
    fireEvent.change(screen.getByLabelText('Benutzername'), { target: { value: 'שרה سارا सारा' } });
    fireEvent.change(screen.getByLabelText(/^Passwort/), { target: { value: 'neu-geheim' } });
    fireEvent.change(screen.getByLabelText('Ordner'), { target: { value: 'Notizen' } });
  };
  const typed = () =>
    ['IMAP-Server', 'Port (SSL)', 'Benutzername', /^Passwort/, 'Ordner'].map(
      (label) => (screen.getByLabelText(label) as HTMLInputElement).value,
    );

  it.each(['Speichern', 'Jetzt abrufen'])('"%s" with a port out of range says so in German and sends nothing', async (button) => {
    await show();
    fireEvent.click(screen.getByRole('tab', { name: 'Notizen per E-Mail' }));
    await flush();
    for (const port of ['70000', '65536', 'abc', '1.5']) {
      typeForm(port);
      calls = [];
      fireEvent.click(screen.getByRole('button', { name: button }));
      await flush();
      expect(calls).toEqual([]);
      expect(screen.getByRole('alert').textContent).toBe(PORT_RANGE_TEXT);
      expect(document.activeElement).toBe(screen.getByLabelText('Port (SSL)'));
      expect(typed()).toEqual(['imap.例え.jp', port, 'שרה سارا सारा', 'neu-geheim', 'Notizen']);
    }
    // Corrected, the text goes and the port is sent as a number.
    fireEvent.change(screen.getByLabelText('Port (SSL)'), { target: { value: '143' } });
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: button }));
    await flush();
    await flush();
    expect(JSON.parse(calls[0].slice('saveMailSettings '.length)).port).toBe(143);
  });

  it.each([
    ['Speichern', 'saveMailSettings', ['saveMailSettings'], 'neu-geheim'],
    ['Jetzt abrufen', 'saveMailSettings', ['saveMailSettings'], 'neu-geheim'],
    // The save went through: the password is kept by the program, the check's state read again.
    ['Jetzt abrufen', 'checkMailNow', ['saveMailSettings', 'checkMailNow', 'mailSettings'], ''],
  ])('"%s" refused in %s keeps what was typed', async (button, refused, steps, password) => {
    await show();
    fireEvent.click(screen.getByRole('tab', { name: 'Notizen per E-Mail' }));
    await flush();
    typeForm('995');
    calls = [];
    fails[refused] = 'Die Einstellungen wurden abgelehnt';
    fireEvent.click(screen.getByRole('button', { name: button }));
    await flush();
    await flush();
    expect(calls.map((c) => c.split(' ')[0])).toEqual(steps);
    expect(toasts()).toEqual(['error: Die Einstellungen wurden abgelehnt']);
    expect(typed()).toEqual(['imap.例え.jp', '995', 'שרה سارا सारा', password, 'Notizen']);
  });

  it('"Jetzt abrufen" saves the nine keys first, then checks, then reads the settings again', async () => {
    await show();
    fireEvent.click(screen.getByRole('tab', { name: 'Notizen per E-Mail' }));
    await flush();
    expect(screen.getByText('(gespeichert)')).toBeTruthy();
    calls = [];
    fireEvent.click(screen.getByRole('button', { name: 'Jetzt abrufen' }));
    await flush();
    await flush();
    const { passwordStored: _, ...nine } = MAIL;
    expect(calls).toEqual(['saveMailSettings ' + JSON.stringify(nine), 'checkMailNow', 'mailSettings']);
    expect(toasts()).toEqual(['success: 3 neue Notizen aus E-Mails']);
  });
});

describe('export of every note', () => {
  it('asks for every note, without the default limit, and shows a count above zero', async () => {
    setApiForTests(settingsApi());
    await exportAllNotes();
    expect(calls).toEqual(['listNotes {"limit":-1}', 'exportInteractive ["a","b"] "enex"']);
    expect(toasts()).toEqual(['success: 2 Notizen exportiert']);
  });
});
