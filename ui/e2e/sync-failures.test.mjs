// Sync failures as the settings show them, against a real server: one
// behind a gateway on 127.0.0.1 that can be made to answer 502.
import assert from 'node:assert/strict';
import { request as httpRequest, createServer } from 'node:http';
import { mkdir } from 'node:fs/promises';
import { connect } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import { cleanup, SCREENSHOT_DIR, start, waitUntil } from './harness.mjs';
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

// The widths of a toast's text and button, and of the longest word in each.
const toastWidths = (toast) =>
  toast.evaluate((el) => {
    const measure = (part) => {
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = getComputedStyle(part).font;
      const words = part.textContent.split(/\s+/).filter((w) => w !== '');
      return { width: part.getBoundingClientRect().width, longest: Math.max(...words.map((w) => ctx.measureText(w).width)) };
    };
    return { text: measure(el.querySelector('.toast-text')), action: measure(el.querySelector('.toast-action')) };
  });

for (const size of [
  { width: 800, height: 600 },
  { width: 681, height: 600 },
]) {
  test(`an address without a scheme at a plain-http server: the http:// address is offered, wrapped by words and clear of the form at ${size.width}×${size.height}`, async (t) => {
    const server = await startServer(t);
    const { host, page, errors } = await start(t, { viewport: size });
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
    await mkdir(SCREENSHOT_DIR, { recursive: true });
    await page.screenshot({ path: join(SCREENSHOT_DIR, `signin-http-offer-${size.width}.png`) });
    // Text and button break between words, never inside one.
    const widths = await toastWidths(toast);
    for (const part of ['text', 'action']) {
      const { width, longest } = widths[part];
      assert.ok(width + 1 >= longest, `${part} ${width} px wide, its longest word ${longest} px`);
    }
    // Neither the form nor anything in it is covered, and the toast is in the window.
    const shown = await toast.boundingBox();
    assert.ok(shown.x >= 0 && shown.x + shown.width <= size.width, JSON.stringify(shown));
    assert.ok(shown.y >= 0 && shown.y + shown.height <= size.height, JSON.stringify(shown));
    const form = await dialog.locator('form').boundingBox();
    assert.ok(!overlap(shown, form), `toast ${JSON.stringify(shown)} over the form ${JSON.stringify(form)}`);

    // One click takes the offered address and signs in with it.
    await toast.getByRole('button', { name: `„${server.base}“ verwenden` }).click();
    await dialog.getByRole('heading', { name: 'Angemeldet' }).waitFor();
    const status = await host.ipc('account_status');
    assert.equal(status.loggedIn, true);
    assert.equal(status.server, server.base);
    assert.deepEqual(errors, []);
  });
}
