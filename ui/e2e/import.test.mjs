import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { SCREENSHOT_DIR, start, textOf, waitUntil } from './harness.mjs';

// An ENEX file of `notes` notes; every tenth note carries a small image.
function enex(notes) {
  const parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<en-export application="e2e">\n'];
  for (let i = 0; i < notes; i++) {
    let body = `<en-note><div>Notiz Nummer ${i} mit etwas Text.</div><div><en-todo checked="true"/>erledigt</div>`;
    let resource = '';
    if (i % 10 === 0) {
      const bytes = randomBytes(2000);
      body += `<en-media type="image/png" hash="${createHash('md5').update(bytes).digest('hex')}"/>`;
      resource = `<resource><data encoding="base64">${bytes.toString('base64')}</data><mime>image/png</mime></resource>`;
    }
    parts.push(
      `<note><title>Import ${i}</title><content><![CDATA[${body}</en-note>]]></content>` +
        `<created>20250101T120000Z</created><tag>e2e</tag>${resource}</note>\n`,
    );
  }
  parts.push('</en-export>\n');
  return parts.join('');
}

test('an ENEX file chosen in the import dialog is imported with progress shown', async (t) => {
  const { host, page, errors } = await start(t);
  const file = join(host.dir, 'gross.enex');
  await writeFile(file, enex(3000));
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.goto(host.url);
  await page.waitForSelector('.home-pane');
  await waitUntil(async () => (await host.log()).sseClients >= 1, 'the event stream');

  await host.answerDialogs([file]);
  await page.locator('button[aria-label="Weitere Optionen"]').click();
  await page.locator('.menu-item', { hasText: 'Dateien importieren…' }).click();

  const shown = [];
  await waitUntil(async () => {
    const panel = page.locator('[data-testid="import-progress"]');
    if ((await panel.count()) === 0) return false;
    const text = await panel.textContent();
    if (shown.length === 0) await page.screenshot({ path: join(SCREENSHOT_DIR, 'import-progress.png') });
    shown.push(text);
    return shown.some((s) => /Import läuft · [1-9][\d.]* Notiz(?:en)? importiert\d+ %/.test(s));
  }, 'the progress panel with notes counted', 60_000);
  await waitUntil(
    async () => (await textOf(page, '.toast-text')).includes('3.000 Notizen importiert'),
    'the success toast',
    120_000,
  );
  assert.equal(await page.locator('[data-testid="import-progress"]').count(), 0);
  const counts = await host.ipc('counts');
  assert.equal(counts.all, 3001);
  const hits = await host.ipc('list_notes', { query: { search: 'Nummer 2999' } });
  assert.equal(hits.length, 1);
  const note = await host.ipc('get_note', { id: hits[0].id });
  assert.match(note.content, /data-type="taskList"/);
  assert.deepEqual(errors, []);
});
