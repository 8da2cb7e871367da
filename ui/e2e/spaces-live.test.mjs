// Two accounts on a real pelvarix-server, each in its own dev host and
// Chromium: a space made, joined and left through the page, a notebook moved
// in, the public share link, and the live channel carrying the move and the
// presence "bearbeitet gerade" to the other side within seconds.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { start, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { navItem, waitToast } from './ui-helpers.mjs';

const PASSWORD = 'geheim123';

// One signed-in side: its dev host, browser and page.
async function side(t, server, email) {
  const { host, ...browser } = await start(t);
  await host.ipc('account_login', { server: server.base, email, password: PASSWORD, register: true });
  await browser.page.goto(host.url);
  await browser.page.waitForSelector('.app');
  return { host, ...browser, email };
}

const dialogNamed = (page, name) => page.getByRole('dialog', { name });
const spaceEntry = (page, name) =>
  page.locator('.sidebar .space-item').filter({ has: page.locator('.nav-label', { hasText: new RegExp(`^${name}$`) }) });

async function syncNow(page) {
  await page.locator('.sync-btn').click();
  await waitUntil(async () => (await page.locator('.sync-btn').getAttribute('data-state')) === 'idle', 'a finished sync', 20_000);
}

async function openNoteOf(page, host, title) {
  const notes = await host.ipc('list_notes', { query: { search: title } });
  const id = notes.find((n) => n.title === title).id;
  await page.evaluate((noteId) => {
    location.hash = 'note=' + noteId;
  }, id);
  await page.waitForSelector(`.editor-content[data-note-id="${id}"]`);
  return id;
}

test('two accounts share a space through the page; the share link opens the public page', async (t) => {
  const server = await startServer(t);
  const anna = await side(t, server, 'anna@example.org');
  const ben = await side(t, server, 'ben@example.org');
  const a = anna.page;
  const b = ben.page;

  // Anna makes the space and invites Ben; an unknown address fails and stays typed.
  await a.getByRole('button', { name: 'Space anlegen' }).click();
  const prompt = dialogNamed(a, 'Neuer Space');
  await prompt.locator('input').fill('Team');
  await prompt.getByRole('button', { name: 'Anlegen' }).click();
  const spaceDialog = dialogNamed(a, 'Space „Team“');
  await spaceDialog.waitFor();
  const invite = spaceDialog.locator('input[type="email"]');
  await invite.fill('niemand@example.org');
  await spaceDialog.getByRole('button', { name: 'Einladen' }).click();
  await waitToast(a, 'Kein Konto');
  assert.equal(await invite.inputValue(), 'niemand@example.org');
  await invite.fill('ben@example.org');
  await spaceDialog.getByRole('button', { name: 'Einladen' }).click();
  await waitToast(a, 'ben@example.org hinzugefügt');
  assert.equal(await invite.inputValue(), '');
  await waitUntil(async () => (await spaceDialog.locator('.member-list li').count()) === 2, 'two members');
  const rows = (await spaceDialog.locator('.member-list li').allTextContents()).map((s) => s.replace(/\s+/g, ' ').trim());
  assert.deepEqual(rows, ['anna@example.org (du) Besitzer', 'ben@example.org']);
  await spaceDialog.getByRole('button', { name: 'Fertig' }).click();

  // A notebook with a note moves into the space.
  const nb = await anna.host.ipc('create_notebook', { name: 'Gemeinsam', stackId: null, spaceId: null });
  await anna.host.ipc('create_note', { note: { notebookId: nb.id, title: 'Plan', content: '<p>Gemeinsamer Plan</p>' } });
  await anna.host.emit('data-changed');
  await navItem(a, 'Gemeinsam').click({ button: 'right' });
  await a.locator('.menu .menu-item', { hasText: 'In Space „Team“ verschieben' }).click();
  const confirm = dialogNamed(a, 'In den Space verschieben?');
  await confirm.getByText('„Gemeinsam“ mit allen Notizen wird für alle Mitglieder von „Team“ sichtbar.').waitFor();
  await confirm.getByRole('button', { name: 'Verschieben' }).click();
  await waitToast(a, 'Notizbuch verschoben');
  await waitUntil(async () => (await spaceEntry(a, 'Team').locator('xpath=..').innerText()).includes('Gemeinsam'), 'the notebook under the space');

  // Ben sees the space and its notebook after a sync.
  await syncNow(b);
  await spaceEntry(b, 'Team').waitFor();
  await navItem(b, 'Gemeinsam').waitFor({ timeout: 15_000 });
  await spaceEntry(b, 'Team').click();
  const benDialog = dialogNamed(b, 'Space „Team“');
  assert.equal(await benDialog.locator('form').count(), 0);
  assert.equal(await benDialog.getByRole('button', { name: 'Space löschen' }).count(), 0);
  await benDialog.getByRole('button', { name: 'Fertig' }).click();

  // Anna shares the note: the link is the server's /s/ address and shows the note.
  await openNoteOf(a, anna.host, 'Plan');
  await a.getByRole('button', { name: 'Teilen', exact: true }).click();
  const share = dialogNamed(a, 'Notiz teilen');
  await share.getByRole('button', { name: 'Öffentlichen Link erstellen' }).click();
  const link = await share.locator('input.share-link');
  await link.waitFor();
  const url = await link.inputValue();
  assert.ok(url.startsWith(server.base + '/s/'), url);
  const publicPage = await anna.context.newPage();
  const res = await publicPage.goto(url);
  assert.equal(res.status(), 200);
  assert.match(await publicPage.content(), /Gemeinsamer Plan/);
  await publicPage.close();
  await share.getByRole('button', { name: 'Freigabe beenden' }).click();
  await waitToast(a, 'Freigabe beendet');
  assert.equal((await fetch(url)).status, 404);
  await share.getByRole('button', { name: 'Schließen' }).click();

  // Ben leaves: the space and its notebook disappear from his side.
  await spaceEntry(b, 'Team').click();
  await dialogNamed(b, 'Space „Team“').getByRole('button', { name: 'Space verlassen' }).click();
  await dialogNamed(b, 'Space verlassen?').getByRole('button', { name: 'Verlassen' }).click();
  await waitToast(b, 'Space verlassen');
  await waitUntil(async () => (await spaceEntry(b, 'Team').count()) === 0 && (await navItem(b, 'Gemeinsam').count()) === 0, 'the space gone for Ben');
});

test('the live channel brings a moved notebook and the presence to the other side within seconds', async (t) => {
  const server = await startServer(t);
  const anna = await side(t, server, 'anna@example.org');
  assert.match(await anna.host.ipc('live_url'), /^ws:\/\/127\.0\.0\.1:\d+\/api\/live\?token=/);
  const ben = await side(t, server, 'ben@example.org');
  const a = anna.page;
  const b = ben.page;

  const space = await anna.host.ipc('server_request', { method: 'POST', path: '/api/spaces', body: { name: 'Live' } });
  await anna.host.ipc('server_request', {
    method: 'POST',
    path: `/api/spaces/${encodeURIComponent(space.id)}/members`,
    body: { email: 'ben@example.org' },
  });
  // "spaces" reaches Ben's open page without any action of his.
  await spaceEntry(b, 'Live').waitFor({ timeout: 10_000 });
  await syncNow(a);
  await spaceEntry(a, 'Live').waitFor();

  const nb = await anna.host.ipc('create_notebook', { name: 'Echtzeit', stackId: null, spaceId: null });
  await anna.host.ipc('create_note', { note: { notebookId: nb.id, title: 'Protokoll', content: '<p>Wer schreibt mit?</p>' } });
  await anna.host.emit('data-changed');
  await navItem(a, 'Echtzeit').click({ button: 'right' });
  await a.locator('.menu .menu-item', { hasText: 'In Space „Live“ verschieben' }).click();
  await dialogNamed(a, 'In den Space verschieben?').getByRole('button', { name: 'Verschieben' }).click();
  const moved = Date.now();
  await navItem(b, 'Echtzeit').waitFor({ timeout: 10_000 });
  assert.ok(Date.now() - moved < 10_000);

  // Both open the note: each sees the other "bearbeitet gerade".
  const idA = await openNoteOf(a, anna.host, 'Protokoll');
  await waitUntil(async () => (await ben.host.ipc('get_note', { id: idA }).catch(() => null)) !== null, 'the note on Ben’s side');
  await openNoteOf(b, ben.host, 'Protokoll');
  const chipB = b.locator('.editor-header .presence-chip');
  const chipA = a.locator('.editor-header .presence-chip');
  await chipB.waitFor({ timeout: 10_000 });
  assert.equal(await chipB.innerText(), 'anna');
  assert.equal(await chipB.getAttribute('title'), 'anna@example.org bearbeitet gerade');
  await chipA.waitFor({ timeout: 10_000 });
  assert.equal(await chipA.getAttribute('title'), 'ben@example.org bearbeitet gerade');

  // Anna leaves the note: "idle" takes her chip away on Ben's side.
  const other = await anna.host.ipc('create_note', { note: { title: 'Anderes', content: '<p>x</p>' } });
  await a.evaluate((id) => {
    location.hash = 'note=' + id;
  }, other.id);
  await a.waitForSelector(`.editor-content[data-note-id="${other.id}"]`);
  await waitUntil(async () => (await chipB.count()) === 0, 'the chip gone after idle', 10_000);
});
