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

// Text colour against the colour that is really behind it (the
// backgrounds of its ancestors laid over each other down to the first opaque
// one), as a WCAG contrast ratio.
const contrasts = (page, selectors) =>
  page.evaluate((sels) => {
    const rgba = (c) => {
      const n = (c.match(/[\d.]+/g) ?? []).map(Number);
      return [n[0] ?? 0, n[1] ?? 0, n[2] ?? 0, n.length > 3 ? n[3] : 1];
    };
    const over = ([r, g, b, a], under) => [r * a + under[0] * (1 - a), g * a + under[1] * (1 - a), b * a + under[2] * (1 - a)];
    const lum = ([r, g, b]) => {
      const f = (v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const behind = (el) => {
      const layers = [];
      let base = null;
      for (let e = el; e && !base; e = e.parentElement) {
        const c = rgba(getComputedStyle(e).backgroundColor);
        if (c[3] === 1) base = c.slice(0, 3);
        else if (c[3] > 0) layers.push(c);
      }
      base ??= rgba(getComputedStyle(document.body).backgroundColor).slice(0, 3);
      return layers.reduceRight((under, layer) => over(layer, under), base);
    };
    return Object.fromEntries(
      sels.map((sel) => {
        const el = document.querySelector(sel);
        if (!el) return [sel, 0];
        const back = behind(el);
        const a = lum(over(rgba(getComputedStyle(el).color), back));
        const b = lum(back);
        return [sel, Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 10) / 10];
      }),
    );
  }, selectors);

test('the text of the frame stays readable in the light and the dark theme', async (t) => {
  const { host, page } = await start(t, { colorScheme: 'light' });
  await host.ipc('create_note', { note: { title: 'Zweite Notiz', content: '<p>Noch ein Text</p>' } });
  await page.goto(host.url);
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  await waitUntil(async () => (await page.locator('.editor-pane .note-title').count()) === 1, 'the open note');
  // Muted text is shown on the list, on a selected and a hovered row, on
  // the editor and in the sidebar (on its active entry too).
  const texts = [
    '.sidebar .nav-item .nav-label',
    '.sidebar .nav-item.active .nav-count',
    '.sidebar .nav-item:not(.active) .nav-count',
    '.list-head h2, .list-head .title',
    '.list-head .count',
    '.note-row .note-row-title',
    '.note-row.selected .note-row-meta',
    '.note-row:not(.selected) .note-row-meta',
    '.editor-pane .editor-changed',
    '.editor-content',
  ];
  const low = [];
  for (const name of ['light', 'dark']) {
    await page.evaluate((v) => localStorage.setItem('tarvellon.theme', JSON.stringify(v)), name);
    await page.reload();
    await page.waitForSelector('.editor-pane .note-title');
    await waitUntil(async () => (await page.locator('.note-row .note-row-meta').count()) === 2, 'both rows');
    assert.equal(await theme(page), name);
    await page.mouse.move(0, 0);
    const ratios = await contrasts(page, texts);
    await page.locator('.note-row:not(.selected)').hover();
    Object.assign(ratios, await contrasts(page, ['.note-row:not(.selected):hover .note-row-meta']));
    for (const [sel, ratio] of Object.entries(ratios)) if (ratio < 4.5) low.push(`${name}: ${sel} has contrast ${ratio}`);
  }
  assert.deepEqual(low, []);
});

test("a toast's button stays readable on each kind of toast", async (t) => {
  const { host, page } = await start(t, { colorScheme: 'light' });
  await page.goto(host.url);
  await page.waitForSelector('.app');
  // A toast of each kind with a button, as the toast layer draws them.
  await page.evaluate(() => {
    const layer = document.createElement('div');
    layer.className = 'toasts';
    for (const kind of ['info', 'success', 'error']) {
      const toast = document.createElement('div');
      toast.className = `toast toast-${kind}`;
      toast.innerHTML = '<span class="toast-text">Text</span><button type="button" class="toast-action">Öffnen</button>';
      layer.append(toast);
    }
    document.body.append(layer);
  });
  const ratios = await contrasts(page, ['info', 'success', 'error'].flatMap((k) => [`.toast-${k} .toast-text`, `.toast-${k} .toast-action`]));
  const low = Object.entries(ratios).filter(([, ratio]) => ratio < 4.5);
  assert.deepEqual(low, []);
});

// The focus indicator of an element (its outline, or a box shadow of at least
// 2 px laid over what is behind it) against the colour behind the element,
// as a WCAG contrast ratio; 1 when there is none.
const ringContrast = (locator) =>
  locator.evaluate((el) => {
    const rgba = (c) => {
      const n = (c.match(/[\d.]+/g) ?? []).map(Number);
      return [n[0] ?? 0, n[1] ?? 0, n[2] ?? 0, n.length > 3 ? n[3] : 1];
    };
    const lum = ([r, g, b]) => {
      const f = (v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    let bg = rgba(getComputedStyle(document.body).backgroundColor);
    for (let e = el.parentElement; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] === 1) {
        bg = c;
        break;
      }
    }
    const over = ([r, g, b, a]) => [r * a + bg[0] * (1 - a), g * a + bg[1] * (1 - a), b * a + bg[2] * (1 - a)];
    const cs = getComputedStyle(el);
    let ring = null;
    if (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2) ring = over(rgba(cs.outlineColor));
    else {
      const shadow = /^(rgba?\([^)]*\))\s+(-?[\d.]+)px\s+(-?[\d.]+)px\s+(-?[\d.]+)px\s+(-?[\d.]+)px/.exec(cs.boxShadow);
      if (shadow && Number(shadow[5]) >= 2) ring = over(rgba(shadow[1]));
    }
    if (!ring) return 1;
    const a = lum(ring);
    const b = lum(bg);
    return Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 10) / 10;
  });

test('a focused field shows an indicator of at least 3:1 in the light and the dark theme', async (t) => {
  const { host, page, errors } = await start(t, { colorScheme: 'light' });
  await page.goto(host.url);
  for (const name of ['light', 'dark']) {
    await page.evaluate((v) => localStorage.setItem('tarvellon.theme', JSON.stringify(v)), name);
    await page.reload();
    await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
    await page.waitForSelector('.editor-pane .note-title');
    assert.equal(await theme(page), name);
    const ratios = {};
    // The sidebar's search shows its ring around the whole box.
    await page.locator('#global-search').focus();
    ratios['the search'] = await ringContrast(page.locator('.sidebar .search'));
    await page.locator('.editor-pane .notebook-picker').focus();
    ratios['the notebook picker'] = await ringContrast(page.locator('.editor-pane .notebook-picker'));
    await page.getByRole('button', { name: 'Einstellungen' }).click();
    const mail = page.getByLabel('E-Mail');
    await mail.focus();
    ratios['a field of the settings'] = await ringContrast(mail);
    await page.keyboard.press('Escape');
    for (const [what, ratio] of Object.entries(ratios)) assert.ok(ratio >= 3, `${name}: ${what} has a ring of ${ratio}:1`);
  }
  assert.deepEqual(errors, []);
});
