// The editor in a narrow window and the symbols of texts, in Chromium
// against the dev host, with screenshots.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { SCREENSHOT_DIR, start, waitUntil } from './harness.mjs';

const LONG_TITLE =
  'Ein sehr langer Titel für die Besprechung am Donnerstag, der in einem schmalen Fenster nicht in eine Zeile passt';

// Opens the note from the list of all notes in a window of the given width.
async function openInWindow(page, host, note, width) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(host.url);
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  await page.setViewportSize({ width, height: 800 });
  await page.locator('.note-row', { hasText: note.title.slice(0, 20) }).click();
  await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`, { state: 'visible' });
}

test('at 640 px every toolbar button is in the window and a long title wraps', async (t) => {
  const { host, page, errors } = await start(t);
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const note = await host.ipc('create_note', {
    note: {
      title: LONG_TITLE,
      content: '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>Aufgabe</p></li></ul><p>Text</p>',
    },
  });
  await openInWindow(page, host, note, 640);
  // With the cursor in a task item the toolbar shows all of its buttons.
  await page.locator('.ProseMirror li p', { hasText: 'Aufgabe' }).click();
  await page.getByRole('button', { name: 'Hohe Priorität' }).waitFor();

  const toolbar = await page.evaluate(() => {
    const bar = document.querySelector('.toolbar');
    return {
      overflow: bar.scrollWidth - bar.clientWidth,
      buttons: Array.from(bar.querySelectorAll('button')).map((b) => {
        const r = b.getBoundingClientRect();
        return { title: b.title, left: r.left, right: r.right, top: r.top, width: r.width };
      }),
    };
  });
  assert.equal(toolbar.buttons.length, 31);
  assert.equal(toolbar.overflow, 0, 'nothing of the toolbar is hidden');
  for (const b of toolbar.buttons) {
    assert.ok(b.left >= 0 && b.right <= 640 && b.width > 0, `"${b.title}" lies at ${b.left}..${b.right}`);
  }
  assert.ok(new Set(toolbar.buttons.map((b) => b.top)).size >= 2, 'the toolbar wraps into rows');
  // Every button is the topmost element at its centre: pressable.
  const hidden = await page.evaluate(() =>
    Array.from(document.querySelectorAll('.toolbar button'))
      .filter((b) => {
        const r = b.getBoundingClientRect();
        return !b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      })
      .map((b) => b.title),
  );
  assert.deepEqual(hidden, []);

  const title = await page.evaluate(() => {
    const el = document.getElementById('note-title');
    const r = el.getBoundingClientRect();
    const tags = document.querySelector('.tag-editor').getBoundingClientRect();
    return {
      value: el.value,
      tag: el.localName,
      hiddenX: el.scrollWidth - el.clientWidth,
      hiddenY: el.scrollHeight - el.clientHeight,
      left: r.left,
      right: r.right,
      bottom: r.bottom,
      height: r.height,
      lineHeight: parseFloat(getComputedStyle(el).lineHeight),
      tagsTop: tags.top,
    };
  });
  assert.equal(title.value, LONG_TITLE);
  assert.equal(title.hiddenX, 0, 'no part of the title is cut off at the side');
  assert.ok(title.hiddenY <= 0, 'no line of the title is cut off');
  assert.ok(title.height >= 2 * title.lineHeight, `the title wraps (${title.height} px high)`);
  assert.ok(title.left >= 0 && title.right <= 640);
  assert.ok(title.bottom <= title.tagsTop, 'the tags follow below the whole title');
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'editor-640.png') });

  // The title stays one paragraph: a pasted line break becomes a blank.
  await page.locator('#note-title').fill('Erste Zeile\nzweite Zeile');
  await waitUntil(async () => (await host.ipc('get_note', { id: note.id })).title === 'Erste Zeile zweite Zeile', 'the saved title');
  assert.equal(await page.locator('#note-title').inputValue(), 'Erste Zeile zweite Zeile');
  assert.deepEqual(errors, []);
});

// Where the editor, its text and the list lie in the window.
const editorLayout = (page) =>
  page.evaluate(() => {
    const box = (sel) => {
      const el = document.querySelector(sel);
      if (!el || el.getClientRects().length === 0) return null;
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, width: r.width };
    };
    const buttons = Array.from(document.querySelectorAll('.toolbar button')).filter((b) => b.getClientRects().length > 0);
    return {
      editor: box('.editor-pane'),
      list: box('.list-pane'),
      back: box('.editor-pane [aria-label="Zurück zur Liste"]'),
      textTop: box('.editor-content .ProseMirror')?.top ?? null,
      toolbarRows: new Set(buttons.map((b) => Math.round(b.getBoundingClientRect().top))).size,
    };
  });

test('below 1000 px an opened note takes the list\'s place, with a way back', async (t) => {
  const { host, page, errors } = await start(t);
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const note = await host.ipc('create_note', {
    note: { title: 'Reiseplan', content: '<p>Erster Absatz</p><p>Zweiter Absatz</p>' },
  });
  await page.goto(host.url);
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  const openFromList = async () => {
    await page.locator('.note-row', { hasText: 'Reiseplan' }).click();
    await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`, { state: 'visible' });
  };
  await openFromList();

  // A wide window keeps the list beside the note.
  let at = await editorLayout(page);
  assert.ok(at.list && at.list.width >= 300, `the list stays at 1280 px: ${JSON.stringify(at)}`);
  assert.equal(at.back, null, 'no way back is needed');
  assert.ok(at.editor.width >= 600 && at.toolbarRows <= 2, JSON.stringify(at));
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'editor-1280x800.png') });

  await page.setViewportSize({ width: 800, height: 600 });
  at = await editorLayout(page);
  const detail = JSON.stringify(at);
  assert.equal(at.list, null, `the list folds away: ${detail}`);
  assert.ok(at.editor.width >= 500, `the editor is wide enough: ${detail}`);
  assert.ok(at.toolbarRows <= 2, `the toolbar takes at most two rows: ${detail}`);
  assert.ok(at.textTop !== null && at.textTop <= 300, `the text starts in the upper half: ${detail}`);
  assert.ok(at.back, `the way back is shown: ${detail}`);
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'editor-800x600.png') });

  // Back to the list, and the note again.
  await page.getByRole('button', { name: 'Zurück zur Liste' }).click();
  await waitUntil(async () => (await editorLayout(page)).list !== null, 'the list');
  await openFromList();
  assert.equal((await editorLayout(page)).list, null);
  // A view chosen in the sidebar and a search show their list.
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  await waitUntil(async () => (await editorLayout(page)).list !== null, 'the list of the view');
  await openFromList();
  await page.locator('#global-search').fill('Reise');
  await waitUntil(async () => (await editorLayout(page)).list !== null, 'the list of the search');
  // A note opened without the list takes its place too: a link to it, and
  // the note that was open when the page was left.
  await page.evaluate((id) => (location.hash = '#note=' + id), note.id);
  await waitUntil(async () => (await editorLayout(page)).list === null, 'the linked note in the list\'s place');
  await page.reload();
  await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`, { state: 'visible' });
  at = await editorLayout(page);
  assert.equal(at.list, null, `the note open before takes the list's place again: ${JSON.stringify(at)}`);
  assert.ok(at.back, 'with the way back');
  assert.deepEqual(errors, []);
});

test('the reminder toast shows its clock symbol in colour', async (t) => {
  const { host, page, errors } = await start(t);
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const note = await host.ipc('create_note', { note: { title: 'Zahnarzt', content: '<p>x</p>' } });
  await page.goto(host.url);
  await page.waitForSelector('.app');
  await host.emit('reminder', note);
  const toast = page.locator('.toast', { hasText: 'Erinnerung: Zahnarzt' });
  await toast.waitFor();
  assert.equal((await toast.locator('.toast-text').textContent()).trim(), '⏰ Erinnerung: Zahnarzt');
  await toast.screenshot({ path: join(SCREENSHOT_DIR, 'reminder-toast.png') });
  // Drawn with the toast's fonts, the symbol has coloured pixels; a missing
  // glyph would be an empty box in one colour.
  const coloured = await page.evaluate(() => {
    const font = getComputedStyle(document.querySelector('.toast-text')).fontFamily;
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 64;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#000';
    ctx.font = `48px ${font}`;
    ctx.textBaseline = 'top';
    ctx.fillText('⏰', 4, 4);
    const data = ctx.getImageData(0, 0, 64, 64).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
      if (a > 128 && Math.max(r, g, b) - Math.min(r, g, b) > 60) n++;
    }
    return n;
  });
  assert.ok(coloured > 100, `coloured pixels of the clock: ${coloured}`);
  assert.deepEqual(errors, []);
});
