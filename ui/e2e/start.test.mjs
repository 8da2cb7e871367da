import assert from 'node:assert/strict';
import { test } from 'node:test';
import { start, textOf, waitUntil, valuesOf } from './harness.mjs';

test('the page starts inside the program and shows the seeded store', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await page.waitForSelector('.app');
  assert.equal(await page.title(), 'Pelvarix');
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  // The first start shows the home view.
  await page.waitForSelector('.home-pane');

  await waitUntil(async () => (await textOf(page, '.nav-item .nav-label')).includes('Erstes Notizbuch'), 'the notebook');
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  await page.waitForSelector('.note-row');
  assert.deepEqual(await textOf(page, '.note-row-title'), ['Willkommen bei Pelvarix']);
  assert.equal(await page.locator('.nav-item', { hasText: 'Alle Notizen' }).locator('.nav-count').textContent(), '1');
  // The first note of the view opens by itself.
  await waitUntil(async () => (await valuesOf(page, '.editor-pane .note-title'))[0] === 'Willkommen bei Pelvarix', 'the open note');
  assert.deepEqual(errors, []);
});

test('the sync state is offline without an account', async (t) => {
  const { host, page } = await start(t);
  await page.goto(host.url);
  const button = page.locator('.sync-btn');
  await waitUntil(async () => (await button.getAttribute('data-state')) === 'offline', 'the offline state');
  assert.equal((await button.textContent()).trim(), 'Nur lokal');
  assert.equal(await button.getAttribute('title'), 'Jetzt synchronisieren');
  // Pressing it runs the sync again with the same answer.
  await button.click();
  await page.waitForTimeout(200);
  assert.equal(await button.getAttribute('data-state'), 'offline');
});

test('outside the program the page runs as the browser companion with its own seeded database', async (t) => {
  const { host, page, errors } = await start(t);
  await page.route('**/__devhost/bridge.js', (route) => route.abort());
  await page.goto(host.url);
  await page.waitForSelector('.app');
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  await waitUntil(async () => (await textOf(page, '.note-row-title')).join() === 'Willkommen bei Pelvarix', 'the seeded note');
  // The companion's data lives in the browser: the program's store saw no call.
  assert.equal((await host.ipc('list_notes', { query: {} })).length, 1);
  await page.keyboard.press('Control+n');
  await waitUntil(async () => (await textOf(page, '.note-row-title')).length === 2, 'two notes');
  assert.equal((await host.ipc('list_notes', { query: {} })).length, 1);
  await page.reload();
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  await waitUntil(async () => (await textOf(page, '.note-row-title')).length === 2, 'two notes after the reload');
  assert.equal(await page.locator('.outside-notice').count(), 0);
  // Only the refused bridge script failed to load.
  assert.deepEqual(errors.filter((e) => !/Failed to load resource: net::ERR_FAILED/.test(e)), []);
});
