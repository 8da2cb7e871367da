// The browser companion on a clock two hours fast, against a real
// pelvarix-server: its edit is stored with the server's time, and another
// device's later edit of the note shows in it, with no conflict copy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { DIST, openOwnBrowser, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { navItem, newNote, row, submitAccountForm, waitRowSet } from './ui-helpers.mjs';

const TWO_HOURS = 2 * 60 * 60 * 1000;
const EMAIL = 'anna@example.org';
const PASSWORD = 'geheim123';
// Written on the other device.
const OTHER = 'שלום · سلام دنیا · नमस्ते · 東京で会議';
const editorSel = '.editor-pane .ProseMirror';

async function post(server, path, body, token) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(server.base + path, { method: 'POST', headers, body: JSON.stringify(body) });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };

// The server's record of the note titled so, with its rev.
async function storedNote(server, token, title) {
  const all = await post(server, '/api/sync', { since: 0, changes: EMPTY, merge: true }, token);
  return all.changes.notes.find((n) => n.title === title && !n.deleted);
}

test('a companion whose clock runs two hours fast shows a later edit made on another device, with no conflict copy', async (t) => {
  const server = await startServer(t, { args: ['--static', DIST] });
  const { context, page, errors } = await openOwnBrowser(t, 'pelvarix-companion-');
  await context.clock.install({ time: Date.now() + TWO_HOURS });
  await page.goto(server.base + '/');
  await page.waitForSelector('.app');

  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.getByRole('button', { name: 'Konto erstellen', exact: true }).first().click();
  await submitAccountForm(dialog, server, EMAIL, PASSWORD);
  await dialog.getByText('Ausstehende Änderungen: 0').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  // Made with the companion's stamp, two hours ahead; stored with the server's.
  await newNote(page, 'Plan', 'vom Browser');
  const { token } = await post(server, '/api/auth/login', { email: EMAIL, password: PASSWORD });
  let stored;
  await waitUntil(async () => {
    await page.locator('.sync-btn').click();
    stored = await storedNote(server, token, 'Plan');
    return stored?.content.includes('vom Browser');
  }, 'the note on the server');
  assert.ok(stored.updatedAt <= Date.now(), `${stored.updatedAt} is ahead of the server's clock`);

  // The other device, whose clock is right, edits it on that revision.
  const { rev, ...record } = stored;
  const edit = { ...record, content: `<p>${OTHER}</p>`, updatedAt: Date.now(), baseRev: rev };
  const pushed = await post(server, '/api/sync', { since: 0, changes: { ...EMPTY, notes: [edit] }, merge: true }, token);
  assert.equal(pushed.stale, undefined);

  await page.locator('.sync-btn').click();
  await row(page, 'Plan').click();
  await waitUntil(async () => (await textOf(page, editorSel)).join('\n') === OTHER, 'the other device\'s text');
  await navItem(page, 'Alle Notizen').click();
  await waitRowSet(page, ['Plan']);
  assert.deepEqual(errors, []);
});
