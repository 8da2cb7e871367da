// Notices and the list in Chromium against the dev host: titles in toasts
// and tag chips keep their writing direction to themselves and long ones
// are cut before the toast's button, reminders that fall due together are
// counted in one notice, a toast's button opens its note from the home
// view, the note list during a first pull, and the narrow window's panes.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { SCREENSHOT_DIR, start, textOf, waitUntil } from './harness.mjs';
import { openView, row } from './ui-helpers.mjs';

const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];
const RLO = '\u202E';

// Whether the characters of `word`, in the first text of `selector` that
// holds it, lie left to right.
const readsForwards = (page, selector, word) =>
  page.evaluate(
    ({ selector, word }) => {
      const root = document.querySelector(selector);
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(word);
        if (at < 0) continue;
        const boxes = [...word].map((_, i) => {
          const range = document.createRange();
          range.setStart(node, at + i);
          range.setEnd(node, at + i + 1);
          return range.getBoundingClientRect();
        });
        // Left to right on a line; a later line may follow.
        return boxes.every((b, i) => i === 0 || b.top > boxes[i - 1].top + 1 || b.left > boxes[i - 1].left);
      }
      return null;
    },
    { selector, word },
  );

// The toast that holds `text`, its name, its button and the window.
const toastBox = (page, text) =>
  page.evaluate((text) => {
    const toast = [...document.querySelectorAll('.toast')].find((t) => t.textContent.includes(text));
    const r = (el) => {
      const b = el.getBoundingClientRect();
      return { left: b.left, right: b.right, top: b.top, bottom: b.bottom };
    };
    const name = toast.querySelector('.toast-name');
    const button = toast.querySelector('.toast-action');
    const b = button.getBoundingClientRect();
    return {
      toast: r(toast),
      button: r(button),
      // The button is what a click at its centre hits.
      pressable: button.contains(document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)),
      nameCut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
      name: r(name),
      window: { width: window.innerWidth, height: window.innerHeight },
    };
  }, text);

test('a title in a notice keeps its direction to itself, and a long one is cut before the button', async (t) => {
  const { host, page, errors } = await start(t);
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const long = 'Quartalsplanung Vertrieb Nord mit allen offenen Punkten '.repeat(8).trim();
  const unbroken = 'Wochenplan'.repeat(40);
  const copies = [];
  for (const title of [`${RLO}Einkauf`, long, unbroken]) {
    copies.push(await host.ipc('create_note', { note: { title: `${title} (Konflikt vom 14.12.2026, 18:03)`, content: '<p>x</p>' } }));
  }
  await page.goto(host.url);
  await page.locator('.home-pane').waitFor();

  for (const size of SIZES) {
    const what = `${size.width}×${size.height}`;
    await page.setViewportSize(size);
    // A title that turns the writing direction turns only itself.
    await host.emit('sync-conflicts', [{ id: copies[0].id, title: copies[0].title, noteTitle: `${RLO}Einkauf` }]);
    const toast = page.locator('.toast', { hasText: 'Die andere Fassung' });
    await toast.waitFor();
    assert.equal(await readsForwards(page, '.toast-text', 'Die andere Fassung steht in'), true, what);
    assert.equal(await readsForwards(page, '.toast-text', 'Konflikt beim'), true, what);
    await page.screenshot({ path: join(SCREENSHOT_DIR, `notice-bidi-${size.width}x${size.height}.png`) });
    await toast.locator('.toast-action').click();
    await toast.waitFor({ state: 'detached' });

    // A long title, with spaces or without, is cut; "Kopie öffnen" stays in the window.
    for (const [i, title] of [long, unbroken].entries()) {
      const copy = copies[i + 1];
      await host.emit('sync-conflicts', [{ id: copy.id, title: copy.title, noteTitle: title }]);
      await page.locator('.toast .toast-action', { hasText: 'Kopie öffnen' }).waitFor();
      const box = await toastBox(page, 'Die andere Fassung');
      const detail = `${what}, ${title.slice(0, 20)}: ${JSON.stringify(box)}`;
      assert.ok(box.nameCut, `the title is cut: ${detail}`);
      assert.ok(box.pressable, `the button can be pressed: ${detail}`);
      assert.ok(box.toast.left >= 0 && box.toast.right <= box.window.width, detail);
      assert.ok(box.button.left >= box.name.right || box.button.left >= box.toast.left, detail);
      assert.ok(box.button.right <= box.toast.right && box.button.right <= box.window.width, detail);
      await page.screenshot({ path: join(SCREENSHOT_DIR, `notice-long-title-${i}-${size.width}x${size.height}.png`) });
      // From the home view, the button opens the copy in the editor.
      await page.locator('.toast .toast-action', { hasText: 'Kopie öffnen' }).click();
      await page.waitForSelector(`.editor-content[data-note-id="${copy.id}"]`, { state: 'visible' });
      await page.locator('.sidebar .nav-item', { hasText: 'Startseite' }).click();
      await page.locator('.home-pane').waitFor();
    }
  }
  assert.deepEqual(errors, []);
});

test('a copy\'s name keeps the blank before its time, in the text shown', async (t) => {
  const { host, page, errors } = await start(t, { viewport: SIZES[1] });
  const time = ' (Konflikt vom 14.12.2026, 18:03)';
  await page.goto(host.url);
  await page.waitForSelector('.app');
  for (const name of ['Liste', 'רשימה', 'فهرست', 'सूची', 'リスト 清单']) {
    const copy = await host.ipc('create_note', { note: { title: name + time, content: '<p>x</p>' } });
    await host.emit('sync-conflicts', [{ id: copy.id, title: copy.title, noteTitle: name }]);
    const toast = page.locator('.toast', { hasText: 'Die andere Fassung' }).filter({ hasText: name }).last();
    await toast.waitFor();
    // The name's box is a line of its own to innerText; the blank is kept.
    const shown = await toast.locator('.toast-text').innerText();
    assert.ok(shown.replace(/\n/g, '').includes(`„${name}${time}“`), `${name}: ${JSON.stringify(shown)}`);
    // On screen the time stands apart from the name.
    const gap = await toast.locator('.toast-named').last().evaluate((el) => {
      const name = el.querySelector('.toast-name').getBoundingClientRect();
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      let text = walker.nextNode();
      while (text && !text.data.includes('(')) text = walker.nextNode();
      const range = document.createRange();
      const at = text.data.indexOf('(');
      range.setStart(text, at);
      range.setEnd(text, at + 1);
      const paren = range.getBoundingClientRect();
      return paren.left - name.right;
    });
    assert.ok(gap >= 2, `${name}: the gap before the time is ${gap}px`);
  }
  assert.deepEqual(errors, []);
});

test('a refused save names where the typed text is, the copy\'s time in view however long its title', async (t) => {
  const { host, page, errors } = await start(t, { viewport: SIZES[1] });
  const long = 'Quartalsplanung Vertrieb Nord mit allen offenen Punkten '.repeat(4).trim();
  const note = await host.ipc('create_note', { note: { title: long, content: '<p>alt</p>' } });
  await page.goto(host.url);
  await page.waitForSelector('.app');
  await page.evaluate((id) => {
    location.hash = 'note=' + id;
  }, note.id);
  await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`);
  // Changed elsewhere; the page still holds what it read.
  await host.ipc('update_note', { id: note.id, patch: { content: '<p>anderswo</p>' } });
  await page.locator('.editor-pane .ProseMirror').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' und hier');
  const toast = page.locator('.toast', { hasText: 'Dein Text steht in' });
  await toast.waitFor();
  const [copy] = (await host.ipc('list_notes', { query: { limit: 100 } })).filter((n) => n.id !== note.id);
  assert.equal((await host.ipc('get_note', { id: copy.id })).content, '<p>alt und hier</p>');
  const time = / \(Konflikt vom \d\d\.\d\d\.\d{4}, \d\d:\d\d\)$/.exec(copy.title)[0];
  assert.equal(
    await toast.locator('.toast-text').textContent(),
    `„${long}“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „${copy.title}“.`,
  );
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'notice-own-text-800x600.png') });
  // The copy's name may be cut; its time is shown whole, in the toast and the window.
  const shown = await toast.evaluate((el, time) => {
    const walker = document.createTreeWalker(el.querySelector('.toast-text'), NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.data.indexOf(time);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + time.length);
      const t = el.getBoundingClientRect();
      const inside = [...range.getClientRects()].every(
        (b) => b.left >= t.left && b.right <= t.right && b.right <= window.innerWidth && b.bottom <= window.innerHeight,
      );
      return { inside, cut: node.parentElement.closest('.toast-name') !== null };
    }
    return null;
  }, time);
  assert.deepEqual(shown, { inside: true, cut: false });
  assert.deepEqual(errors, []);
});

test('a tag chip keeps the direction of its name to itself', async (t) => {
  const { host, page, errors } = await start(t);
  const note = await host.ipc('create_note', { note: { title: 'Getaggt', content: '<p>x</p>' } });
  await host.ipc('add_tag_to_note', { id: note.id, tag: `${RLO}Reise` });
  await host.ipc('add_tag_to_note', { id: note.id, tag: 'Projekt' });
  await page.goto(host.url);
  await openView(page, 'Alle Notizen');
  await row(page, 'Getaggt').click();
  await page.locator('.tag-editor .tag-chip').first().waitFor();
  const chips = await page.evaluate(() =>
    [...document.querySelectorAll('.note-row .chip, .tag-editor .tag-chip, .widget-chips .chip')].map((chip) => {
      const name = chip.querySelector('bdi');
      return { isolated: name !== null && getComputedStyle(name).unicodeBidi === 'isolate', chip: getComputedStyle(chip).unicodeBidi };
    }),
  );
  assert.equal(chips.length, 4);
  for (const c of chips) assert.deepEqual(c, { isolated: true, chip: 'isolate' });
  assert.deepEqual(errors, []);
});

test('reminders that fall due together are one notice; "Öffnen" shows the note from the home view', async (t) => {
  const { host, page, errors } = await start(t);
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const note = await host.ipc('create_note', { note: { title: 'Zahnarzt', content: '<p>x</p>' } });
  await page.goto(host.url);
  await page.locator('.home-pane').waitFor();

  // One reminder has its own notice, with its title and "Öffnen".
  await host.emit('reminder', note);
  const single = page.locator('.toast', { hasText: 'Erinnerung: Zahnarzt' });
  await single.waitFor();
  await single.locator('.toast-action', { hasText: 'Öffnen' }).click();
  await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`, { state: 'visible' });
  await page.locator('.sidebar .nav-item', { hasText: 'Startseite' }).click();
  await page.locator('.home-pane').waitFor();

  // 400 at once: one notice that counts them.
  const due = Array.from({ length: 400 }, (_, i) => ({ ...note, id: `r${i}`, title: `Termin ${i}` }));
  for (const n of due) await host.emit('reminder', n);
  const group = page.locator('.toast', { hasText: '400 Erinnerungen sind fällig' });
  await group.waitFor();
  assert.deepEqual(await textOf(page, '.toast .toast-text'), ['⏰ 400 Erinnerungen sind fällig']);
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'reminders-notice.png') });
  await group.locator('.toast-action', { hasText: 'Anzeigen' }).click();
  await waitUntil(async () => (await textOf(page, '.list-title'))[0] === 'Erinnerungen', 'the reminders');
  assert.equal(await page.locator('.toast').count(), 0);
  assert.deepEqual(errors, []);
});

test('during a first pull the list says that the notes are being loaded', async (t) => {
  const { host, page, errors } = await start(t);
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await host.ipc('create_notebook', { name: 'Leer' });
  await page.goto(host.url);
  const progress = (p) => ({ phase: 'records', sent: 0, received: 0, receivedTotal: null, file: 0, files: 0, done: false, firstPull: true, ...p });
  const shown = async () => ({
    count: (await textOf(page, '.list-head .count'))[0] ?? '',
    empty: (await textOf(page, '.list-pane .empty'))[0] ?? null,
    rows: (await textOf(page, '.note-row .note-row-title')).length,
  });

  for (const size of SIZES) {
    const what = `${size.width}×${size.height}`;
    await page.setViewportSize(size);
    for (const [view, rows] of [['Leer', 0], ['Alle Notizen', 1]]) {
      await openView(page, view);
      const before = rows === 0 ? { count: '0 Notizen', empty: 'Hier ist noch nichts.Neue Notiz', rows } : { count: '1 Notiz', empty: null, rows };
      await waitUntil(async () => JSON.stringify(await shown()) === JSON.stringify(before), `${view} before the pull at ${what}`);
      const cases = [
        [progress({}), 'Notizen werden geladen …'],
        [progress({ received: 1200, receivedTotal: 20000 }), 'Notizen werden geladen … 1.200 von 20.000 Einträgen'],
      ];
      for (const [payload, count] of cases) {
        await host.emit('sync-progress', payload);
        // The notes already there stay listed; an empty list says it is loading.
        const want = { count, empty: rows === 0 ? 'Notizen werden geladen …' : null, rows };
        await waitUntil(async () => JSON.stringify(await shown()) === JSON.stringify(want), `${JSON.stringify(want)} in ${view} at ${what}`).catch(
          async (err) => {
            throw new Error(`${err.message}; shown: ${JSON.stringify(await shown())}`);
          },
        );
        const box = await page.evaluate(() => {
          const el = document.querySelector('.list-head .count');
          const b = el.getBoundingClientRect();
          const head = document.querySelector('.list-head').getBoundingClientRect();
          return { cut: el.scrollWidth > el.clientWidth, left: b.left, right: b.right, headRight: head.right, width: window.innerWidth };
        });
        assert.ok(!box.cut && box.left >= 0 && box.right <= box.headRight && box.right <= box.width, `${count} in ${view} at ${what}: ${JSON.stringify(box)}`);
      }
      await page.screenshot({ path: join(SCREENSHOT_DIR, `list-first-pull-${rows}-${size.width}x${size.height}.png`) });
      await host.emit('sync-progress', progress({ received: 20000, receivedTotal: 20000, done: true }));
      await waitUntil(async () => JSON.stringify(await shown()) === JSON.stringify(before), `${view} after the pull at ${what}`);
    }
  }
  assert.deepEqual(errors, []);
});

// Where the list, the editor and the way back lie.
const panes = (page) =>
  page.evaluate(() => {
    const box = (sel) => {
      const el = document.querySelector(sel);
      if (!el || el.getClientRects().length === 0) return null;
      const r = el.getBoundingClientRect();
      return { left: Math.round(r.left), right: Math.round(r.right), width: Math.round(r.width) };
    };
    return {
      list: box('.list-pane'),
      editor: box('.editor-pane'),
      back: box('.editor-pane [aria-label="Zurück zur Liste"]'),
      width: window.innerWidth,
    };
  });

test('between 681 and 1000 px the list and an opened note take turns, each at the full width', async (t) => {
  const { host, page, errors } = await start(t);
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const note = await host.ipc('create_note', { note: { title: 'Reiseplan', content: '<p>Erster Absatz</p>' } });
  await page.goto(host.url);
  await openView(page, 'Alle Notizen');
  for (const width of [1000, 960, 800, 681]) {
    const what = `${width} px`;
    await page.setViewportSize({ width, height: 700 });
    // The note opened from the list takes its place.
    await row(page, 'Reiseplan').click();
    await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`, { state: 'visible' });
    let at = await panes(page);
    assert.equal(at.list, null, `${what}: ${JSON.stringify(at)}`);
    assert.ok(at.back && at.editor.right === width, `${what}: ${JSON.stringify(at)}`);
    // Back: the list takes the width, no editor beside it and no way back.
    await page.getByRole('button', { name: 'Zurück zur Liste' }).click();
    await waitUntil(async () => (await panes(page)).list !== null, `the list at ${what}`);
    at = await panes(page);
    assert.equal(at.editor, null, `no editor beside the list at ${what}: ${JSON.stringify(at)}`);
    assert.equal(at.back, null, `${what}: ${JSON.stringify(at)}`);
    assert.equal(at.list.right, width, `the list takes the width at ${what}: ${JSON.stringify(at)}`);
    await page.screenshot({ path: join(SCREENSHOT_DIR, `narrow-list-${width}.png`) });
  }
  // Wider, the list and the note stand side by side.
  await page.setViewportSize({ width: 1280, height: 800 });
  const wide = await panes(page);
  assert.ok(wide.list && wide.editor && wide.back === null && wide.editor.left >= wide.list.right, JSON.stringify(wide));
  assert.deepEqual(errors, []);
});
