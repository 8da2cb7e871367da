// Typing in a note of the program's page with pauses, so that the autosave
// stores part of the text in the note, while the note goes (a real
// pelvarix-server, a second dev host): another device of the account deletes
// it for good, or the owner of its space takes its notebook out of the
// space. The program's round keeps the saved part as a copy; the keys typed
// on go into that same copy: one copy with every key, the note's title and
// tags, one notice.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanup, start, startHost, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { openNote, recordNotices, shownNote, typeAcross } from './ui-helpers.mjs';

const PASSWORD = 'geheim123';
const editorSel = '.editor-pane .ProseMirror';
const PACES = [50, 150, 300];
// Titles in several scripts, one per pace.
const TITLES = ['Reise עברית', 'سفر Reise', 'यात्रा 東京'];

const editorText = async (page) => (await textOf(page, editorSel)).join('\n');
const escaped = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Per way: signs both hosts in; `make(title)` lays a note with the text
// "Anfang" in the page's store, tagged "Reise", and answers it with the
// step that takes it away.
const WAYS = [
  ['another device of the account deletes it for good', async (server, host, other) => {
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
  ['the owner takes its notebook out of the space', async (server, host, other) => {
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
      const note = await host.ipc('add_tag_to_note', { id: shared.id, tag: 'Reise' });
      await host.ipc('sync_now');
      return { note, vanish: async () => {
        await other.ipc('move_notebook_to_space', { id: nb.id, spaceId: null });
        await other.ipc('sync_now');
        await host.ipc('sync_now');
      } };
    };
  }],
]; // prettier-ignore

for (const [way, prepare] of WAYS) {
  test(`typing with pauses while ${way}, at ${PACES.join(', ')} ms a key: one copy holds every key`, async (t) => {
    const server = await startServer(t);
    const { host, page, errors } = await start(t);
    const other = await startHost();
    cleanup(t, () => other.stop());
    const make = await prepare(server, host, other);
    await page.goto(host.url);
    await page.waitForSelector('.app');
    await recordNotices(page);
    for (const [i, pace] of PACES.entries()) {
      const title = TITLES[i];
      const { note, vanish } = await make(title);
      const before = new Set((await host.ipc('list_notes', { query: { limit: 1000 } })).map((n) => n.id));
      await openNote(page, note);
      await waitUntil(async () => (await editorText(page)) === 'Anfang', 'the note in the editor');
      await page.locator(editorSel).click();
      await page.keyboard.press('Control+End');
      const noticesBefore = (await page.evaluate(() => window.__notices)).length;

      // A first word, then a pause: the autosave stores it in the note.
      let typed = '';
      for (const key of ' los') {
        await page.keyboard.type(key);
        typed += key;
        await page.waitForTimeout(pace);
      }
      await waitUntil(async () => (await host.ipc('get_note', { id: note.id }))?.content === `<p>Anfang${typed}</p>`, 'the autosave');
      typed += await typeAcross(page, {
        pace,
        during: vanish,
        moved: async () => (await shownNote(page)).id !== note.id,
      });
      await page.evaluate(() => window.__pelvarixFlush());

      const made = (await host.ipc('list_notes', { query: { limit: 1000 } })).filter((n) => !before.has(n.id));
      assert.equal(made.length, 1, `${pace} ms: ${made.map((n) => n.title).join(' | ')}`);
      const copy = await host.ipc('get_note', { id: made[0].id });
      assert.equal(copy.content, `<p>Anfang${typed}</p>`, `${pace} ms`);
      assert.match(copy.title, new RegExp(`^${escaped(title)} \\(Konflikt vom \\d\\d\\.\\d\\d\\.\\d{4}, \\d\\d:\\d\\d\\)$`));
      const tags = await host.ipc('list_tags');
      assert.deepEqual(copy.tagIds.map((id) => tags.find((tg) => tg.id === id)?.name), ['Reise']);
      assert.equal(await host.ipc('get_note', { id: note.id }), null);
      // The editor shows the copy, with the focus, as typed.
      assert.deepEqual(await shownNote(page), { id: copy.id, focused: true });
      assert.equal(await editorText(page), 'Anfang' + typed);
      // One notice, naming the copy; nothing left in the page's storage.
      await page.waitForTimeout(500);
      const notices = (await page.evaluate(() => window.__notices)).slice(noticesBefore);
      assert.equal(notices.length, 1, notices.join(' | '));
      assert.ok(notices[0].includes(`„${copy.title}“`), notices[0]);
      const unsent = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tarvellon.unsent.')));
      assert.deepEqual(unsent, []);
    }
    assert.deepEqual(errors, []);
  });
}
