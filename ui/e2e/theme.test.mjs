import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { SCREENSHOT_DIR, start, waitUntil } from './harness.mjs';

const theme = (page) => page.getAttribute('html', 'data-theme');
const colours = (page) =>
  page.evaluate(() => ({
    bg: getComputedStyle(document.body).backgroundColor,
    sidebar: getComputedStyle(document.querySelector('.sidebar')).backgroundColor,
  }));

test('the theme follows the setting and the system preference', async (t) => {
  const { host, page } = await start(t, { colorScheme: 'light' });
  await page.goto(host.url);
  await page.waitForSelector('.app');
  assert.equal(await theme(page), 'light');
  assert.deepEqual(await colours(page), { bg: 'rgb(244, 247, 251)', sidebar: 'rgb(10, 18, 34)' });

  // "system" follows a change of the system's preference at once.
  await page.emulateMedia({ colorScheme: 'dark' });
  await waitUntil(async () => (await theme(page)) === 'dark', 'the dark theme');
  assert.deepEqual(await colours(page), { bg: 'rgb(11, 15, 23)', sidebar: 'rgb(7, 11, 20)' });

  // A stored theme wins over the system.
  await page.evaluate(() => localStorage.setItem('tarvellon.theme', '"light"'));
  await page.reload();
  await page.waitForSelector('.app');
  assert.equal(await theme(page), 'light');
  await page.evaluate(() => localStorage.setItem('tarvellon.theme', '"dark"'));
  await page.emulateMedia({ colorScheme: 'light' });
  await page.reload();
  await page.waitForSelector('.app');
  assert.equal(await theme(page), 'dark');
});

test('screenshots of the frame in light and dark', async (t) => {
  const { host, page } = await start(t, { colorScheme: 'light' });
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.goto(host.url);
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  await waitUntil(async () => (await page.locator('.editor-pane .note-title').count()) === 1, 'the open note');
  await page.waitForSelector('.sync-btn[data-state="offline"]');
  for (const name of ['light', 'dark']) {
    await page.evaluate((v) => localStorage.setItem('tarvellon.theme', JSON.stringify(v)), name);
    await page.reload();
    await page.waitForSelector('.editor-pane .note-title');
    await page.waitForSelector('.sync-btn[data-state="offline"]');
    assert.equal(await theme(page), name);
    const file = join(SCREENSHOT_DIR, `frame-${name}.png`);
    await page.screenshot({ path: file });
  }
});
