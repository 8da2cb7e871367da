// A note open in the editor of the program while a sync round pulls a change
// of it made on another device (a second dev host on the same account and a
// real pelvarix-server): with nothing typed the editor shows the pulled text,
// also with the focus in it, and writes nothing back; typing that still
// waits stays in the editor until it is saved, and then both texts are kept:
// the note holds the pulled one, a conflict copy the typed one, and the page
// says so once. Typing that goes on while the refused save is under way goes
// into that one copy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanup, start, startHost, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { openNote, recordNotices, shownNote, typeAcross } from './ui-helpers.mjs';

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
  await recordNotices(page);
  await context.clock.resume();
  // The save started from the text loaded before the pull: the note keeps
  // the pulled text, the typed one becomes a conflict copy beside it, and
  // the page says so and goes on in the copy, with the focus in its text.
  // The notice's button opens the copy.
  const toast = page.locator('.toast', { hasText: '„Unterwegs“ wurde inzwischen an anderer Stelle geändert oder gelöscht.' });
  await toast.waitFor();
  const copies = async () =>
    (await host.ipc('list_notes', { query: { limit: 100 } })).filter((n) => n.id !== note.id);
  const [copy] = await copies();
  await page.waitForSelector(`.editor-content[data-note-id="${copy.id}"]`);
  assert.equal(await editorText(page), 'vom Telefon und getippt');
  assert.ok(await editorFocused(page));
  await toast.locator('.toast-action', { hasText: 'Kopie öffnen' }).click();
  await page.waitForSelector(`.editor-content[data-note-id="${copy.id}"]`);
  assert.equal(await editorText(page), 'vom Telefon und getippt');
  assert.equal((await copies()).length, 1);
  assert.match(copy.title, /^Unterwegs \(Konflikt vom \d\d\.\d\d\.\d{4}, \d\d:\d\d\)$/);
  assert.equal(await storedContent(host, copy.id), '<p>vom Telefon und getippt</p>');
  assert.equal(await storedContent(host, note.id), '<p>vom Tablet</p>');
  assert.equal(updates.length, 1);
  assert.deepEqual(updates[0].base, { content: '<p>vom Telefon</p>', shown: { title: 'Unterwegs', tagIds: [] } });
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

test('typing on across a save refused because the note moved on, at 50, 150 and 300 ms a key: one copy holds every key', async (t) => {
  const server = await startServer(t);
  const { host, context, page, errors } = await start(t);
  await host.ipc('account_login', { server: server.base, email: EMAIL, password: PASSWORD, register: true });
  const other = await startHost();
  cleanup(t, () => other.stop());
  await other.ipc('account_login', { server: server.base, email: EMAIL, password: PASSWORD, register: false });
  await context.clock.install();
  await page.goto(host.url);
  await page.waitForSelector('.app');
  await recordNotices(page);
  for (const pace of [50, 150, 300]) {
    const title = `Stand ${pace}`;
    const note = await host.ipc('create_note', { note: { title, content: '<p>alt</p>' } });
    await host.ipc('sync_now');
    await other.ipc('sync_now');
    const before = new Set((await host.ipc('list_notes', { query: { limit: 1000 } })).map((n) => n.id));
    await openNote(page, note);
    await waitUntil(async () => (await editorText(page)) === 'alt', 'the note in the editor');
    await page.locator(editorSel).click();
    await page.keyboard.press('Control+End');
    const noticesBefore = (await page.evaluate(() => window.__notices)).length;
    // Until the save is refused the page's time stands still: no autosave
    // stores the text before the pull (the round would then keep it as a
    // conflict copy of its own).
    await context.clock.pauseAt(Date.now() + 10_000);
    const typed = await typeAcross(page, {
      pace,
      // Changed elsewhere and pulled while the typing waits; then the window
      // sends what waits (as it does before it quits), and the store refuses it.
      during: async () => {
        await other.ipc('update_note', { id: note.id, patch: { content: '<p>vom Telefon</p>' } });
        await other.ipc('sync_now');
        await host.ipc('sync_now');
        await page.evaluate(() => void window.__pelvarixFlush());
      },
      moved: async () => (await shownNote(page)).id !== note.id,
      onMoved: () => context.clock.resume(),
    });
    await page.evaluate(() => window.__pelvarixFlush());

    const made = (await host.ipc('list_notes', { query: { limit: 1000 } })).filter((n) => !before.has(n.id));
    assert.equal(made.length, 1, `${pace} ms: ${made.map((n) => n.title).join(' | ')}`);
    const copy = await host.ipc('get_note', { id: made[0].id });
    assert.equal(copy.content, `<p>alt${typed}</p>`, `${pace} ms`);
    assert.match(copy.title, new RegExp(`^${title} \\(Konflikt vom \\d\\d\\.\\d\\d\\.\\d{4}, \\d\\d:\\d\\d\\)$`));
    assert.equal(await storedContent(host, note.id), '<p>vom Telefon</p>');
    assert.deepEqual(await shownNote(page), { id: copy.id, focused: true });
    assert.equal(await editorText(page), 'alt' + typed);
    const notices = (await page.evaluate(() => window.__notices)).slice(noticesBefore);
    assert.deepEqual(notices, [`„${title}“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „${copy.title}“.`]);
  }
  assert.deepEqual(errors, []);
});
