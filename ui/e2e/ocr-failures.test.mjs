// Recognition failures in the page: an engine that cannot load leaves the
// attachments pending and stores nothing; a file that cannot be read is
// marked as such (no text) once the engine runs, and the page says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, waitUntil } from './harness.mjs';
import { attach } from './ocr-helpers.mjs';

test('a missing model stores nothing; an unreadable picture is marked and named', async (t) => {
  const { host, page, errors } = await start(t);
  // Listened to from the start: a queued run may begin as soon as the model is back.
  const warnings = [];
  page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
  await page.route('**/ocr/deu.traineddata.gz', (route) => route.fulfill({ status: 404, body: '' }));
  await page.goto(host.url);
  await page.locator('#global-search').waitFor();
  const note = await host.ipc('create_note', { note: { title: 'Kaputt', content: '<p>x</p>' } });
  const broken = await attach(page, note.id, new TextEncoder().encode('kein Bild'), 'kaputt.png', 'image/png');
  await host.emit('data-changed');
  await waitUntil(() => errors.some((e) => e.startsWith('Texterkennung')), 'the failed run', 60_000);
  assert.match(errors.find((e) => e.startsWith('Texterkennung')), /Texterkennung nicht verfügbar/);
  assert.deepEqual((await host.ipc('pending_recognition')).map((a) => a.id), [broken.id]);

  // With the model back, the next run loads the engine and marks the file it
  // cannot read: no text, out of the pending list, and a message naming it.
  assert.ok(!warnings.some((w) => w.startsWith('Texterkennung fehlgeschlagen')), warnings.join('\n'));
  await page.unroute('**/ocr/deu.traineddata.gz');
  await host.emit('data-changed');
  await waitUntil(async () => (await host.ipc('pending_recognition')).length === 0, 'the marked file', 120_000);
  const [a] = await host.ipc('list_attachments', { noteId: note.id });
  assert.equal(a.recognition, null);
  const toast = page.locator('.toast-error .toast-text', { hasText: '„kaputt.png“ konnte nicht gelesen werden: Die Datei ist beschädigt' });
  await toast.waitFor();
  // The engine's own English words add nothing to the German reason.
  assert.equal(await toast.textContent(), '„kaputt.png“ konnte nicht gelesen werden: Die Datei ist beschädigt oder hat kein lesbares Format.');
  // The warning may reach the test after the mark does.
  await waitUntil(() => warnings.some((w) => w.startsWith('Texterkennung fehlgeschlagen kaputt.png')), 'the warning', 30_000);
});
