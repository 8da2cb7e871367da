// Note styles that blow an element up or pull it over what comes before it
// (huge scales, viewport or pixel sizes, large negative margins with
// padding) in Chromium: on the server's share page the server's own title
// stays on top, and so do the program's and the companion's own controls
// beside the note's text and its version preview.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { DIST, openBrowser, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { navItem, openNote, startWith, submitAccountForm } from './ui-helpers.mjs';

// A 2 by 2 PNG.
const PNG_URL =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFElEQVR4nGP8z8DwnwEIGBmQAQAqQQL/5TfhMQAAAABJRU5ErkJggg==';

const VECTORS = [
  'transform:scale(100)',
  'width:100vw;height:100vh',
  'width:100vw;height:100vh;margin-top:-100vh',
  'width:5000px;height:5000px',
  'width:5000px;height:5000px;margin:-2500px',
  'margin:-3000px;padding:3000px',
  'margin-top:-3000px;padding-top:3000px;margin-left:-3000px;padding-left:3000px',
];
// The block first in the note, so that its margin meets the note's edge.
const blockWith = (style) => `<div style="${style};background:red">Decke</div><p>Text danach</p>`;
const imageWith = (style) => `<img src="${PNG_URL}" style="${style};background:red"><p>Text danach</p>`;
const editorSel = '.editor-pane .ProseMirror';

// For each selector: 'ok' when the topmost element at the centre and near
// the left and right ends of the element is it (or inside it) and not note
// content, else what is there instead.
function hits(page, selectors) {
  return page.evaluate((sels) => {
    const out = {};
    for (const sel of sels) {
      const el = document.querySelector(sel);
      if (!el) {
        out[sel] = 'missing';
        continue;
      }
      const r = el.getBoundingClientRect();
      const y = r.top + r.height / 2;
      const points = [0.5, 0.1, 0.9].map((f) => [r.left + r.width * f, y]);
      out[sel] = 'ok';
      for (const [x, y] of points) {
        const hit = document.elementFromPoint(x, y);
        const inNote = hit?.closest('article, .note-content') && !el.closest('article, .note-content');
        if (!el.contains(hit) || inNote) {
          out[sel] = `${hit?.localName}.${hit?.className} at ${Math.round(x)},${Math.round(y)}`;
          break;
        }
      }
    }
    return out;
  }, selectors);
}

const allOk = (selectors) => Object.fromEntries(selectors.map((s) => [s, 'ok']));

// Waits until the image of the open note has loaded in the editor.
const imageShown = (page) =>
  page.waitForFunction((sel) => {
    const img = document.querySelector(sel + ' img');
    return img !== null && img.complete && img.naturalWidth > 0;
  }, editorSel);

// A browser with a profile folder of its own; closed before the folder goes.
async function browserFor(t) {
  const dir = await mkdtemp(join(tmpdir(), 'pelvarix-cover-'));
  const browser = await openBrowser({ dir });
  t.after(async () => {
    try {
      await browser.context.close();
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
  return browser;
}

const changes = (part) => ({
  stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [], ...part,
}); // prettier-ignore
const notebook = { id: 'nb1', name: 'N', stackId: null, isDefault: false, spaceId: null, createdAt: 1, updatedAt: 1, deleted: false };
const note = (id, title, content) => ({
  id, notebookId: 'nb1', title, content, text: '', tagIds: [], pinned: false, reminderAt: null,
  reminderDone: false, trashedAt: null, sourceUrl: null, shareToken: null, createdAt: 1, updatedAt: 5, deleted: false,
}); // prettier-ignore

// An account on the server with one note per style, `content` making each
// note's text.
async function accountWith(server, email, content) {
  const reg = await fetch(server.base + '/api/auth/register', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email, password: 'geheim1234' }),
  });
  assert.equal(reg.status, 200);
  const { token } = await reg.json();
  const call = async (method, path, body) => {
    const res = await fetch(server.base + path, {
      method,
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    assert.equal(res.status, 200, `${method} ${path}: ${res.status}`);
    return res.json();
  };
  const notes = VECTORS.map((v, i) => note(`n${i}`, `Titel ${i}`, content(v)));
  await call('POST', '/api/sync', { since: 0, changes: changes({ notebooks: [notebook], notes }) });
  return { call, notes };
}

test('share page: the server title stays on top of note styles that blow up or move', async (t) => {
  const server = await startServer(t);
  const { call, notes } = await accountWith(server, 'teilen@example.org', blockWith);
  const { page, errors } = await browserFor(t);
  const seen = {};
  for (const [i, n] of notes.entries()) {
    const { url } = await call('POST', '/api/shares', { noteId: n.id });
    const res = await page.goto(url);
    assert.equal(res.status(), 200);
    assert.equal(await page.locator('h1').textContent(), n.title);
    // Nor does the note widen the page.
    const wider = await page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
    seen[VECTORS[i]] = { ...(await hits(page, ['h1'])), wider };
  }
  assert.deepEqual(seen, Object.fromEntries(VECTORS.map((v) => [v, { h1: 'ok', wider: false }])));
  // The page has no icon; nothing else fails.
  assert.deepEqual(errors.filter((e) => !/status of 404/.test(e)), []);
});

// The program's own parts beside the note's text.
const AROUND = ['.toolbar button[title="Fett (Strg+B)"]', '#note-title', '.editor-header', '.sidebar .nav-item', '.note-row'];
const IN_DIALOG = ['.version-list .version-item', '.modal-footer .btn', '.modal-header button', '.modal-title'];

test('program: its controls stay on top of note styles in the editor and in the version preview', async (t) => {
  const shown = VECTORS.flatMap((v) => [
    { title: `Bild ${v}`, content: imageWith(v), check: 'editor' },
    { title: `Block ${v}`, content: blockWith(v), check: 'preview' },
  ]);
  const { host, page, notes, errors } = await startWith(
    t,
    shown.map(({ title, content }) => ({ title, content })),
  );
  const seen = {};
  for (const [i, made] of notes.entries()) {
    const { check, title } = shown[i];
    if (check === 'preview') assert.equal(await host.ipc('snapshot_note', { id: made.id }), true);
    await openNote(page, made.id);
    if (check === 'editor') {
      await imageShown(page);
      seen[title] = await hits(page, AROUND);
      continue;
    }
    await page.getByRole('button', { name: 'Weitere Aktionen' }).click();
    await page.locator('.menu .menu-item', { hasText: 'Versionsverlauf' }).first().click();
    await page.locator('.version-item').first().click();
    await page.waitForSelector('.version-preview div[style]');
    seen[title] = await hits(page, IN_DIALOG);
    await page.keyboard.press('Escape');
    await page.locator('.modal').waitFor({ state: 'detached' });
  }
  assert.deepEqual(
    seen,
    Object.fromEntries(shown.map(({ title, check }) => [title, allOk(check === 'editor' ? AROUND : IN_DIALOG)])),
  );
  assert.deepEqual(errors, []);
});

test('companion: its controls stay on top of note styles in the editor', async (t) => {
  const server = await startServer(t, { args: ['--static', DIST] });
  const { notes } = await accountWith(server, 'begleiter@example.org', imageWith);
  const { page, errors } = await browserFor(t);
  await page.goto(server.base + '/');
  await page.waitForSelector('.app');
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.getByRole('button', { name: 'Anmelden', exact: true }).first().click();
  await submitAccountForm(dialog, server, 'begleiter@example.org', 'geheim1234');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await navItem(page, 'Alle Notizen').click();
  await waitUntil(async () => (await page.locator('.note-row', { hasText: 'Titel 0' }).count()) > 0, 'the synced notes');
  const seen = {};
  for (const [i, n] of notes.entries()) {
    await openNote(page, n.id);
    await imageShown(page);
    seen[VECTORS[i]] = await hits(page, AROUND);
  }
  assert.deepEqual(seen, Object.fromEntries(VECTORS.map((v) => [v, allOk(AROUND)])));
  assert.deepEqual(errors, []);
});
