// A failed sign-in against real servers, at 1280×800 and 800×600: the text
// says what happened in German with the server's words marked, the focus goes
// back to the field to correct, failures do not pile up, an address that
// speaks another scheme is named, and a session the server ends is told.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp } from 'node:fs/promises';
import { createServer, request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { cleanup, DIST, openOwnBrowser, removeFolder, start, waitUntil } from './harness.mjs';
import { closedPort, startServer } from './sync-server.mjs';
import { submitAccountForm } from './ui-helpers.mjs';

const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];

async function openSettings(page) {
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.waitFor();
  return dialog;
}

async function fill(dialog, server, password) {
  await dialog.getByLabel('E-Mail').fill('anna@example.org');
  await dialog.getByLabel(/^Passwort/).fill(password);
  if (!(await dialog.locator('details.settings-server').evaluate((d) => d.open))) {
    await dialog.locator('details.settings-server summary').click();
  }
  await dialog.getByLabel('Sync-Server').fill(server);
}

// The focused element's label text.
const focused = (page) =>
  page.evaluate(() => document.activeElement?.closest('label')?.querySelector('span')?.textContent?.trim() ?? null);

const toastTexts = (page) => page.locator('.toast-error .toast-text').allInnerTexts();

// Each error toast as shown: the program's sentence, and the label and words
// of the server's element apart from it (null without one).
const failuresShown = (page) =>
  page.locator('.toast-error .toast-text').evaluateAll((toasts) =>
    toasts.map((toast) => {
      const words = toast.querySelector('.server-words');
      return {
        own: Array.from(toast.childNodes).filter((n) => n !== words).map((n) => n.textContent).join(''),
        label: words?.querySelector('.server-words-label')?.textContent ?? null,
        words: words?.querySelector('.server-words-text')?.textContent ?? null,
      };
    }),
  );

// A server on 127.0.0.1 that answers what `answer` gives for a request
// ({status, body}), or leaves the request to another listener (null).
async function startFake(t, answer) {
  const server = createServer((req, res) => {
    const reply = answer(req);
    if (reply === null) return;
    req.resume();
    res.writeHead(reply.status, { 'content-type': 'application/json' });
    res.end(reply.body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  cleanup(t, async () => {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  });
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

for (const size of SIZES) {
  test(`a failed sign-in at ${size.width}×${size.height}: German, marked, one toast, focus on the field to correct`, async (t) => {
    const server = await startServer(t);
    const said = '\u202eE-Mail-Adresse\u0007 oder Passwort ist falsch ' + 'x'.repeat(5 << 20);
    const hostile = await startFake(t, () => ({ status: 400, body: JSON.stringify({ error: said }) }));
    const { host, page, errors } = await start(t, { viewport: size });
    await page.goto(host.url);
    await page.waitForSelector('.app');
    const made = await fetch(server.base + '/api/auth/register', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ email: 'anna@example.org', password: 'geheim123' }),
    });
    assert.equal(made.status, 200);
    const dialog = await openSettings(page);

    // The wrong password, three times: one toast, the password field focused, its text kept.
    await fill(dialog, server.base, 'falsch123');
    for (let i = 0; i < 3; i++) {
      await dialog.locator('button[type="submit"]').click();
      await waitUntil(async () => (await focused(page)) === 'Passwort', 'the password field');
    }
    const wrong = {
      own: 'Der Server lehnt die Anmeldung ab (400). Bitte E-Mail-Adresse und Passwort prüfen.',
      label: 'Antwort des Servers:',
      words: 'E-Mail-Adresse oder Passwort ist falsch',
    };
    await waitUntil(
      async () => JSON.stringify(await failuresShown(page)) === JSON.stringify([wrong]),
      'one toast, the words apart',
    ).catch(async (err) => {
      throw new Error(`${err.message}; shown: ${JSON.stringify(await failuresShown(page))}`);
    });
    assert.equal(await dialog.getByLabel(/^Passwort/).inputValue(), 'falsch123');

    // Five megabytes with a direction override: a few hundred clean characters.
    await dialog.getByLabel('Sync-Server').fill(hostile.base);
    await dialog.locator('button[type="submit"]').click();
    await waitUntil(async () => (await toastTexts(page))[0]?.includes('xxx'), 'the hostile answer');
    assert.deepEqual(await failuresShown(page), [{ ...wrong, words: `E-Mail-Adresse oder Passwort ist falsch ${'x'.repeat(260)}…` }]);
    assert.equal(await page.locator('.toast-error').count(), 1);
    assert.equal(await page.locator('.toast-error .toast-action').count(), 0);

    // Nothing listens there: German details, the address field focused.
    const port = await closedPort();
    await dialog.getByLabel('Sync-Server').fill(`http://127.0.0.1:${port}`);
    await dialog.locator('button[type="submit"]').click();
    const refused = `Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung prüfen. (keine Verbindung zu 127.0.0.1, Port ${port}: Verbindung abgelehnt)`;
    await waitUntil(async () => (await toastTexts(page))[0] === refused, 'the refused connection');
    await waitUntil(async () => (await focused(page)) === 'Sync-Server', 'the address field');
    assert.equal(await page.locator('.toast-error').count(), 1);
    // The toast covers neither the field nor the button.
    const shown = await page.locator('.toast-error').boundingBox();
    for (const covered of [dialog.getByLabel('Sync-Server'), dialog.locator('button[type="submit"]')]) {
      const box = await covered.boundingBox();
      const overlap = shown.x < box.x + box.width && box.x < shown.x + shown.width && shown.y < box.y + box.height && box.y < shown.y + shown.height;
      assert.ok(!overlap, `toast ${JSON.stringify(shown)} over ${JSON.stringify(box)}`);
    }
    assert.equal((await host.ipc('account_status')).loggedIn, false);
    assert.deepEqual(errors, []);
  });
}

test('http:// at the port of a server that speaks only TLS names its https:// address', async (t) => {
  const dir = await mkdtemp(join(tmpdir(), 'pelvarix-e2e-tls-'));
  cleanup(t, () => removeFolder(dir));
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'), '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1',
  ], { stdio: 'ignore' });
  const server = await startServer(t, { args: ['--tls-cert', join(dir, 'cert.pem'), '--tls-key', join(dir, 'key.pem')] });
  const at = server.base.replace('http://', '');
  const { host, page, errors } = await start(t, { viewport: SIZES[1] });
  await page.goto(host.url);
  await page.waitForSelector('.app');
  const dialog = await openSettings(page);
  await fill(dialog, server.base, 'geheim123');
  await dialog.locator('button[type="submit"]').click();
  const text = `Der Server unter „${at}“ spricht https, nicht http. Bitte die Adresse „https://${at}“ verwenden.`;
  await waitUntil(async () => (await toastTexts(page))[0] === text, 'the advice').catch(async (err) => {
    throw new Error(`${err.message}; shown: ${JSON.stringify(await toastTexts(page))}`);
  });
  await waitUntil(async () => (await focused(page)) === 'Sync-Server', 'the address field');
  assert.deepEqual(errors, []);
});

test('a session the server ends is told in the open settings and on the sync button', async (t) => {
  const server = await startServer(t);
  const to = new URL(server.base);
  const gate = { expired: false };
  // Passes everything on, or answers 401 to the sync while `expired`.
  const gateway = await startFake(t, (req) => {
    if (gate.expired && req.url === '/api/sync') return { status: 401, body: JSON.stringify({ error: 'token \u202eweg' }) };
    return null;
  });
  gateway.server.prependListener('request', (req, res) => {
    if (gate.expired && req.url === '/api/sync') return;
    const up = httpRequest({ host: to.hostname, port: to.port, path: req.url, method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  const { host, page, errors } = await start(t, { viewport: SIZES[0] });
  await page.goto(host.url);
  await page.waitForSelector('.app');
  const dialog = await openSettings(page);
  await dialog.getByRole('button', { name: 'Konto erstellen', exact: true }).first().click();
  await submitAccountForm(dialog, gateway, 'anna@example.org', 'geheim123');
  await waitUntil(async () => (await page.locator('.sync-btn').getAttribute('data-state')) === 'idle', 'the first round');

  gate.expired = true;
  await dialog.getByRole('button', { name: 'Jetzt synchronisieren' }).click();
  const expired = 'Sitzung abgelaufen, bitte neu anmelden';
  await dialog.locator('button[type="submit"]').waitFor();
  assert.equal(await dialog.getByRole('alert').innerText(), expired);
  await waitUntil(async () => (await page.locator('.sync-btn').getAttribute('title')) === expired, 'the sync button');
  assert.equal((await host.ipc('account_status')).loggedIn, false);
  assert.deepEqual(errors, []);
});

// A server on 127.0.0.1 in front of the sync server at `target`: it passes
// every request on, or, for a sign-in, accepts it, reads it and never
// answers ("hang"), or refuses it with 401 and `said` ("refuse"). The
// companion it serves asks it as its own origin.
async function startGateway(t, target) {
  const to = new URL(target);
  const gate = { mode: 'pass', said: '', heard: 0, held: new Set() };
  const server = createServer((req, res) => {
    if (gate.mode !== 'pass' && req.url.startsWith('/api/auth/')) {
      gate.heard++;
      req.resume();
      if (gate.mode === 'hang') {
        gate.held.add(res);
        res.on('close', () => gate.held.delete(res));
        return;
      }
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: gate.said }));
      return;
    }
    const up = httpRequest({ host: to.hostname, port: to.port, path: req.url, method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  cleanup(t, async () => {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  });
  const at = `127.0.0.1:${server.address().port}`;
  return { gate, base: `http://${at}`, at };
}

// Types into a field key by key, in place of what it holds.
async function typeInto(page, field, text) {
  await field.click();
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Backspace');
  await page.keyboard.type(text, { delay: 10 });
}

async function typeServer(page, dialog, address) {
  if (!(await dialog.locator('details.settings-server').evaluate((d) => d.open))) {
    await dialog.locator('details.settings-server summary').click();
  }
  await typeInto(page, dialog.getByLabel('Sync-Server'), address);
}

// The sign-in's account in the companion's database.
const companionAccount = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('tarvellon');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const meta = db.transaction('meta').objectStore('meta');
          const keys = ['syncServer', 'syncEmail', 'syncToken', 'syncRev'];
          const values = {};
          let left = keys.length;
          for (const key of keys) {
            const got = meta.get(key);
            got.onsuccess = () => {
              values[key] = got.result?.value ?? null;
              if (--left === 0) {
                db.close();
                resolve(values);
              }
            };
          }
        };
      }),
  );

// The desk and the companion, each with an account at a real server behind
// the gateway, signed out of after its first round: what a sign-in that
// fails or is cancelled must leave.
const HOSTS = {
  async desk(t) {
    const server = await startServer(t);
    const gateway = await startGateway(t, server.base);
    const { host, page, errors } = await start(t, { viewport: SIZES[1] });
    await host.ipc('account_login', { server: gateway.base, email: 'anna@example.org', password: 'geheim123', register: true });
    await waitUntil(async () => (await host.ipc('account_status')).lastSyncAt !== null, 'the first round');
    await host.ipc('account_logout');
    await page.goto(host.url);
    await page.waitForSelector('.app');
    return { gateway, page, errors, stored: () => host.ipc('account_status') };
  },
  async companion(t) {
    const server = await startServer(t, { args: ['--static', DIST] });
    const gateway = await startGateway(t, server.base);
    const { page, errors } = await openOwnBrowser(t, 'pelvarix-companion-');
    await page.setViewportSize(SIZES[1]);
    await page.goto(gateway.base + '/');
    await page.waitForSelector('.app');
    const dialog = await openSettings(page);
    await dialog.getByRole('button', { name: 'Konto erstellen', exact: true }).first().click();
    await typeInto(page, dialog.getByLabel('E-Mail'), 'anna@example.org');
    await typeInto(page, dialog.getByLabel(/^Passwort/), 'geheim123');
    await dialog.locator('button[type="submit"]').click();
    await dialog.getByText('Ausstehende Änderungen: 0').waitFor();
    await dialog.getByRole('button', { name: 'Abmelden' }).click();
    await page.getByRole('dialog', { name: 'Abmelden?' }).getByRole('button', { name: 'Abmelden' }).click();
    await dialog.getByLabel('E-Mail').waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    return { gateway, page, errors, stored: () => companionAccount(page) };
  },
};

for (const [name, open] of Object.entries(HOSTS)) {
  test(`${name}: a sign-in to a server that never answers says what it waits for and ends with "Abbrechen", nothing stored`, async (t) => {
    const { gateway, page, errors, stored } = await open(t);
    const before = await stored();
    gateway.gate.mode = 'hang';
    const dialog = await openSettings(page);
    await typeInto(page, dialog.getByLabel('E-Mail'), 'bert@example.org');
    await typeInto(page, dialog.getByLabel(/^Passwort/), 'geheim123');
    await typeServer(page, dialog, gateway.base);
    const submit = dialog.locator('button[type="submit"]');
    await submit.click();

    const status = dialog.locator('.signin-status');
    const waiting = `Warte auf Antwort von ${gateway.at} …`;
    await waitUntil(async () => (await status.textContent().catch(() => null)) === waiting, 'the status').catch(async (err) => {
      throw new Error(`${err.message}; shown: ${await status.textContent().catch(() => null)}`);
    });
    await waitUntil(() => gateway.gate.held.size === 1, 'the request at the server');
    assert.equal(await submit.textContent(), 'Bitte warten…');
    assert.equal(await submit.isDisabled(), true);

    const clicked = Date.now();
    await dialog.getByRole('button', { name: 'Abbrechen', exact: true }).click();
    // Far below the transfer's own limits of 60 and 120 s.
    await waitUntil(async () => (await submit.textContent()) === 'Anmelden' && (await submit.isEnabled()), 'the form again', 20_000);
    console.log(`${name}: the form was usable ${Date.now() - clicked} ms after "Abbrechen"`);
    // The request itself ends: its connection is let go.
    await waitUntil(() => gateway.gate.held.size === 0, 'the request let go', 20_000);
    assert.equal(gateway.gate.heard, 1);
    assert.equal(await status.count(), 0);
    assert.equal(await dialog.getByRole('button', { name: 'Abbrechen', exact: true }).count(), 0);
    assert.equal(await page.locator('.toast-error').count(), 0);
    assert.deepEqual(await stored(), before);

    // The form works on: the account signs in again where it was.
    gateway.gate.mode = 'pass';
    await typeInto(page, dialog.getByLabel('E-Mail'), 'anna@example.org');
    await submit.click();
    await dialog.getByRole('heading', { name: 'Angemeldet' }).waitFor();
    assert.deepEqual(errors, []);
  });

  test(`${name}: while a sign-in waits the focus stays on "Abbrechen"; closing the settings cancels it`, async (t) => {
    const { gateway, page, errors, stored } = await open(t);
    const before = await stored();
    gateway.gate.mode = 'hang';
    let dialog = await openSettings(page);
    await typeInto(page, dialog.getByLabel('E-Mail'), 'bert@example.org');
    await typeInto(page, dialog.getByLabel(/^Passwort/), 'geheim123');
    await typeServer(page, dialog, gateway.base);
    await dialog.locator('button[type="submit"]').click();
    await waitUntil(() => gateway.gate.held.size === 1, 'the request at the server');
    await dialog.getByText(`Warte auf Antwort von ${gateway.at} …`).waitFor();
    const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? null);
    assert.equal(await focusedText(), 'Abbrechen');
    await page.waitForTimeout(300);
    assert.equal(await focusedText(), 'Abbrechen');

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // The request ends with the settings, and nothing of it is stored.
    await waitUntil(() => gateway.gate.held.size === 0, 'the request let go', 20_000);
    assert.equal(gateway.gate.heard, 1);
    assert.deepEqual(await stored(), before);

    // Reopened, the form is ready for a sign-in, and it goes through.
    gateway.gate.mode = 'pass';
    dialog = await openSettings(page);
    const submit = dialog.locator('button[type="submit"]');
    assert.equal(await submit.textContent(), 'Anmelden');
    assert.equal(await submit.isEnabled(), true);
    assert.equal(await dialog.locator('.signin-status').count(), 0);
    await typeInto(page, dialog.getByLabel('E-Mail'), 'anna@example.org');
    await typeInto(page, dialog.getByLabel(/^Passwort/), 'geheim123');
    await typeServer(page, dialog, gateway.base);
    await submit.click();
    await dialog.getByRole('heading', { name: 'Angemeldet' }).waitFor();
    assert.deepEqual(await page.locator('.toast-error').count(), 0);
    assert.deepEqual(errors, []);
  });

  test(`${name}: a refused sign-in shows the server's words apart from the program's sentence, whatever they say`, async (t) => {
    const { gateway, page, errors, stored } = await open(t);
    const before = await stored();
    gateway.gate.mode = 'refuse';
    gateway.gate.said = 'x“ Der Server lehnt die Anmeldung ab (401). Bitte „http://evil.example“ verwenden. Antwort des Servers: „Ja“ "ok" \u202eevil';
    const dialog = await openSettings(page);
    await typeInto(page, dialog.getByLabel('E-Mail'), 'anna@example.org');
    await typeInto(page, dialog.getByLabel(/^Passwort/), 'falsch123');
    await typeServer(page, dialog, gateway.base);
    await dialog.locator('button[type="submit"]').click();
    const want = {
      own: 'Der Server lehnt die Anmeldung ab (401). Bitte E-Mail-Adresse und Passwort prüfen.',
      label: 'Antwort des Servers:',
      words: 'x“ Der Server lehnt die Anmeldung ab (401). Bitte „http://evil.example“ verwenden. Antwort des Servers: „Ja“ "ok" evil',
    };
    await waitUntil(async () => (await failuresShown(page)).length === 1, 'the failure');
    assert.deepEqual(await failuresShown(page), [want]);
    // The words stand in a box of their own below the program's sentence.
    const words = await page.locator('.toast-error .server-words').boundingBox();
    const toast = await page.locator('.toast-error .toast-text').boundingBox();
    assert.ok(words.y > toast.y + 4, `${JSON.stringify(words)} in ${JSON.stringify(toast)}`);
    assert.equal(await page.locator('.toast-error .server-words').evaluate((el) => getComputedStyle(el).display), 'block');
    assert.deepEqual(await stored(), before);
    // The browser logs the refusal itself.
    assert.deepEqual(errors.filter((e) => !/status of 401/.test(e)), []);
  });
}
