// A tag deleted while the server still holds notes on it (its tombstone
// went out before its notes did): the companion and a desktop store, both
// synced to a real pelvarix-server on 127.0.0.1, take it from every note,
// and the notes they send back leave none on it on the server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanup, DIST, openOwnBrowser, startHost, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { navItem, submitAccountForm, waitRowSet } from './ui-helpers.mjs';

const EMAIL = 'tagweg@example.org';
const PASSWORD = 'geheim123';
const TAG = 'Projekt פרויקט پروژه परियोजना 项目';
const TITLES = ['שלום', 'سلام', 'नमस्ते', 'こんにちは'];
const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };

async function api(server, path, token, body) {
  const res = await fetch(server.base + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

// Everything the account holds on the server, as a third device pulls it.
async function pullAll(server, token) {
  const out = { ...EMPTY, rev: 0 };
  for (let since = 0, more = true; more; ) {
    const page = await api(server, '/api/sync', token, { since, changes: EMPTY, limit: 1000 });
    for (const k of Object.keys(EMPTY)) out[k] = [...out[k], ...page.changes[k]];
    more = page.more === true;
    since = page.rev;
    out.rev = page.rev;
  }
  return out;
}

test('a tag deleted before its notes reached the server leaves every note on the companion, the desktop and the server', async (t) => {
  const server = await startServer(t, { args: ['--static', DIST] });
  const { page, errors } = await openOwnBrowser(t, 'pelvarix-tag-gone-');
  await page.goto(server.base + '/');
  await page.waitForSelector('.app');
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.getByRole('button', { name: 'Konto erstellen', exact: true }).first().click();
  await submitAccountForm(dialog, server, EMAIL, PASSWORD);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  const host = await startHost();
  cleanup(t, () => host.stop());
  await host.ipc('account_login', { server: server.base, email: EMAIL, password: PASSWORD, register: false });
  for (const title of TITLES) {
    const made = await host.ipc('create_note', { note: { title, content: `<p>${title}</p>` } });
    await host.ipc('add_tag_to_note', { id: made.id, tag: TAG });
  }
  await host.ipc('sync_now');
  await page.locator('.sync-btn').click();
  await navItem(page, TAG).click();
  await waitRowSet(page, TITLES);
  await navItem(page, 'Alle Notizen').click();

  // A third device deletes the tag and sends its tombstone alone.
  const { token } = await api(server, '/api/auth/login', null, { email: EMAIL, password: PASSWORD });
  const before = await pullAll(server, token);
  const tag = before.tags.find((x) => x.name === TAG && !x.deleted);
  assert.ok(tag, 'the tag on the server');
  assert.equal(before.notes.filter((n) => n.tagIds.includes(tag.id)).length, TITLES.length);
  const { rev, ...wire } = tag;
  await api(server, '/api/sync', token, {
    since: before.rev,
    changes: { ...EMPTY, tags: [{ ...wire, deleted: true, updatedAt: tag.updatedAt + 1, baseRev: rev }] },
    limit: 1000,
  });

  // The companion takes it from its notes and sends them again: the server
  // holds none on it before the desktop store syncs.
  await page.locator('.sync-btn').click();
  await navItem(page, TAG).waitFor({ state: 'detached' });
  await waitUntil(async () => {
    const now = await pullAll(server, token);
    return now.notes.filter((n) => n.tagIds.includes(tag.id)).length === 0;
  }, 'the notes the companion sent');

  // The desktop store takes them.
  await host.ipc('sync_now');
  await host.ipc('sync_now');
  assert.deepEqual(await host.ipc('list_notes', { query: { search: 'پروژه' } }), []);
  assert.equal((await host.ipc('counts')).perTag[tag.id], undefined);
  for (const n of await host.ipc('list_notes', { query: {} })) {
    assert.equal((await host.ipc('get_note', { id: n.id })).tagIds.includes(tag.id), false, n.title);
  }
  await page.locator('.sync-btn').click();
  const after = await pullAll(server, token);
  assert.deepEqual(after.notes.filter((n) => n.tagIds.includes(tag.id)), []);
  assert.deepEqual(
    after.notes.filter((n) => TITLES.includes(n.title)).map((n) => n.title).sort(),
    [...TITLES].sort(),
  );
  assert.deepEqual(errors, []);
});
