// Two companion tabs (two pages of one browser profile, served by a real
// pelvarix-server) on one browser database: a save in one tab reaches the
// other, an older text never comes back, texts written in both at once are
// both kept, and a newer version of the database opened elsewhere makes
// the open tabs save and let go.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { DIST, openOwnBrowser, textOf, WAIT_MS, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { navItem, newNote, row, waitRowSet, waitToast } from './ui-helpers.mjs';

const editorSel = '.editor-pane .ProseMirror';
const CONFLICT_TEXT = 'Die Notiz wurde inzwischen an anderer Stelle geändert. Dein Text ist im Versionsverlauf gesichert.';
const RELOAD_TEXT = 'Pelvarix wurde in einem anderen Tab aktualisiert. Bitte diese Seite neu laden.';

// options.clock: the pages' timers run on a clock the test can hold.
async function twoTabs(t, options = {}) {
  const server = await startServer(t, { args: ['--static', DIST] });
  const browser = await openOwnBrowser(t, 'pelvarix-tabs-');
  if (options.clock) await browser.context.clock.install();
  const a = browser.page;
  const b = await browser.context.newPage();
  const errors = browser.errors;
  b.on('pageerror', (e) => errors.push('B: ' + String(e)));
  b.on('console', (m) => {
    if (m.type() === 'error') errors.push('B: ' + m.text());
  });
  for (const page of [a, b]) {
    await page.goto(server.base + '/');
    await page.waitForSelector('.app');
    await navItem(page, 'Alle Notizen').click();
  }
  await waitRowSet(a, ['Willkommen bei Pelvarix']);
  await waitRowSet(b, ['Willkommen bei Pelvarix']);
  return { server, context: browser.context, a, b, errors };
}

const editorText = async (page) => (await textOf(page, editorSel)).join('\n');
const flush = (page) => page.evaluate(() => window.__pelvarixFlush?.());

// The notes and versions as the browser database holds them, read in `page`.
function stored(page) {
  return page.evaluate(async () => {
    const db = await new Promise((resolve, reject) => {
      const req = indexedDB.open('tarvellon');
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    const all = (store) =>
      new Promise((resolve) => {
        const req = db.transaction(store).objectStore(store).getAll();
        req.onsuccess = () => resolve(req.result);
      });
    const notes = await all('notes');
    const versions = await all('versions');
    db.close();
    return { notes, versions };
  });
}

// A note made in `page` with a title and a saved text, as the browser
// database holds it; answers its id.
async function storedNewNote(page, title, text) {
  await newNote(page, title, text);
  const note = (await stored(page)).notes.find((n) => n.title === title);
  assert.ok(note, 'the stored note');
  return note.id;
}

// A note made in tab A and opened in both tabs, nothing waiting in either.
async function sharedNote(a, b, title, text) {
  const id = await storedNewNote(a, title, text);
  // Tab B lists the note without being told by anything but tab A.
  await row(b, title).waitFor();
  await row(b, title).click();
  await waitUntil(async () => (await editorText(b)) === text, 'the note in tab B');
  return id;
}

async function typeAtEnd(page, text) {
  await page.locator(editorSel).click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

test('a save in one tab reaches the other, whose next save goes on from it', async (t) => {
  const { a, b, errors } = await twoTabs(t);
  const id = await sharedNote(a, b, 'Gemeinsam', 'erster Stand');

  await typeAtEnd(a, ' von A');
  await flush(a);
  await waitUntil(async () => (await editorText(b)) === 'erster Stand von A', 'the text of tab A in tab B');

  await typeAtEnd(b, ' und B');
  await flush(b);
  await waitUntil(async () => (await editorText(a)) === 'erster Stand von A und B', 'the text of tab B in tab A');
  const note = (await stored(a)).notes.find((n) => n.id === id);
  assert.equal(note.text, 'erster Stand von A und B');

  // Tab B's next autosave after a further change of tab A keeps tab A's text.
  await typeAtEnd(a, ', wieder A');
  await flush(a);
  await waitUntil(async () => (await editorText(b)).endsWith(', wieder A'), 'the second text of tab A in tab B');
  await typeAtEnd(b, '.');
  await waitUntil(
    async () => (await stored(b)).notes.find((n) => n.id === id).text === 'erster Stand von A und B, wieder A.',
    'the autosave of tab B',
  );
  assert.equal(await a.locator('.toast .toast-text', { hasText: CONFLICT_TEXT }).count(), 0);
  assert.equal(await b.locator('.toast .toast-text', { hasText: CONFLICT_TEXT }).count(), 0);
  assert.deepEqual(errors, []);
});

test('texts written in both tabs at once: one is the note, the other a version, and the refusing tab says so', async (t) => {
  const { context, a, b, errors } = await twoTabs(t, { clock: true });
  const id = await sharedNote(a, b, 'Zugleich', 'Anfang');

  // Both tabs change the text they both read; neither has saved yet. The
  // pages' time stands still meanwhile, so no autosave of one tab reaches
  // the other before it is typed into, however slowly the keys arrive.
  // (Held a little ahead: the pages reach that time before they stop.)
  await context.clock.pauseAt(Date.now() + 10_000);
  await typeAtEnd(a, ' mit A-Text');
  await typeAtEnd(b, ' mit B-Text');
  await Promise.all([flush(a), flush(b)]);
  await context.clock.resume();

  const texts = ['Anfang mit A-Text', 'Anfang mit B-Text'];
  let state;
  await waitUntil(async () => {
    state = await stored(a);
    const note = state.notes.find((n) => n.id === id);
    return texts.includes(note.text) && state.versions.some((v) => v.noteId === id && v.content.includes(texts.find((x) => x !== note.text)));
  }, 'both texts kept');
  const kept = state.notes.find((n) => n.id === id).text;
  const refusedTab = kept === texts[0] ? b : a;
  await waitToast(refusedTab, CONFLICT_TEXT);
  // Both tabs show the stored text once nothing waits.
  await waitUntil(async () => (await editorText(a)) === kept && (await editorText(b)) === kept, 'the stored text in both tabs');

  // The refused text is in the version list of the note.
  await refusedTab.locator('.editor-pane').getByRole('button', { name: 'Weitere Aktionen' }).click();
  await refusedTab.locator('.menu .menu-item', { hasText: 'Versionsverlauf' }).first().click();
  const history = refusedTab.getByRole('dialog', { name: 'Versionsverlauf' });
  const refused = texts.find((x) => x !== kept);
  await history.getByRole('option').first().click();
  await waitUntil(async () => (await history.locator('.version-preview').textContent()).includes(refused.slice(7)), 'the refused text in the history');
  assert.deepEqual(errors, []);
});

test('a newer version of the database opened in another tab: an open tab saves, lets go and asks for a reload', async (t) => {
  const { context, a, b, errors } = await twoTabs(t);
  const id = await storedNewNote(a, 'Vor dem Update', 'alt');
  await typeAtEnd(a, ' und noch nicht gesichert');

  const newer = await context.newPage();
  await newer.goto(new URL('/favicon.ico', a.url()).href);
  const opened = await newer.evaluate(
    (ms) =>
      new Promise((resolve) => {
        const req = indexedDB.open('tarvellon', 1000);
        // Old tabs let go while the request waits; ones that never do fail here.
        req.onblocked = () => setTimeout(() => resolve('still blocked'), ms);
        req.onsuccess = () => {
          const db = req.result;
          const read = db.transaction('notes').objectStore('notes').getAll();
          read.onsuccess = () => {
            db.close();
            resolve(read.result.map((n) => [n.id, n.text]));
          };
        };
        req.onerror = () => resolve(String(req.error));
      }),
    WAIT_MS / 2,
  );
  assert.ok(Array.isArray(opened), String(opened));
  assert.deepEqual(opened.find(([n]) => n === id), [id, 'alt und noch nicht gesichert']);
  for (const page of [a, b]) {
    await page.getByRole('alert').filter({ hasText: RELOAD_TEXT }).waitFor();
    assert.equal(await page.locator('.app').count(), 0);
  }
  assert.deepEqual(errors, []);
});
