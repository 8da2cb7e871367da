// A note open in the editor of the program while a sync round pulls a change
// of it made on another device (a second dev host on the same account and a
// real pelvarix-server): with nothing typed the editor shows the pulled text,
// also with the focus in it, and writes nothing back; typing that still
// waits stays in the editor until it is saved, and then both texts are kept:
// the note holds the pulled one, a conflict copy the typed one, and the page
// says so once.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanup, start, startHost, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';

const EMAIL = 'anna@example.org';
const PASSWORD = 'geheim123';
const editorSel = '.editor-pane .ProseMirror';

const editorText = async (page) => (await textOf(page, editorSel)).join('\n');
const storedContent = async (host, id) => (await host.ipc('get_note', { id })).content;
const editorFocused = (page) => page.evaluate(() => document.activeElement?.closest('.ProseMirror') !== null);

test('an open note takes over a pulled change when nothing waits, also with the focus in it, and keeps typing that waited as a conflict copy', async (t) => {
  const server = await startServer(t);
  const { host, context, page, errors } = await start(t);
  await host.ipc('account_login', { server: server.base, email: EMAIL, password: PASSWORD, register: true });
  const other = await startHost();
  cleanup(t, () => other.stop());
  await other.ipc('account_login', { server: server.base, email: EMAIL, password: PASSWORD, register: false });

  const note = await host.ipc('create_note', { note: { title: 'Unterwegs', content: '<p>vom Rechner</p>' } });
  await host.ipc('sync_now');
  await other.ipc('sync_now');
  assert.equal(await storedContent(other, note.id), '<p>vom Rechner</p>');

  // The page's timers run on a clock the test can hold (see below).
  await context.clock.install();
  await page.goto(host.url);
  await page.waitForSelector('.app');
  await page.evaluate((id) => {
    location.hash = 'note=' + id;
  }, note.id);
  await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`);
  await waitUntil(async () => (await editorText(page)) === 'vom Rechner', 'the note in the editor');
  await page.locator(editorSel).click();
  assert.ok(await editorFocused(page));
  const updates = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/__ipc/update_note')) updates.push(r.postDataJSON());
  });

  // Changed on the other device; this one pulls it (a round of the program,
  // which tells the page, or the page's own round on the live channel).
  await other.ipc('update_note', { id: note.id, patch: { content: '<p>vom Telefon</p>' } });
  await other.ipc('sync_now');
  await host.ipc('sync_now');
  await waitUntil(async () => (await storedContent(host, note.id)) === '<p>vom Telefon</p>', 'the pulled text in the store');
  const pulled = Date.now();
  await waitUntil(async () => (await editorText(page)) === 'vom Telefon', 'the pulled text in the editor');
  t.diagnostic(`pulled text shown ${Date.now() - pulled} ms after it was stored`);
  assert.ok(await editorFocused(page));
  // Nothing was written back over the pulled text.
  await page.waitForTimeout(1000);
  assert.deepEqual(updates, []);
  assert.equal(await storedContent(host, note.id), '<p>vom Telefon</p>');

  // Typing that waits: the page's time stands still, so the autosave waits
  // across the pull however long the round takes. (Held a little ahead: the
  // page reaches that time before it stops.)
  await context.clock.pauseAt(Date.now() + 10_000);
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' und getippt');
  await other.ipc('update_note', { id: note.id, patch: { content: '<p>vom Tablet</p>' } });
  await other.ipc('sync_now');
  await host.ipc('sync_now');
  await waitUntil(async () => (await storedContent(host, note.id)) === '<p>vom Tablet</p>', 'the second pulled text in the store');
  // The change event after the pull reloads the open note while the typing waits.
  const reloaded = page.waitForResponse((r) => r.url().endsWith('/__ipc/get_note') && r.request().postDataJSON()?.id === note.id);
  await host.emit('data-changed');
  await reloaded;
  assert.equal(await editorText(page), 'vom Telefon und getippt');
  assert.deepEqual(updates, []);

  // Every notice the page shows, in order.
  await page.evaluate(() => {
    const seen = [];
    window.__notices = seen;
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n instanceof HTMLElement && n.matches('.toast')) seen.push(n.querySelector('.toast-text')?.textContent ?? '');
        }
      }
    }).observe(document.body, { subtree: true, childList: true });
  });
  await context.clock.resume();
  // The save started from the text loaded before the pull: the note keeps
  // the pulled text, the typed one becomes a conflict copy beside it, and
  // the page says so and shows the note as stored. The notice's button
  // opens the copy.
  const toast = page.locator('.toast', { hasText: '„Unterwegs“ wurde inzwischen an anderer Stelle geändert oder gelöscht.' });
  await toast.waitFor();
  await waitUntil(async () => (await editorText(page)) === 'vom Tablet', 'the stored text in the editor');
  await toast.locator('.toast-action', { hasText: 'Kopie öffnen' }).click();
  const copies = async () =>
    (await host.ipc('list_notes', { query: { limit: 100 } })).filter((n) => n.id !== note.id);
  const [copy] = await copies();
  await page.waitForSelector(`.editor-content[data-note-id="${copy.id}"]`);
  await waitUntil(async () => (await editorText(page)) === 'vom Telefon und getippt', 'the copy in the editor');
  assert.equal((await copies()).length, 1);
  assert.match(copy.title, /^Unterwegs \(Konflikt vom \d\d\.\d\d\.\d{4}, \d\d:\d\d\)$/);
  assert.equal(await storedContent(host, copy.id), '<p>vom Telefon und getippt</p>');
  assert.equal(await storedContent(host, note.id), '<p>vom Tablet</p>');
  assert.equal(updates.length, 1);
  assert.deepEqual(updates[0].base, { content: '<p>vom Telefon</p>' });
  const notice = `„Unterwegs“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „${copy.title}“.`;
  // Nothing more is written or said.
  await page.waitForTimeout(1000);
  assert.equal(updates.length, 1);
  assert.deepEqual(await page.evaluate(() => window.__notices), [notice]);
  assert.equal(await storedContent(host, note.id), '<p>vom Tablet</p>');

  // Both texts reach the other device.
  await host.ipc('sync_now');
  await waitUntil(async () => {
    await other.ipc('sync_now');
    const there = await other.ipc('get_note', { id: copy.id });
    return there?.content === '<p>vom Telefon und getippt</p>';
  }, 'the conflict copy on the other device');
  assert.equal(await storedContent(other, note.id), '<p>vom Tablet</p>');
  assert.deepEqual(await page.evaluate(() => window.__notices), [notice]);
  assert.deepEqual(errors, []);
});
