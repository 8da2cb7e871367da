// The sync server's public share page in Chromium: the note with its image,
// no script from the note ever runs, an ended share and a trashed note's
// share answer the "not shared" page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, cleanup, removeFolder } from './harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const SERVER = process.env.PELVARIX_SERVER ?? join(root, 'build/test/server/pelvarix-server');

// A 4×4 red PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARwzEcQCukw/x0F8jngAAAABJRU5ErkJggg==',
  'base64',
);
const NOT_SHARED = 'Diese Notiz ist nicht (mehr) geteilt.';

async function startServer(t) {
  const dir = await mkdtemp(join(tmpdir(), 'pelvarix-share-'));
  const proc = spawn(SERVER, ['--listen', '127.0.0.1:0', '--db', join(dir, 'server.db'), '--quiet'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((r) => proc.once('exit', r));
  cleanup(t, async () => {
    proc.kill('SIGTERM');
    await exited;
    await removeFolder(dir);
  });
  const port = await new Promise((resolvePort, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('server printed no port: ' + text)), 20_000);
    proc.stderr.on('data', (d) => {
      text += d;
      const m = /listening on port (\d+)/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
  });
  return { base: `http://127.0.0.1:${port}`, dir };
}

function api(base, token) {
  return async (method, path, body, raw) => {
    const headers = { authorization: `Bearer ${token}` };
    if (body !== undefined && !raw) headers['content-type'] = 'application/json';
    const res = await fetch(base + path, { method, headers, body: raw ? body : body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    return { status: res.status, json: text ? JSON.parse(text) : null };
  };
}

const note = (id, title, content, extra = {}) => ({
  id, notebookId: 'nb1', title, content, text: '', tagIds: [], pinned: false, reminderAt: null,
  reminderDone: false, trashedAt: null, sourceUrl: null, shareToken: null, createdAt: 1, updatedAt: 5,
  deleted: false, ...extra,
});
const changes = (part) => ({
  stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [], ...part,
});

const HOSTILE =
  '<p>Sichtbarer Text</p>' +
  '<p><img src="att:img1" data-attachment-id="img1" alt="Karte"></p>' +
  '<script>document.title = "pwned"; window.pwned = 1</script>' +
  '<img src="x" onerror="document.title=\'pwned\'">' +
  '<p><a id="js" href="javascript:document.title=\'pwned\'">klick</a></p>' +
  '<svg><script>document.title="pwned"</script></svg>' +
  '<iframe srcdoc="<script>parent.document.title=\'pwned\'</script>"></iframe>' +
  '<object data="javascript:document.title=\'pwned\'"></object>' +
  '<p style="background:url(javascript:document.title=\'pwned\')" onmouseover="document.title=\'pwned\'">hover</p>' +
  '<form action="javascript:document.title=\'pwned\'"><button id="send">senden</button></form>' +
  '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>offen</p></li></ul>';

test('share page: image shown, no script runs, unshare and trash end it', async (t) => {
  const { base, dir } = await startServer(t);
  const reg = await fetch(base + '/api/auth/register', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email: 'share@example.org', password: 'geheim1234' }),
  });
  assert.equal(reg.status, 200);
  const call = api(base, (await reg.json()).token);

  const notebook = { id: 'nb1', name: 'N', stackId: null, isDefault: false, spaceId: null, createdAt: 1, updatedAt: 1, deleted: false };
  const attachment = {
    id: 'img1', noteId: 'n1', name: 'karte.png', mime: 'image/png', size: PNG.length, hash: 'h',
    recognition: null, annotations: null, createdAt: 1, updatedAt: 1, deleted: false,
  };
  const pushed = await call('POST', '/api/sync', {
    since: 0,
    changes: changes({ notebooks: [notebook], notes: [note('n1', 'Geteilte Notiz', HOSTILE), note('n2', 'Bald im Papierkorb', '<p>zwei</p>')], attachments: [attachment] }),
  });
  assert.equal(pushed.status, 200);
  assert.equal((await call('PUT', '/api/blobs/img1', PNG, true)).status, 204);
  const shared = await call('POST', '/api/shares', { noteId: 'n1' });
  assert.equal(shared.status, 200);
  assert.equal(shared.json.url, `${base}/s/${shared.json.token}`);
  const second = await call('POST', '/api/shares', { noteId: 'n2' });

  const context = await chromium.launchPersistentContext(join(dir, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  // The browser writes its profile into the server's folder: it closes
  // before the folder goes.
  cleanup(t, () => context.close());
  const page = context.pages()[0] ?? (await context.newPage());
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  const res = await page.goto(shared.json.url);
  assert.equal(res.status(), 200);
  assert.equal(await page.locator('h1').textContent(), 'Geteilte Notiz');
  assert.match(await page.locator('article').textContent(), /Sichtbarer Text/);
  // The image arrives through the share's own attachment route and decodes.
  const img = page.locator('img[alt="Karte"]');
  await img.waitFor();
  await page.waitForFunction(() => {
    const el = document.querySelector('img[alt="Karte"]');
    return el && el.complete;
  });
  assert.equal(await img.evaluate((el) => el.naturalWidth), 4);
  assert.match(await img.getAttribute('src'), new RegExp(`^${shared.json.token}/a/img1$`));
  // A task box is shown but cannot be changed.
  assert.equal(await page.locator('li[data-type="taskItem"] input[type="checkbox"]').isDisabled(), true);

  // Try every way in: clicks, hovering, submitting.
  for (const sel of ['#js', '#send', 'text=hover', 'text=klick']) {
    const el = page.locator(sel);
    if ((await el.count()) > 0) await el.first().click({ timeout: 2000 }).catch(() => {});
  }
  await page.mouse.move(10, 10);
  await page.waitForTimeout(300);
  assert.equal(await page.title(), 'Geteilte Notiz');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('script, iframe, object, form, svg').length), 0);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);

  // Ending the share: the page answers "not shared".
  assert.equal((await call('DELETE', `/api/shares/${shared.json.token}`)).status, 204);
  const gone = await page.goto(shared.json.url);
  assert.equal(gone.status(), 404);
  assert.equal((await page.locator('p').textContent()).trim(), NOT_SHARED);

  // A trashed note's share answers the same.
  assert.equal((await page.goto(second.json.url)).status(), 200);
  const trashed = await call('POST', '/api/sync', {
    since: 0,
    changes: changes({ notes: [note('n2', 'Bald im Papierkorb', '<p>zwei</p>', { trashedAt: 6, updatedAt: 6 })] }),
  });
  assert.equal(trashed.status, 200);
  const trashedPage = await page.goto(second.json.url);
  assert.equal(trashedPage.status(), 404);
  assert.equal((await page.locator('p').textContent()).trim(), NOT_SHARED);
});
