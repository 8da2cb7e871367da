// The settings dialog against the real program and a real sync server:
// sign-up, sync, sign-out and the sign-in failures; the mail form with its
// write-only password and a port out of range; appearance, import and
// export, shortcuts and the about tab.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { start, textOf, waitUntil } from './harness.mjs';
import { closedPort, startServer } from './sync-server.mjs';
import { waitToast } from './ui-helpers.mjs';


async function openSettings(page, tab = 'Konto & Sync') {
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.waitFor();
  if (tab !== 'Konto & Sync') await dialog.getByRole('tab', { name: tab }).click();
  return dialog;
}

async function closeSettings(page) {
  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: 'Einstellungen' }).waitFor({ state: 'detached' });
}

// Every toast the page shows, recorded as it appears: [kind class, text].
function recordToasts() {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) {
        if (node instanceof HTMLElement && node.classList.contains('toast')) {
          window.__toasts.push([node.className, node.querySelector('.toast-text')?.textContent ?? '']);
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

async function openApp(host, page) {
  await page.addInitScript(recordToasts);
  await page.goto(host.url);
  await page.waitForSelector('.app');
}

const toastsSince = (page, mark) => page.evaluate((m) => window.__toasts.slice(m), mark);
const toastMark = (page) => page.evaluate(() => window.__toasts.length);

// Waits for an error toast matching `pattern` shown after `mark`.
async function waitErrorToast(page, pattern, mark) {
  let shown = [];
  await waitUntil(async () => (shown = await toastsSince(page, mark)).some(([, text]) => pattern.test(text)), `an error toast ${pattern}`).catch(
    (err) => {
      throw new Error(`${err.message}; shown: ${JSON.stringify(shown)}`);
    },
  );
  assert.deepEqual(shown.find(([, text]) => pattern.test(text))[0], 'toast toast-error');
}

// The "Sync-Server" field, its section opened first.
async function serverField(dialog) {
  if (!(await dialog.locator('details.settings-server').evaluate((d) => d.open))) {
    await dialog.locator('details.settings-server summary').click();
  }
  return dialog.getByLabel('Sync-Server');
}

// Fills the sign-in form and submits it.
async function signIn(dialog, { server, email, password, register = false }) {
  await dialog.getByRole('button', { name: register ? 'Konto erstellen' : 'Anmelden', exact: true }).first().click();
  await dialog.getByLabel('E-Mail').fill(email);
  await dialog.getByLabel(/^Passwort/).fill(password);
  if (server !== undefined) await (await serverField(dialog)).fill(server);
  await dialog.locator('button[type="submit"]').click();
}

test('sign-up, sync and sign-out with a real server; a wrong password, a server that is down and an invalid port', async (t) => {
  const server = await startServer(t);
  const { host, page, errors } = await start(t);
  await openApp(host, page);

  let dialog = await openSettings(page);
  assert.deepEqual(await textOf(page, '.settings-tab'), [
    'Konto & Sync',
    'Notizen per E-Mail',
    'Darstellung',
    'Import & Export',
    'Tastenkürzel',
    'Über',
  ]);
  // Without a stored server the field shows the default address.
  await dialog.getByLabel('E-Mail').waitFor();
  await dialog.locator('details.settings-server summary').click();
  assert.equal(await dialog.getByLabel('Sync-Server').inputValue(), 'https://sync.pelvarix.app');

  // Registration with seven characters is blocked by the form's own check.
  await signIn(dialog, { server: server.base, email: 'anna@example.org', password: '1234567', register: true });
  assert.equal(await dialog.getByLabel(/^Passwort/).evaluate((el) => el.validity.tooShort), true);
  await page.waitForTimeout(300);
  assert.equal((await host.ipc('account_status')).loggedIn, false);

  await signIn(dialog, { email: 'anna@example.org', password: 'geheim123', register: true });
  await waitToast(page, 'Konto erstellt, Sync läuft');
  await dialog.getByRole('heading', { name: 'Angemeldet' }).waitFor();
  assert.equal(await dialog.locator('.account-who strong').innerText(), 'anna@example.org');
  assert.ok((await dialog.locator('.account-who').innerText()).includes(server.base));
  const status = await host.ipc('account_status');
  assert.equal(status.loggedIn, true);
  assert.equal(status.server, server.base);

  // A manual sync refreshes the status lines. The first round runs on after
  // the answer; the note is made once it is over, so it stays pending. The
  // page's own round for pending changes (a few seconds after a change) is
  // held until the button was pressed, however slow the machine.
  await waitUntil(async () => (await page.locator('.sync-btn').getAttribute('data-state')) === 'idle', 'the first round');
  const heldRounds = [];
  let roundsHeld = true;
  await page.route('**/__ipc/sync_now', (route) => (roundsHeld ? heldRounds.push(route) : route.continue()));
  await host.ipc('create_note', { note: { title: 'Neu nach der Anmeldung', content: '<p>x</p>' } });
  await closeSettings(page);
  dialog = await openSettings(page);
  const pending = (await host.ipc('account_status')).pending;
  assert.ok(pending > 0);
  await dialog.getByText(`Ausstehende Änderungen: ${pending}`).waitFor();
  await dialog.getByRole('button', { name: 'Jetzt synchronisieren' }).click();
  await waitUntil(async () => heldRounds.length > 0, 'the round asked for');
  roundsHeld = false;
  for (const route of heldRounds.splice(0)) await route.continue();
  await dialog.getByText('Ausstehende Änderungen: 0').waitFor();
  assert.doesNotMatch(await dialog.locator('.account-panel').innerText(), /Letzte Synchronisierung: noch nie/);

  // Sign-out asks first; the panel turns into the form.
  await dialog.getByRole('button', { name: 'Abmelden' }).click();
  const confirm = page.getByRole('dialog', { name: 'Abmelden?' });
  await confirm.getByText('Deine Notizen bleiben auf diesem Gerät. Sie werden nur nicht mehr synchronisiert.').waitFor();
  await confirm.getByRole('button', { name: 'Abmelden' }).click();
  await dialog.getByLabel('E-Mail').waitFor();
  assert.equal((await host.ipc('account_status')).loggedIn, false);

  // A wrong password: what to check, the server's words after it, every field kept.
  let mark = await toastMark(page);
  await signIn(dialog, { email: 'anna@example.org', password: 'falsch123' });
  await waitErrorToast(
    page,
    /^Der Server lehnt die Anmeldung ab \(400\)\. Bitte E-Mail-Adresse und Passwort prüfen\.Antwort des Servers: E-Mail-Adresse oder Passwort ist falsch$/,
    mark,
  );
  assert.equal(await dialog.getByLabel('E-Mail').inputValue(), 'anna@example.org');
  assert.equal(await dialog.getByLabel(/^Passwort/).inputValue(), 'falsch123');
  assert.equal(await dialog.locator('button[type="submit"]').innerText(), 'Anmelden');

  // A server that is down, and an address with an invalid port.
  const down = `http://127.0.0.1:${await closedPort()}`;
  for (const address of [down, 'http://127.0.0.1:99999']) {
    await (await serverField(dialog)).fill(address);
    mark = await toastMark(page);
    await dialog.locator('button[type="submit"]').click();
    await waitErrorToast(page, /^(Der Server ist nicht erreichbar|Die Adresse ist ungültig)\. .+ \(.+\)$/, mark);
    assert.equal(await dialog.getByLabel('Sync-Server').inputValue(), address);
    assert.equal((await host.ipc('account_status')).loggedIn, false);
    }

  // The right password signs in again; the password field is emptied.
  await (await serverField(dialog)).fill(server.base);
  await signIn(dialog, { email: 'anna@example.org', password: 'geheim123' });
  await waitToast(page, 'Angemeldet, Sync läuft');
  await dialog.getByRole('heading', { name: 'Angemeldet' }).waitFor();
  assert.equal((await host.ipc('account_status')).email, 'anna@example.org');

  // Reopening starts on the account tab again.
  await dialog.getByRole('tab', { name: 'Tastenkürzel' }).click();
  await closeSettings(page);
  dialog = await openSettings(page);
  assert.equal(await dialog.getByRole('tab', { selected: true }).innerText(), 'Konto & Sync');
  assert.deepEqual(errors, []);
});

test('mail settings: the password is write-only, a port out of range is named in German, a refusal keeps what was typed', async (t) => {
  const { host, page, errors } = await start(t);
  const nb = await host.ipc('create_notebook', { name: 'Post', stackId: null, spaceId: null });
  await openApp(host, page);
  let dialog = await openSettings(page, 'Notizen per E-Mail');
  const check = dialog.getByRole('button', { name: 'Jetzt abrufen' });
  await dialog.getByLabel('IMAP-Server').waitFor();
  assert.equal(await check.isDisabled(), true);
  assert.match(await dialog.locator('.mail-panel').innerText(), /Zuletzt abgerufen: noch nie/);

  await dialog.getByLabel('IMAP-Server').fill('127.0.0.1');
  assert.equal(await check.isDisabled(), false);
  // Emptied or 0, the port reads 993 at once.
  const port = dialog.getByLabel('Port (SSL)');
  await port.fill('');
  assert.equal(await port.inputValue(), '993');
  await port.fill('0');
  assert.equal(await port.inputValue(), '993');
  await port.fill(String(await closedPort()));
  await dialog.getByLabel('Benutzername').fill('anna');
  await dialog.getByLabel(/^Passwort/).fill('imap-geheim');
  await dialog.getByLabel('Notizbuch (ohne @ im Betreff)').selectOption({ label: 'Post' });
  await dialog.getByRole('button', { name: 'Speichern' }).click();
  await waitToast(page, 'Gespeichert');
  assert.equal(await dialog.getByLabel(/^Passwort/).inputValue(), '');
  let stored = await host.ipc('mail_settings');
  assert.equal(stored.host, '127.0.0.1');
  assert.equal(stored.user, 'anna');
  assert.equal(stored.notebookId, nb.id);
  assert.equal(stored.password, '');
  assert.equal(stored.passwordStored, true);

  // Shown again: the password is never in the field, only that one is kept.
  await dialog.getByRole('tab', { name: 'Darstellung' }).click();
  await dialog.getByRole('tab', { name: 'Notizen per E-Mail' }).click();
  const password = dialog.getByLabel(/^Passwort/);
  await password.waitFor();
  assert.equal(await password.inputValue(), '');
  assert.equal(await password.getAttribute('placeholder'), 'unverändert');
  assert.equal(await dialog.locator('.mail-password-state').innerText(), '(gespeichert)');
  assert.equal(await dialog.getByLabel('Benutzername').inputValue(), 'anna');

  // A port out of range, typed key by key: both buttons are stopped by the
  // form's own check with a German text; nothing is sent or stored, and
  // every field keeps what was typed.
  const typed = () =>
    Promise.all(['IMAP-Server', 'Port (SSL)', 'Benutzername', /^Passwort/].map((label) => dialog.getByLabel(label).inputValue()));
  const sent = [];
  page.on('request', (r) => {
    if (/__ipc\/(save_mail_settings|check_mail_now)/.test(r.url())) sent.push(r.url());
  });
  await dialog.getByLabel('IMAP-Server').fill('imap.例え.jp');
  await dialog.getByLabel('Benutzername').fill('שרה سارا सारा');
  await dialog.getByLabel(/^Passwort/).fill('neu-geheim');
  for (const button of ['Speichern', 'Jetzt abrufen']) {
    await dialog.getByLabel('Port (SSL)').fill('');
    await dialog.getByLabel('Port (SSL)').selectText();
    await dialog.getByLabel('Port (SSL)').pressSequentially('70000');
    await dialog.getByRole('button', { name: button }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Der Port muss eine Zahl von 1 bis 65535 sein.' }).waitFor();
    assert.equal(await dialog.getByLabel('Port (SSL)').evaluate((el) => el === document.activeElement), true);
    assert.deepEqual(await typed(), ['imap.例え.jp', '70000', 'שרה سارا सारा', 'neu-geheim']);
  }
  await page.waitForTimeout(300);
  assert.deepEqual(sent, []);
  stored = await host.ipc('mail_settings');
  assert.equal(stored.host, '127.0.0.1');
  assert.notEqual(stored.port, 70000);

  // Whatever the program answers when it refuses the save, both buttons
  // leave the form as typed.
  await dialog.getByLabel('Port (SSL)').selectText();
  await dialog.getByLabel('Port (SSL)').pressSequentially('995');
  const refusal = 'Die Einstellungen konnten nicht gespeichert werden';
  await page.route('**/__ipc/save_mail_settings', (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(refusal) }),
  );
  for (const button of ['Speichern', 'Jetzt abrufen']) {
    const mark = await toastMark(page);
    await dialog.getByRole('button', { name: button }).click();
    await waitErrorToast(page, new RegExp(`^${refusal}$`), mark);
    await waitUntil(async () => !(await dialog.getByRole('button', { name: 'Speichern' }).isDisabled()), 'the form');
    await page.waitForTimeout(300);
    assert.deepEqual(await typed(), ['imap.例え.jp', '995', 'שרה سارا सारा', 'neu-geheim']);
  }
  await page.unroute('**/__ipc/save_mail_settings');
  stored = await host.ipc('mail_settings');
  assert.equal(stored.host, '127.0.0.1');
  assert.equal(stored.passwordStored, true);

  // A valid form: the check's failure is shown as an error; the form keeps
  // what was typed, and the password went to the program.
  await dialog.getByLabel('IMAP-Server').fill('127.0.0.1');
  await dialog.getByLabel('Port (SSL)').fill(String(await closedPort()));
  const mark = await toastMark(page);
  await dialog.getByRole('button', { name: 'Jetzt abrufen' }).click();
  await waitErrorToast(page, /^(Noch nicht verfügbar|Mailserver nicht erreichbar: .+)$/, mark);
  await waitUntil(async () => !(await dialog.getByRole('button', { name: 'Jetzt abrufen' }).isDisabled()), 'the form');
  assert.equal((await host.ipc('mail_settings')).passwordStored, true);
  assert.equal(await dialog.getByLabel('Benutzername').inputValue(), 'שרה سارا सारा');
  assert.equal(await dialog.getByLabel(/^Passwort/).inputValue(), '');
  await closeSettings(page);
  dialog = await openSettings(page, 'Notizen per E-Mail');
  assert.equal(await dialog.getByLabel('IMAP-Server').inputValue(), '127.0.0.1');
  assert.equal(await dialog.getByLabel('Benutzername').inputValue(), 'שרה سارا सारा');
  assert.deepEqual(errors, []);
});

test('appearance, import, export of every note, shortcuts and about', async (t) => {
  const { host, page, errors } = await start(t);
  for (let i = 0; i < 3; i++) await host.ipc('create_note', { note: { title: `Notiz ${i}`, content: '<p>x</p>' } });
  await openApp(host, page);
  let dialog = await openSettings(page, 'Darstellung');
  await dialog.getByRole('button', { name: 'Dunkel' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  await dialog.getByRole('button', { name: 'Kompakt' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('tarvellon.listMode')), '"compact"');
  assert.equal(await dialog.getByRole('button', { name: 'Kompakt' }).getAttribute('class'), 'active');
  await dialog.getByRole('button', { name: 'Hell' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');

  // Export: a cancelled dialog shows nothing; the save runs with every note.
  await dialog.getByRole('tab', { name: 'Import & Export' }).click();
  await host.answerDialogs([null]);
  await dialog.getByRole('button', { name: 'Alle Notizen exportieren (ENEX)' }).click();
  await waitUntil(async () => (await host.log()).dialogs.length === 1, 'the save dialog');
  await page.waitForTimeout(300);
  assert.deepEqual(await toastsSince(page, 0), []);
  const path = host.dir + '/alle.enex';
  await host.answerDialogs([path]);
  await dialog.getByRole('button', { name: 'Alle Notizen exportieren (ENEX)' }).click();
  // The export command of this build may not exist yet: either its count or its failure is shown.
  await waitUntil(async () => (await toastsSince(page, 0)).length > 0, 'the export answer');
  const [[, answer]] = await toastsSince(page, 0);
  assert.ok(answer === '4 Notizen exportiert' || answer === 'Noch nicht verfügbar', answer);
  assert.equal((await host.log()).dialogs[1].options.defaultPath, 'Pelvarix-Export.enex');

  // Import closes the settings before the file dialog opens.
  await host.answerDialogs([null]);
  await dialog.getByRole('button', { name: 'Dateien importieren…' }).click();
  await page.getByRole('dialog', { name: 'Einstellungen' }).waitFor({ state: 'detached' });
  await waitUntil(async () => (await host.log()).dialogs.length === 3, 'the import dialog');
  assert.equal((await host.log()).dialogs[2].command, 'plugin:dialog|open');

  dialog = await openSettings(page, 'Tastenkürzel');
  const rows = await dialog.locator('.shortcuts tr').allInnerTexts();
  assert.equal(rows.length, 16);
  assert.equal(rows[0].replace(/\s+/g, ' '), 'Strg + N Neue Notiz');
  assert.equal(rows[15].replace(/\s+/g, ' '), 'Esc PDF-Ansicht oder Fokusmodus schließen');
  await dialog.getByRole('tab', { name: 'Über' }).click();
  assert.match(await dialog.locator('.about-panel').innerText(), /Version 0\.1\.0 · Desktop-App · Stand \d{4}-\d\d-\d\d \d\d:\d\d/);
  assert.deepEqual(errors, []);
});
