import assert from 'node:assert/strict';
import { test } from 'node:test';
import { start, waitUntil } from './harness.mjs';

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

// Text colour against the colour that is really behind it (the first
// ancestor with an opaque background), as a WCAG contrast ratio.
const contrasts = (page, selectors) =>
  page.evaluate((sels) => {
    const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const behind = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length === 3 || (c.length === 4 && c[3] === 1)) return c.slice(0, 3);
      }
      return rgb(getComputedStyle(document.body).backgroundColor).slice(0, 3);
    };
    return Object.fromEntries(
      sels.map((sel) => {
        const el = document.querySelector(sel);
        if (!el) return [sel, 0];
        const a = lum(rgb(getComputedStyle(el).color).slice(0, 3));
        const b = lum(behind(el));
        return [sel, Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 10) / 10];
      }),
    );
  }, selectors);

test('the text of the frame stays readable in the light and the dark theme', async (t) => {
  const { host, page } = await start(t, { colorScheme: 'light' });
  await page.goto(host.url);
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  await waitUntil(async () => (await page.locator('.editor-pane .note-title').count()) === 1, 'the open note');
  const texts = ['.sidebar .nav-item .nav-label', '.list-head h2, .list-head .title', '.note-row .note-row-title', '.editor-content'];
  for (const name of ['light', 'dark']) {
    await page.evaluate((v) => localStorage.setItem('tarvellon.theme', JSON.stringify(v)), name);
    await page.reload();
    await page.waitForSelector('.editor-pane .note-title');
    await page.waitForSelector('.note-row .note-row-title');
    assert.equal(await theme(page), name);
    const ratios = await contrasts(page, texts);
    for (const [sel, ratio] of Object.entries(ratios)) {
      assert.ok(ratio >= 4.5, `${name}: ${sel} has contrast ${ratio}`);
    }
  }
});
