// Text typed into a note of the program's page while a pull takes the note
// away: another device of the account deletes it for good, or the owner of
// a space takes its notebook out of the space (a real pelvarix-server, a
// second dev host). Whether the pull reaches the page before the save or the
// save goes out first, the typed text ends up in a note of its own, named as
// a conflict copy, the page says so once, and its storage keeps nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanup, start, startHost, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';

const PASSWORD = 'geheim123';
const editorSel = '.editor-pane .ProseMirror';

const editorText = async (page) => (await textOf(page, editorSel)).join('\n');

// The page's host and another one, each signed in; `note` lies in the
// page's store, `vanish` takes it away on the other side and syncs there.
const WAYS = [
  ['another device of the account deletes it for good', async (server, host, other) => {
    await host.ipc('account_login', { server: server.base, email: 'anna@example.org', password: PASSWORD, register: true });
    await other.ipc('account_login', { server: server.base, email: 'anna@example.org', password: PASSWORD, register: false });
    const note = await host.ipc('create_note', { note: { title: 'Unterwegs', content: '<p>vom Rechner</p>' } });
    await host.ipc('sync_now');
    await other.ipc('sync_now');
    return {
      note,
      vanish: async () => {
        await other.ipc('delete_note_forever', { id: note.id });
        await other.ipc('sync_now');
      },
    };
  }],
  ['the owner takes its notebook out of the space', async (server, host, other) => {
    await other.ipc('account_login', { server: server.base, email: 'olga@example.org', password: PASSWORD, register: true });
    await host.ipc('account_login', { server: server.base, email: 'anna@example.org', password: PASSWORD, register: true });
    const request = (method, path, body = null) => other.ipc('server_request', { method, path, body });
    const space = await request('POST', '/api/spaces', { name: 'Team' });
    await request('POST', `/api/spaces/${space.id}/members`, { email: 'anna@example.org' });
    await other.ipc('sync_now');
    const nb = await other.ipc('create_notebook', { name: 'Gemeinsam', stackId: null, spaceId: space.id });
    const shared = await other.ipc('create_note', { note: { notebookId: nb.id, title: 'Unterwegs', content: '<p>vom Rechner</p>' } });
    await other.ipc('sync_now');
    await waitUntil(async () => {
      await host.ipc('sync_now');
      return (await host.ipc('get_note', { id: shared.id })) !== null;
    }, 'the space note on the member side');
    return {
      note: await host.ipc('get_note', { id: shared.id }),
      vanish: async () => {
        await other.ipc('move_notebook_to_space', { id: nb.id, spaceId: null });
        await other.ipc('sync_now');
      },
    };
  }],
]; // prettier-ignore

// Which reaches the page first once the note is gone from its store: the
// round's change event (the page lets go of the note), or the autosave
// (the program's events held back until it is answered).
const ORDERS = [
  ['the pull', false, async (page, context, note) => {
    await page.locator(`.editor-content[data-note-id="${note.id}"]`).waitFor({ state: 'detached' });
    await context.clock.resume();
  }],
  ['the save', true, async (page, context) => {
    const answered = page.waitForResponse((r) => r.url().endsWith('/__ipc/update_note'));
    await context.clock.resume();
    await answered;
    await page.evaluate(() => {
      const held = window.__heldEvents ?? [];
      window.__heldEvents = null;
      for (const deliver of held) deliver();
    });
  }],
]; // prettier-ignore

// Lets a test hold back the program's events (while window.__heldEvents is an array).
function holdableEvents() {
  const Real = window.EventSource;
  window.__heldEvents = null;
  window.EventSource = class extends Real {
    set onmessage(fn) {
      super.onmessage = (m) => (window.__heldEvents ? window.__heldEvents.push(() => fn(m)) : fn(m));
    }
    get onmessage() {
      return super.onmessage;
    }
  };
}

for (const [way, prepare] of WAYS) {
  for (const [first, hold, land] of ORDERS) {
    test(`typing while ${way}, ${first} first: the text becomes a note of its own and the page says so`, async (t) => {
      const server = await startServer(t);
      const { host, context, page, errors } = await start(t);
      const other = await startHost();
      cleanup(t, () => other.stop());
      const { note, vanish } = await prepare(server, host, other);
      const before = new Set((await host.ipc('list_notes', { query: { limit: 100 } })).map((n) => n.id));

      await context.clock.install();
      await context.addInitScript(holdableEvents);
      await page.goto(host.url);
      await page.waitForSelector('.app');
      await page.evaluate((id) => {
        location.hash = 'note=' + id;
      }, note.id);
      await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`);
      await waitUntil(async () => (await editorText(page)) === 'vom Rechner', 'the note in the editor');
      const updates = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/__ipc/update_note')) updates.push(r.postDataJSON());
      });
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

      // The page's time stands still, so the autosave waits across the pull.
      await context.clock.pauseAt(Date.now() + 10_000);
      await page.locator(editorSel).click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type(' und getippt');
      if (hold) await page.evaluate(() => (window.__heldEvents = []));
      await vanish();
      await host.ipc('sync_now');
      assert.equal(await host.ipc('get_note', { id: note.id }), null);
      assert.deepEqual(updates, []);
      await land(page, context, note);

      // The typed text is in a new note; the notice's button opens it.
      const toast = page.locator('.toast').first();
      await toast.waitFor();
      assert.match(await toast.locator('.toast-text').textContent(), /^„.*“ wurde inzwischen an anderer Stelle geändert oder gelöscht\. /);
      const made = async () =>
        (await host.ipc('list_notes', { query: { limit: 100 } })).filter((n) => !before.has(n.id));
      await waitUntil(async () => (await made()).length > 0, 'the new note');
      const [copy] = await made();
      assert.equal((await host.ipc('get_note', { id: copy.id })).content, '<p>vom Rechner und getippt</p>');
      assert.match(copy.title, /\(Konflikt vom \d\d\.\d\d\.\d{4}, \d\d:\d\d\)$/);
      await toast.locator('.toast-action', { hasText: 'Kopie öffnen' }).click();
      await page.waitForSelector(`.editor-content[data-note-id="${copy.id}"]`);
      await waitUntil(async () => (await editorText(page)) === 'vom Rechner und getippt', 'the copy in the editor');

      // One save, one notice, one note; nothing left in the page's storage.
      await page.waitForTimeout(1000);
      assert.equal(updates.length, 1);
      assert.equal(updates[0].id, note.id);
      assert.ok(updates[0].base, 'the save carries its base');
      assert.equal((await made()).length, 1);
      const notices = await page.evaluate(() => window.__notices);
      assert.equal(notices.length, 1, notices.join(' | '));
      assert.match(notices[0], /^„.*“ wurde inzwischen an anderer Stelle geändert oder gelöscht\. Dein Text steht in „.* \(Konflikt vom \d\d\.\d\d\.\d{4}, \d\d:\d\d\)“\.$/);
      const unsent = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tarvellon.unsent.')));
      assert.deepEqual(unsent, []);
      assert.deepEqual(errors, []);
    });
  }
}
