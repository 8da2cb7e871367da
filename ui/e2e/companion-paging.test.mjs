// The companion served by a real pelvarix-server pulls an account larger
// than one page of the feed page by page; a pull cut after its first page
// resumes from the stored revision with nothing lost or doubled.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanup, DIST, openOwnBrowser, startHost, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { submitAccountForm } from './ui-helpers.mjs';

const EMAIL = 'seiten@example.org';
const PASSWORD = 'geheim123';
const NOTES = 1300;

// The pulled notes and the stored revision in the browser database.
function stored(page) {
  return page.evaluate(async () => {
    const db = await new Promise((resolve, reject) => {
      const req = indexedDB.open('tarvellon');
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    const read = (store, how) =>
      new Promise((resolve) => {
        const req = how(db.transaction(store).objectStore(store));
        req.onsuccess = () => resolve(req.result);
      });
    const notes = await read('notes', (s) => s.getAll());
    const rev = await read('meta', (s) => s.get('syncRev'));
    db.close();
    const paged = notes.filter((n) => n.title.startsWith('Seite '));
    return { count: paged.length, titles: new Set(paged.map((n) => n.title)).size, rev: rev?.value ?? 0 };
  });
}

test('the companion pages a large pull and resumes a cut one from the stored revision', async (t) => {
  const server = await startServer(t, { args: ['--static', DIST] });
  const host = await startHost();
  cleanup(t, () => host.stop());
  await host.ipc('account_login', { server: server.base, email: EMAIL, password: PASSWORD, register: true });
  for (let i = 0; i < NOTES; i += 50) {
    await Promise.all(
      Array.from({ length: Math.min(50, NOTES - i) }, (_, k) =>
        host.ipc('create_note', { note: { title: `Seite ${i + k}`, content: '<p>x</p>' } }),
      ),
    );
  }
  await host.ipc('sync_now');

  const { context, page, errors } = await openOwnBrowser(t, 'pelvarix-companion-');
  await page.goto(server.base + '/');
  await page.waitForSelector('.app');

  // The connection breaks from the second page of the pull on.
  const asked = [];
  await page.route('**/api/sync', async (route) => {
    asked.push(route.request().postDataJSON());
    if (asked.length >= 2) return route.abort('connectionreset');
    return route.continue();
  });
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await submitAccountForm(dialog, server, EMAIL, PASSWORD);
  await page.keyboard.press('Escape');
  await waitUntil(async () => asked.length >= 2, 'the second page asked for');
  await waitUntil(async () => !(await page.locator('.sidebar .sync-btn').getAttribute('data-state')).startsWith('sync'), 'the cut round');

  assert.equal(asked[0].limit, 1000);
  assert.equal(asked[1].limit, 1000);
  assert.ok(asked[1].since > 0);
  assert.deepEqual(
    Object.values(asked[1].changes).flat(),
    [],
    'the push goes with the first page only',
  );
  // A later round (the page's own after the sign-in) asks from the same revision.
  for (const later of asked.slice(1)) assert.equal(later.since, asked[1].since);
  const cut = await stored(page);
  assert.equal(cut.rev, asked[1].since, 'the revision of the applied page is stored');
  assert.ok(cut.count > 0 && cut.count < NOTES, `${cut.count} notes after the first page`);

  // The next round resumes where the pull stopped and brings the rest.
  await page.unroute('**/api/sync');
  const resumed = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/sync')) resumed.push(r.postDataJSON());
  });
  const button = page.locator('.sidebar .sync-btn');
  await waitUntil(async () => {
    if ((await stored(page)).count === NOTES) return true;
    if ((await button.getAttribute('data-state')) !== 'syncing') await button.click();
    return false;
  }, 'every note');
  assert.equal(resumed[0].since, cut.rev);
  assert.ok(resumed.length >= 1);
  const all = await stored(page);
  assert.equal(all.titles, NOTES, 'no note twice');
  assert.ok(all.rev > cut.rev);
  assert.deepEqual(
    errors.filter((e) => !/ERR_CONNECTION_RESET|ERR_FAILED/.test(e)),
    [],
  );
});
