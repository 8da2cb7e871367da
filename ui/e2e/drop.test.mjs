// Files dropped on the window: in the program they are imported by their
// paths through the import command, with its progress; in the browser
// companion the page's own import shows its progress.
import assert from 'node:assert/strict';
import { stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { test } from 'node:test';
import { DIST, openOwnBrowser, start, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { openView } from './ui-helpers.mjs';

// A count as the page writes it, with German thousands separators.
const de = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, '.');

// An ENEX file of `notes` short notes.
function enex(notes) {
  const parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<en-export application="e2e">\n'];
  for (let i = 0; i < notes; i++) {
    parts.push(
      `<note><title>Gezogen ${i}</title><content><![CDATA[<en-note><div>Notiz ${i}</div></en-note>]]></content>` +
        `<created>20250101T120000Z</created></note>\n`,
    );
  }
  parts.push('</en-export>\n');
  return parts.join('');
}

// Records every text of the progress panel from now on, and every time the
// panel lies over the note list's title.
async function watchProgress(page) {
  await page.evaluate(() => {
    window.__progressSeen = [];
    window.__progressOverTitle = [];
    new MutationObserver(() => {
      const panel = document.querySelector('[data-testid="import-progress"]');
      const text = panel?.textContent;
      if (text && window.__progressSeen.at(-1) !== text) window.__progressSeen.push(text);
      const title = document.querySelector('.list-head .list-title');
      if (panel && title) {
        const a = panel.getBoundingClientRect();
        const b = title.getBoundingClientRect();
        if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) {
          window.__progressOverTitle.push(JSON.stringify({ panel: [a.left, a.top, a.right, a.bottom], title: [b.left, b.top, b.right, b.bottom] }));
        }
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  return () => page.evaluate(() => window.__progressSeen);
}

const overTitle = (page) => page.evaluate(() => window.__progressOverTitle);

// The percent at the end of a panel text.
const percentOf = (text) => Number(/(\d+) %$/.exec(text)?.[1] ?? -1);

// A drop of files with these names and contents (or sizes, as zero bytes)
// on the note list.
async function dropOnList(page, files) {
  await page.evaluate((files) => {
    const dt = new DataTransfer();
    for (const f of files) {
      dt.items.add(new File([f.text ?? new Uint8Array(f.size)], f.name, { type: f.type ?? '' }));
    }
    const target = document.querySelector('.list-pane');
    const init = { dataTransfer: dt, bubbles: true, cancelable: true };
    target.dispatchEvent(new DragEvent('dragenter', init));
    target.dispatchEvent(new DragEvent('dragover', init));
    target.dispatchEvent(new DragEvent('drop', init));
  }, files);
}

test('a large ENEX dropped on the program window goes through the import command with progress', async (t) => {
  const { host, page, errors } = await start(t);
  const NOTES = 10_000;
  const path = join(host.dir, 'große Sammlung.enex');
  await writeFile(path, enex(NOTES));
  const { size } = await stat(path);
  // Four small files beside it: the share of the whole import follows the bytes.
  const small = ['a.txt', 'b.txt', 'c.md', 'd.txt'];
  for (const name of small) await writeFile(join(host.dir, name), `Klein ${name}`);
  await page.goto(host.url);
  await page.waitForSelector('.home-pane');
  await waitUntil(async () => (await host.log()).sseClients >= 1, 'the event stream');
  await openView(page, 'Alle Notizen');
  const seen = await watchProgress(page);

  // The window system names the dragged file first, then the page sees the drop.
  const res = await fetch(host.base + '/__devhost/drag', {
    method: 'POST',
    headers: { 'x-devhost-secret': host.secret, 'content-type': 'application/json' },
    body: JSON.stringify({ uris: [path, ...small.map((n) => join(host.dir, n))].map((p) => pathToFileURL(p).href) }),
  });
  assert.equal(res.status, 200);
  // The page's Files hold zeros: only the program reads the files.
  await dropOnList(page, [{ name: 'große Sammlung.enex', size }, ...small.map((name) => ({ name, size: Buffer.byteLength(`Klein ${name}`) }))]);

  await waitUntil(
    async () => (await textOf(page, '.toast-text')).includes(`${de(NOTES + small.length)} Notizen importiert`),
    'the success toast',
    300_000,
  );
  assert.equal(await page.locator('[data-testid="import-progress"]').count(), 0);
  const shown = await seen();
  const inLarge = shown.filter((s) => /^Import läuft · Datei 1 von 5 · [1-9][\d.]* Notiz(?:en)? importiert\d+ %$/.test(s));
  assert.ok(inLarge.length > 0, `progress with notes counted: ${JSON.stringify(shown.slice(0, 5))}`);
  // Most of the bytes are in the large file: its second half is past 40 %.
  assert.ok(inLarge.some((s) => percentOf(s) >= 40), `the large file weighs by its bytes: ${JSON.stringify(shown)}`);
  assert.deepEqual(await overTitle(page), [], 'the panel leaves the list title free');
  assert.equal((await host.ipc('counts')).all, NOTES + small.length + 1);
  const hits = await host.ipc('list_notes', { query: { search: `"Notiz ${NOTES - 1}"` } });
  assert.deepEqual(hits.map((n) => n.title), [`Gezogen ${NOTES - 1}`]);
  // Asked once; a later drop without a drag of the window's own is the page's.
  assert.equal((await host.log()).dialogs.length, 0);
  await dropOnList(page, [{ name: 'notiz.txt', text: 'Aus dem Browser', type: 'text/plain' }]);
  await waitUntil(async () => (await textOf(page, '.toast-text')).includes('1 Notiz importiert'), 'the second toast');
  assert.equal((await host.ipc('counts')).all, NOTES + small.length + 2);
  assert.deepEqual(errors, []);
});

test('a drop in the browser companion shows its progress', async (t) => {
  const server = await startServer(t, { args: ['--static', DIST] });
  const { page, errors } = await openOwnBrowser(t, 'pelvarix-drop-');
  await page.goto(server.base + '/');
  await page.waitForSelector('.app');
  await openView(page, 'Alle Notizen');
  const seen = await watchProgress(page);

  const NOTES = 400;
  await dropOnList(page, [{ name: 'sammlung.enex', text: enex(NOTES) }, { name: 'dazu.md', text: '# Dazu\n\nText' }]);
  await waitUntil(
    async () => (await textOf(page, '.toast-text')).includes(`${de(NOTES + 1)} Notizen importiert`),
    'the success toast',
    300_000,
  );
  assert.equal(await page.locator('[data-testid="import-progress"]').count(), 0);
  const shown = await seen();
  assert.equal(shown[0], 'Import läuft · Datei 1 von 2 · 0 Notizen importiert0 %');
  const inEnex = shown.filter((s) => /^Import läuft · Datei 1 von 2 · [1-9][\d.]* Notiz(?:en)? importiert\d+ %$/.test(s));
  assert.ok(inEnex.length > 0, `progress within the ENEX file: ${JSON.stringify(shown)}`);
  // The share follows the bytes: the small Markdown file is next to nothing.
  assert.ok(inEnex.some((s) => percentOf(s) > 50), JSON.stringify(shown));
  const second = shown.find((s) => s.startsWith(`Import läuft · Datei 2 von 2 · ${de(NOTES)} Notizen importiert`));
  assert.ok(second && percentOf(second) >= 99, JSON.stringify(shown));
  assert.deepEqual(await overTitle(page), [], 'the panel leaves the list title free');
  assert.deepEqual(errors, []);
});
