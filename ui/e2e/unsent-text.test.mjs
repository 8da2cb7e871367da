// Text typed a moment before the page goes (the tab closed, reloaded or
// navigated away) is in the note when it is opened again: in the browser
// companion served by a real pelvarix-server, with one tab and with two tabs
// on the note, and in the program's page served by the dev host.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { DIST, openOwnBrowser, start, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { navItem, newNote, openNote, waitRowSet } from './ui-helpers.mjs';

const editorSel = '.editor-pane .ProseMirror';
// Well inside the 600 ms after which the page saves on its own.
const LEAVE_AFTER_MS = 50;

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const editorText = async (page) => (await textOf(page, editorSel)).join('\n');
const flush = (page) => page.evaluate(() => window.__pelvarixFlush?.());

// The note as the companion's browser database holds it, read in `page`.
function storedNote(page, id) {
  return page.evaluate(async (noteId) => {
    const db = await new Promise((resolve, reject) => {
      const req = indexedDB.open('tarvellon');
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    const note = await new Promise((resolve) => {
      const req = db.transaction('notes').objectStore('notes').get(noteId);
      req.onsuccess = () => resolve(req.result);
    });
    db.close();
    return note;
  }, id);
}

async function companionPage(t, prefix) {
  const server = await startServer(t, { args: ['--static', DIST] });
  const browser = await openOwnBrowser(t, prefix);
  const open = async (page) => {
    await page.goto(server.base + '/');
    await page.waitForSelector('.app');
  };
  await open(browser.page);
  await navItem(browser.page, 'Alle Notizen').click();
  await waitRowSet(browser.page, ['Willkommen bei Pelvarix']);
  return { ...browser, server, open };
}

async function typeAtEnd(page, text) {
  await page.locator(editorSel).click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

// Ways to leave the page; each answers the page that shows the app again.
const LEAVES = [
  ['the tab is closed', async (page, context, open) => {
    await page.close();
    const next = await context.newPage();
    await open(next);
    return next;
  }],
  ['the tab is closed after asking the page', async (page, context, open) => {
    const closed = new Promise((r) => page.once('close', r));
    await page.close({ runBeforeUnload: true });
    await closed;
    const next = await context.newPage();
    await open(next);
    return next;
  }],
  ['the page is reloaded', async (page) => {
    await page.reload();
    await page.waitForSelector('.app');
    return page;
  }],
  ['the page navigates away and back', async (page, context, open) => {
    await page.goto(new URL('/favicon.ico', page.url()).href);
    await open(page);
    return page;
  }],
]; // prettier-ignore

for (const [what, leave] of LEAVES) {
  test(`companion: text typed just before ${what} is in the note`, async (t) => {
    const { context, page, errors, open } = await companionPage(t, 'pelvarix-unsent-');
    const id = await newNote(page, 'Kurz davor', 'Anfang');
    await typeAtEnd(page, ' und Schluss');
    await pause(LEAVE_AFTER_MS);
    const next = await leave(page, context, open);
    await openNote(next, id);
    await waitUntil(async () => (await editorText(next)) === 'Anfang und Schluss', 'the text typed last in the editor');
    assert.equal((await storedNote(next, id)).text, 'Anfang und Schluss');
    assert.deepEqual(errors, []);
  });
}

test('companion: text typed in one of two tabs just before it is closed reaches the note and the other tab', async (t) => {
  const { context, page: a, errors, open } = await companionPage(t, 'pelvarix-unsent-tabs-');
  const b = await context.newPage();
  b.on('pageerror', (e) => errors.push('B: ' + String(e)));
  await open(b);
  const id = await newNote(a, 'Zwei Tabs', 'Anfang');
  await openNote(b, id);
  await waitUntil(async () => (await editorText(b)) === 'Anfang', 'the note in tab B');

  await typeAtEnd(a, ' aus Tab A');
  await pause(LEAVE_AFTER_MS);
  await a.close();
  await waitUntil(async () => (await storedNote(b, id)).text === 'Anfang aus Tab A', 'the text of tab A stored');
  await waitUntil(async () => (await editorText(b)) === 'Anfang aus Tab A', 'the text of tab A in tab B');

  // Tab B goes on from it.
  await typeAtEnd(b, ' und B');
  await flush(b);
  assert.equal((await storedNote(b, id)).text, 'Anfang aus Tab A und B');
  assert.deepEqual(errors, []);
});

test('program page: text typed just before the page is reloaded is in the note', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await page.waitForSelector('.app');
  await navItem(page, 'Alle Notizen').click();
  const id = await newNote(page, 'Kurz davor', 'Anfang');
  await typeAtEnd(page, ' und Schluss');
  await pause(LEAVE_AFTER_MS);
  await page.reload();
  await page.waitForSelector('.app');
  await openNote(page, id);
  await waitUntil(async () => (await editorText(page)) === 'Anfang und Schluss', 'the text typed last in the editor');
  assert.equal((await host.ipc('get_note', { id })).text, 'Anfang und Schluss');
  assert.deepEqual(errors, []);
});
