// Text recognition in the page with the network blocked: a picture and a
// PDF without a text layer are read by the OCR engine from the page's own
// assets, stored, and found by the search.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, waitUntil } from './harness.mjs';
import { openView, waitRowSet } from './ui-helpers.mjs';
import { attach, blockNetwork, OFFLINE, scannedPdf, textPng } from './ocr-helpers.mjs';

const GREETING = 'Grüße aus Köln';

test('a picture and a scanned PDF are recognised offline and found by their words', async (t) => {
  const { host, page, context, errors } = await start(t, OFFLINE);
  const blocked = await blockNetwork(context);
  const assetRequests = [];
  context.on('request', (req) => {
    const path = new URL(req.url()).pathname;
    if (path.startsWith('/ocr/') || path.startsWith('/pdfjs/')) assetRequests.push(path);
  });
  await page.goto(host.url);
  await openView(page, 'Alle Notizen');

  const png = await textPng(page, GREETING);
  const pdf = await scannedPdf([await textPng(page, GREETING)]);
  const picture = await host.ipc('create_note', { note: { title: 'Bildnotiz', content: '<p>Foto</p>' } });
  const scan = await host.ipc('create_note', { note: { title: 'Scannotiz', content: '<p>Scan</p>' } });
  const image = await attach(page, picture.id, png, 'gruss.png', 'image/png');
  const paper = await attach(page, scan.id, pdf, 'gruss.pdf', 'application/pdf');
  assert.deepEqual(
    (await host.ipc('pending_recognition')).map((a) => a.id).sort(),
    [image.id, paper.id].sort(),
  );

  // The page's timer starts the driver after a change of the data.
  await host.emit('data-changed');
  const texts = await waitUntil(
    async () => {
      const [a] = await host.ipc('list_attachments', { noteId: picture.id });
      const [b] = await host.ipc('list_attachments', { noteId: scan.id });
      return a.recognition !== null && b.recognition !== null && { image: a.recognition, pdf: b.recognition };
    },
    'both recognitions',
    180_000,
  );
  assert.equal(texts.image, GREETING);
  assert.equal(texts.pdf, GREETING);
  assert.deepEqual(await host.ipc('pending_recognition'), []);

  await page.locator('#global-search').fill('Köln');
  await waitRowSet(page, ['Bildnotiz', 'Scannotiz'], 'notes found by "Köln"');

  assert.deepEqual(blocked, [], 'no request left the machine');
  for (const path of ['/ocr/worker.min.js', '/ocr/deu.traineddata.gz', '/ocr/eng.traineddata.gz', '/pdfjs/pdf.worker.min.mjs']) {
    assert.ok(assetRequests.includes(path), `${path} came from the page's assets (${assetRequests.join(', ')})`);
  }
  assert.ok(assetRequests.some((p) => /^\/ocr\/tesseract-core-(simd-)?lstm\.wasm\.js$/.test(p)), assetRequests.join(', '));
  assert.deepEqual(errors, []);
});
