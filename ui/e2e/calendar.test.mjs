// The calendar link of the settings dialog against a real sync server: the
// link answers, "Neu erzeugen" gives a new one and the old one answers 404.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { start, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { waitToast } from './ui-helpers.mjs';

test('the calendar link, and a reset that retires the old link', async (t) => {
  const server = await startServer(t);
  const { host, page, errors } = await start(t);
  await host.ipc('account_login', { server: server.base, email: 'kalender@example.org', password: 'geheim123', register: true });
  await page.goto(host.url);
  await page.waitForSelector('.app');
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  const field = dialog.getByRole('textbox', { name: 'Kalender-Link' });
  await waitUntil(async () => (await field.count()) === 1 && (await field.inputValue()) !== 'Lade…', 'the link').catch(
    async (err) => {
      throw new Error(`${err.message}; box: ${await dialog.locator('.calendar-box').innerText()}`);
    },
  );
  const first = new URL(await field.inputValue(), server.base).href;
  const feed = await fetch(first);
  assert.equal(feed.status, 200);
  assert.match(feed.headers.get('content-type'), /^text\/calendar/);
  assert.match(await feed.text(), /BEGIN:VCALENDAR/);

  await dialog.getByRole('button', { name: 'Neu erzeugen' }).click();
  const confirm = page.getByRole('dialog', { name: 'Neuen Link erzeugen?' });
  await confirm.getByText('Der bisherige Link funktioniert danach nicht mehr. Du musst den Kalender neu abonnieren.').waitFor();
  assert.equal(await confirm.locator('.btn-danger').innerText(), 'Neu erzeugen');
  await confirm.locator('.btn-danger').click();
  await waitToast(page, 'Neuer Link erzeugt');
  const second = new URL(await field.inputValue(), server.base).href;
  assert.notEqual(second, first);
  assert.equal((await fetch(first)).status, 404);
  assert.equal((await fetch(second)).status, 200);
  assert.deepEqual(await textOf(page, '.toast-error .toast-text'), []);
  assert.deepEqual(errors, []);
});

test('a failing calendar request shows its text inside the box', async (t) => {
  const server = await startServer(t);
  const { host, page, errors } = await start(t);
  await host.ipc('account_login', { server: server.base, email: 'kaputt@example.org', password: 'geheim123', register: true });
  await page.goto(host.url);
  await page.waitForSelector('.app');
  await server.stop();
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const box = page.getByRole('dialog', { name: 'Einstellungen' }).locator('.calendar-box');
  await box.locator('.form-error').waitFor();
  assert.match(await box.locator('.form-error').innerText(), /^(Der Server ist nicht erreichbar\. .+|Noch nicht verfügbar)$/);
  assert.equal(await box.getByRole('textbox', { name: 'Kalender-Link' }).count(), 0);
  // The live channel's reconnects to the stopped server are logged by the browser itself.
  assert.deepEqual(errors.filter((e) => !/^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/api\/live\?/.test(e)), []);
});
