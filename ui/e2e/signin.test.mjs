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
import { cleanup, removeFolder, start, waitUntil } from './harness.mjs';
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
    await waitUntil(
      async () => JSON.stringify(await toastTexts(page)) === JSON.stringify(['Antwort des Servers: „E-Mail-Adresse oder Passwort ist falsch“']),
      'one marked toast',
    ).catch(async (err) => {
      throw new Error(`${err.message}; shown: ${JSON.stringify(await toastTexts(page))}`);
    });
    assert.equal(await dialog.getByLabel(/^Passwort/).inputValue(), 'falsch123');

    // Five megabytes with a direction override: a few hundred clean characters.
    await dialog.getByLabel('Sync-Server').fill(hostile.base);
    await dialog.locator('button[type="submit"]').click();
    await waitUntil(async () => (await toastTexts(page))[0]?.includes('xxx'), 'the hostile answer');
    const [cut] = await toastTexts(page);
    assert.equal(cut, `Antwort des Servers: „E-Mail-Adresse oder Passwort ist falsch ${'x'.repeat(260)}…“`);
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
