// Text typed into a note of the program's page while a pull takes the note
// away: another device of the account deletes it for good, or the owner of
// a space takes its notebook out of the space (a real pelvarix-server, a
// second dev host). Whether the pull reaches the page before the save or the
// save goes out first, the typed text ends up in a note of its own, named as
// a conflict copy, the page says so once, and its storage keeps nothing.
// Typing that goes on across the vanish goes on in that copy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanup, DIST, openOwnBrowser, start, startHost, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { navItem, newNote, openNote, recordNotices, shownNote, submitAccountForm, typeAcross } from './ui-helpers.mjs';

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
      await recordNotices(page);

      // The page's time stands still, so the autosave waits across the pull.
      await context.clock.pauseAt(Date.now() + 10_000);
      await page.locator(editorSel).click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type(' und getippt');
      if (hold) await page.evaluate(() => (window.__heldEvents = []));
      await vanish();
      // Nothing went out before the pull; with the pull first the page may
      // send the text as soon as the round tells it.
      assert.deepEqual(updates, []);
      await host.ipc('sync_now');
      assert.equal(await host.ipc('get_note', { id: note.id }), null);
      if (hold) assert.deepEqual(updates, []);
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

// Typing goes on across the vanish, key by key at a pace: every key lands
// in the copy, at the caret and in order; the editor moves to the copy once
// and keeps the focus; the copy has the note's title and tags.
const PACES = [50, 150, 300];

// Per way: signs both hosts in; `make(title)` lays a note with the text
// "Anfang" in the page's store, tagged "Reise" where the way keeps tags,
// and answers it with the step that takes it away.
const ACROSS = [
  ['another device of the account deletes it for good', true, async (server, host, other) => {
    await host.ipc('account_login', { server: server.base, email: 'anna@example.org', password: PASSWORD, register: true });
    await other.ipc('account_login', { server: server.base, email: 'anna@example.org', password: PASSWORD, register: false });
    return async (title) => {
      const made = await host.ipc('create_note', { note: { title, content: '<p>Anfang</p>' } });
      const note = await host.ipc('add_tag_to_note', { id: made.id, tag: 'Reise' });
      await host.ipc('sync_now');
      await other.ipc('sync_now');
      return { note, vanish: async () => {
        await other.ipc('delete_note_forever', { id: note.id });
        await other.ipc('sync_now');
        await host.ipc('sync_now');
      } };
    };
  }],
  ['the owner takes its notebook out of the space', false, async (server, host, other) => {
    await other.ipc('account_login', { server: server.base, email: 'olga@example.org', password: PASSWORD, register: true });
    await host.ipc('account_login', { server: server.base, email: 'anna@example.org', password: PASSWORD, register: true });
    const request = (method, path, body = null) => other.ipc('server_request', { method, path, body });
    const space = await request('POST', '/api/spaces', { name: 'Team' });
    await request('POST', `/api/spaces/${space.id}/members`, { email: 'anna@example.org' });
    await other.ipc('sync_now');
    return async (title) => {
      const nb = await other.ipc('create_notebook', { name: 'Gemeinsam ' + title, stackId: null, spaceId: space.id });
      const shared = await other.ipc('create_note', { note: { notebookId: nb.id, title, content: '<p>Anfang</p>' } });
      await other.ipc('sync_now');
      await waitUntil(async () => {
        await host.ipc('sync_now');
        return (await host.ipc('get_note', { id: shared.id })) !== null;
      }, 'the space note on the member side');
      return { note: await host.ipc('get_note', { id: shared.id }), vanish: async () => {
        await other.ipc('move_notebook_to_space', { id: nb.id, spaceId: null });
        await other.ipc('sync_now');
        await host.ipc('sync_now');
      } };
    };
  }],
]; // prettier-ignore

for (const [way, tagged, prepare] of ACROSS) {
  test(`typing on while ${way}, at ${PACES.join(', ')} ms a key: every key lands in the copy`, async (t) => {
    const server = await startServer(t);
    const { host, context, page, errors } = await start(t);
    const other = await startHost();
    cleanup(t, () => other.stop());
    const make = await prepare(server, host, other);
    await context.clock.install();
    await page.goto(host.url);
    await page.waitForSelector('.app');
    await recordNotices(page);
    for (const pace of PACES) {
      const title = `Tempo ${pace}`;
      const { note, vanish } = await make(title);
      const before = new Set((await host.ipc('list_notes', { query: { limit: 1000 } })).map((n) => n.id));
      await openNote(page, note);
      await waitUntil(async () => (await editorText(page)) === 'Anfang', 'the note in the editor');
      await page.locator(editorSel).click();
      await page.keyboard.press('Control+End');
      const noticesBefore = (await page.evaluate(() => window.__notices)).length;
      // Until the note is gone the page's time stands still: no autosave
      // stores the text in the note first (the round would then keep it as
      // a conflict copy of its own).
      await context.clock.pauseAt(Date.now() + 10_000);
      const typed = await typeAcross(page, {
        pace,
        during: vanish,
        moved: async () => (await shownNote(page)).id !== note.id,
        onMoved: () => context.clock.resume(),
      });
      await page.evaluate(() => window.__pelvarixFlush());

      const made = (await host.ipc('list_notes', { query: { limit: 1000 } })).filter((n) => !before.has(n.id));
      assert.equal(made.length, 1, `${pace} ms: ${made.map((n) => n.title).join(' | ')}`);
      const copy = await host.ipc('get_note', { id: made[0].id });
      assert.equal(copy.content, `<p>Anfang${typed}</p>`, `${pace} ms`);
      assert.match(copy.title, new RegExp(`^${title} \\(Konflikt vom \\d\\d\\.\\d\\d\\.\\d{4}, \\d\\d:\\d\\d\\)$`));
      if (tagged) {
        const tags = await host.ipc('list_tags');
        assert.deepEqual(copy.tagIds.map((id) => tags.find((tg) => tg.id === id)?.name), ['Reise']);
      }
      assert.equal(await host.ipc('get_note', { id: note.id }), null);
      // The editor shows the copy, with the focus, as typed.
      assert.deepEqual(await shownNote(page), { id: copy.id, focused: true });
      assert.equal(await editorText(page), 'Anfang' + typed);
      assert.equal(await page.locator('#note-title').inputValue(), copy.title);
      const notices = (await page.evaluate(() => window.__notices)).slice(noticesBefore);
      assert.deepEqual(notices, [`„${title}“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „${copy.title}“.`]);
      const unsent = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tarvellon.unsent.')));
      assert.deepEqual(unsent, []);
    }
    assert.deepEqual(errors, []);
  });
}

// The notes as the companion's browser database holds them, read in `page`.
function companionNotes(page) {
  return page.evaluate(async () => {
    const db = await new Promise((resolve, reject) => {
      const req = indexedDB.open('tarvellon');
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    const notes = await new Promise((resolve) => {
      const req = db.transaction('notes').objectStore('notes').getAll();
      req.onsuccess = () => resolve(req.result);
    });
    const tags = await new Promise((resolve) => {
      const req = db.transaction('tags').objectStore('tags').getAll();
      req.onsuccess = () => resolve(req.result);
    });
    db.close();
    return notes.map((n) => ({ ...n, tags: n.tagIds.map((id) => tags.find((tg) => tg.id === id)?.name) }));
  });
}

async function companionRound(page) {
  await page.locator('.sync-btn').click();
  await waitUntil(async () => (await page.locator('.sync-btn').getAttribute('data-state')) === 'idle', 'a finished round');
}

test(`the companion: typing on while another device deletes the note for good, at ${PACES.join(', ')} ms a key: every key lands in the copy`, async (t) => {
  const server = await startServer(t, { args: ['--static', DIST] });
  const { page, errors } = await openOwnBrowser(t, 'pelvarix-companion-');
  await page.goto(server.base + '/');
  await page.waitForSelector('.app');
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.getByRole('button', { name: 'Konto erstellen', exact: true }).first().click();
  await submitAccountForm(dialog, server, 'anna@example.org', PASSWORD);
  await dialog.getByText('Ausstehende Änderungen: 0').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  const other = await startHost();
  cleanup(t, () => other.stop());
  await other.ipc('account_login', { server: server.base, email: 'anna@example.org', password: PASSWORD, register: false });
  await navItem(page, 'Alle Notizen').click();
  await recordNotices(page);
  for (const pace of PACES) {
    const title = `Tempo ${pace}`;
    const id = await newNote(page, title, 'Anfang');
    await page.getByRole('textbox', { name: 'Tag hinzufügen' }).click();
    await page.keyboard.type('Reise,');
    await waitUntil(async () => (await textOf(page, '.tag-editor .tag-chip')).join() === 'Reise', 'the tag chip');
    await companionRound(page);
    await waitUntil(async () => {
      await other.ipc('sync_now');
      return (await other.ipc('get_note', { id })) !== null;
    }, 'the note on the other device');
    const before = new Set((await companionNotes(page)).map((n) => n.id));
    await page.locator(editorSel).click();
    await page.keyboard.press('Control+End');
    const noticesBefore = (await page.evaluate(() => window.__notices)).length;
    // The server tells the page of the deletion; the page's round pulls it.
    const typed = await typeAcross(page, {
      pace,
      during: async () => {
        await other.ipc('delete_note_forever', { id });
        await other.ipc('sync_now');
      },
      moved: async () => (await shownNote(page)).id !== id,
    });
    await page.evaluate(() => window.__pelvarixFlush());

    const notes = await companionNotes(page);
    const made = notes.filter((n) => !before.has(n.id));
    assert.equal(made.length, 1, `${pace} ms: ${made.map((n) => n.title).join(' | ')}`);
    const [copy] = made;
    assert.equal(copy.content, `<p>Anfang${typed}</p>`, `${pace} ms`);
    assert.match(copy.title, new RegExp(`^${title} \\(Konflikt vom \\d\\d\\.\\d\\d\\.\\d{4}, \\d\\d:\\d\\d\\)$`));
    assert.deepEqual(copy.tags, ['Reise']);
    assert.equal(notes.find((n) => n.id === id)?.deleted ?? true, true);
    assert.deepEqual(await shownNote(page), { id: copy.id, focused: true });
    assert.equal(await editorText(page), 'Anfang' + typed);
    const notices = (await page.evaluate(() => window.__notices)).slice(noticesBefore);
    assert.deepEqual(notices, [`„${title}“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „${copy.title}“.`]);
    const unsent = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tarvellon.unsent.')));
    assert.deepEqual(unsent, []);
  }
  assert.deepEqual(errors, []);
});
