// Sync failures as the settings show them, against a real server: one
// behind a gateway on 127.0.0.1 that can be made to answer 502.
import assert from 'node:assert/strict';
import { request as httpRequest, createServer } from 'node:http';
import { connect } from 'node:net';
import { test } from 'node:test';
import { cleanup, start, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { waitToast } from './ui-helpers.mjs';

// Passes every request on to `target`, or answers 502 while `failing`.
async function startGateway(t, target) {
  const to = new URL(target);
  const gateway = { failing: false, base: '' };
  const server = createServer((req, res) => {
    if (gateway.failing) {
      res.writeHead(502, { 'content-type': 'text/html' });
      res.end('<html><body><h1>502 Bad Gateway</h1></body></html>');
      return;
    }
    const up = httpRequest(
      { host: to.hostname, port: to.port, path: req.url, method: req.method, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  // The live channel goes through as it is.
  server.on('upgrade', (req, socket, head) => {
    const up = connect(Number(to.port), to.hostname, () => {
      let text = `${req.method} ${req.url} HTTP/1.1\r\n`;
      for (let i = 0; i < req.rawHeaders.length; i += 2) text += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
      up.write(text + '\r\n');
      up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  gateway.base = `http://127.0.0.1:${server.address().port}`;
  cleanup(t, async () => {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  });
  return gateway;
}

async function openSettings(page) {
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.waitFor();
  return dialog;
}

async function register(dialog, server) {
  await dialog.getByRole('button', { name: 'Konto erstellen', exact: true }).first().click();
  await dialog.getByLabel('E-Mail').fill('anna@example.org');
  await dialog.getByLabel(/^Passwort/).fill('geheim123');
  await dialog.locator('details.settings-server summary').click();
  await dialog.getByLabel('Sync-Server').fill(server);
}

test('"Jetzt synchronisieren" shows the outcome of its round, also when the gateway answers 502', async (t) => {
  const server = await startServer(t);
  const gateway = await startGateway(t, server.base);
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await page.waitForSelector('.app');

  const dialog = await openSettings(page);
  await register(dialog, gateway.base);
  await dialog.locator('button[type="submit"]').click();
  await waitToast(page, 'Konto erstellt, Sync läuft');
  await dialog.getByRole('heading', { name: 'Angemeldet' }).waitFor();
  await waitUntil(async () => (await page.locator('.sync-btn').getAttribute('data-state')) === 'idle', 'the first round');

  const button = dialog.getByRole('button', { name: 'Jetzt synchronisieren' });
  const outcome = dialog.locator('.sync-outcome');
  const shows = async (text) => {
    await waitUntil(async () => (await outcome.count()) === 1 && (await outcome.innerText()) === text, `"${text}"`).catch(
      async (err) => {
        throw new Error(`${err.message}; shown: ${await dialog.locator('.account-panel').innerText()}`);
      },
    );
  };
  const failure = 'Der Server ist gerade nicht erreichbar (502). Später erneut versuchen.';
  for (const [failing, text] of [
    [false, 'Synchronisierung abgeschlossen.'],
    [true, failure],
    [false, 'Synchronisierung abgeschlossen.'],
  ]) {
    gateway.failing = failing;
    await host.ipc('create_note', { note: { title: `Notiz ${text}`, content: '<p>x</p>' } });
    await button.click();
    await shows(text);
    await waitUntil(async () => !(await button.isDisabled()), 'the button');
    assert.equal(await outcome.getAttribute('role'), failing ? 'alert' : 'status');
    if (failing) {
      // The sidebar learns of the failure through its own event, which may come after the answer.
      await waitUntil(async () => (await page.locator('.sync-btn').getAttribute('title')) === failure, 'the sidebar');
    }
  }
  assert.equal((await host.ipc('account_status')).pending, 0);
  assert.deepEqual(errors, []);
});

const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

test('an address without a scheme at a plain-http server: the http:// address is offered, clear of the form at 800×600', async (t) => {
  const server = await startServer(t);
  const { host, page, errors } = await start(t, { viewport: { width: 800, height: 600 } });
  await page.goto(host.url);
  await page.waitForSelector('.app');
  const dialog = await openSettings(page);
  const typed = server.base.replace('http://', '');
  await register(dialog, typed);
  await dialog.locator('button[type="submit"]').click();

  const toast = page.locator('.toast-error');
  await toast.waitFor();
  assert.equal(
    await toast.locator('.toast-text').innerText(),
    `Der Server unter „${typed}“ spricht http, nicht https. Bitte die Adresse „${server.base}“ verwenden.`,
  );
  assert.equal((await host.ipc('account_status')).loggedIn, false);
  // Neither the address field nor the button is covered.
  const shown = await toast.boundingBox();
  for (const covered of [dialog.getByLabel('Sync-Server'), dialog.locator('button[type="submit"]')]) {
    const box = await covered.boundingBox();
    assert.ok(!overlap(shown, box), `toast ${JSON.stringify(shown)} over ${JSON.stringify(box)}`);
    assert.ok(shown.y >= 0 && shown.y + shown.height <= 600);
  }

  // One click takes the offered address and signs in with it.
  await toast.getByRole('button', { name: `„${server.base}“ verwenden` }).click();
  await dialog.getByRole('heading', { name: 'Angemeldet' }).waitFor();
  const status = await host.ipc('account_status');
  assert.equal(status.loggedIn, true);
  assert.equal(status.server, server.base);
  assert.deepEqual(errors, []);
});
