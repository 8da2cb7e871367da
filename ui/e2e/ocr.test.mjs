// Text recognition in the page with the network blocked: a picture and a
// PDF without a text layer are read by the OCR engine from the page's own
// assets, stored, and found by the search; a long PDF shows the page being
// read, and pages that cannot be read are named once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, waitUntil } from './harness.mjs';
import { openView, waitRowSet } from './ui-helpers.mjs';
import {
  attach,
  blockNetwork,
  brokenPage,
  dingbatPage,
  OFFLINE,
  pdfOf,
  scannedPage,
  scannedPdf,
  textPng,
} from './ocr-helpers.mjs';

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

// The recognised text of the note's one attachment, once there is one.
async function recognised(host, noteId, what) {
  const { text } = await waitUntil(
    async () => {
      const [a] = await host.ipc('list_attachments', { noteId });
      return a.recognition !== null && { text: a.recognition };
    },
    what,
    180_000,
  );
  return text;
}

// Keeps the texts of every toast the page shows, however short it lives.
async function recordToasts(page) {
  await page.addInitScript(() => {
    window.__toastsSeen = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node instanceof Element && node.classList.contains('toast')) {
            window.__toastsSeen.push(node.querySelector('.toast-text')?.textContent ?? '');
          }
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  return () => page.evaluate(() => window.__toastsSeen);
}

test('a PDF of several pages shows which page is read until its text is stored', async (t) => {
  const { host, page, errors } = await start(t, OFFLINE);
  // The renderer fetches the font of page 2 while it reads that page; the
  // request waits here until the test has seen the indication.
  const held = [];
  let release = () => undefined;
  const released = new Promise((r) => (release = r));
  await page.route('**/pdfjs/standard_fonts/**', async (route) => {
    held.push(new URL(route.request().url()).pathname);
    await released;
    await route.continue();
  });
  await page.goto(host.url);
  await page.locator('#global-search').waitFor();
  const pdf = await pdfOf([
    scannedPage(await textPng(page, GREETING)),
    dingbatPage(),
    scannedPage(await textPng(page, 'Zweite Seite')),
  ]);
  const note = await host.ipc('create_note', { note: { title: 'Drei Seiten', content: '<p>Scan</p>' } });
  await attach(page, note.id, pdf, 'drei.pdf', 'application/pdf');
  await host.emit('data-changed');

  const status = page.getByTestId('recognition-progress');
  await waitUntil(() => held.length > 0, 'the font request of page 2', 180_000);
  await waitUntil(
    async () => (await status.textContent().catch(() => null)) === 'Texterkennung läuft … „drei.pdf“, Seite 2 von 3',
    'the indication of page 2',
  );
  assert.equal(await status.getAttribute('role'), 'status');
  // The indication takes no input: the window stays usable.
  await page.locator('#global-search').fill('Köln');
  await page.locator('#global-search').fill('');
  assert.ok(held.every((p) => p.startsWith('/pdfjs/standard_fonts/')), held.join(', '));
  release();

  const text = await recognised(host, note.id, 'the text of drei.pdf');
  assert.ok(text.startsWith(GREETING), text);
  assert.match(text, /Zweite Seite$/);
  await status.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
});

test('pages that cannot be read are named once; a file of which nothing can be read is not tried again', async (t) => {
  const { host, page, errors } = await start(t, OFFLINE);
  const warnings = [];
  page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
  const toasts = await recordToasts(page);
  await page.goto(host.url);
  await page.locator('#global-search').waitFor();
  const partly = await host.ipc('create_note', { note: { title: 'Teilweise', content: '<p>x</p>' } });
  const broken = await host.ipc('create_note', { note: { title: 'Kaputt', content: '<p>x</p>' } });
  await attach(page, partly.id, await pdfOf([scannedPage(await textPng(page, GREETING)), brokenPage()]), 'teils.pdf', 'application/pdf');
  const unreadable = await attach(page, broken.id, await pdfOf([brokenPage()]), 'kaputt.pdf', 'application/pdf');
  await host.emit('data-changed');

  // The readable page is stored and found; the unreadable file stays without text.
  assert.equal(await recognised(host, partly.id, 'the text of teils.pdf'), GREETING);
  const reason = 'Page dictionary kid reference points to wrong type of object.';
  const expected = [
    `„kaputt.pdf“ konnte nicht gelesen werden: Die Datei ist beschädigt oder hat kein lesbares Format.\nTechnische Angabe: ${reason}`,
    `„teils.pdf“ konnte nicht vollständig gelesen werden, der Text der übrigen Seiten ist gespeichert. Nicht lesbar: Seite 2.\nTechnische Angabe: ${reason}`,
  ];
  await waitUntil(async () => (await toasts()).length === 2, 'the two messages');
  assert.deepEqual((await toasts()).sort(), expected);
  const [stored] = await host.ipc('list_attachments', { noteId: broken.id });
  assert.equal(stored.id, unreadable.id);
  assert.equal(stored.recognition, null);
  assert.deepEqual(await host.ipc('pending_recognition'), []);

  // Later runs of the timer neither read the files again nor repeat the messages.
  const failures = () => warnings.filter((w) => w.startsWith('Texterkennung')).length;
  const before = failures();
  for (let i = 0; i < 2; i++) {
    const answered = page.waitForResponse((r) => r.url().endsWith('/__ipc/pending_recognition'));
    await host.emit('data-changed');
    assert.deepEqual(await (await answered).json(), []);
  }
  assert.equal(failures(), before);
  assert.deepEqual((await toasts()).sort(), expected);
  assert.deepEqual(errors, []);
});
