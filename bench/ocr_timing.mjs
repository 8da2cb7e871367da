// Text recognition benchmark: a scanned PDF of 20 pages (each page a picture
// of twelve lines of German text, no text layer) is recognised by the page in
// Debian's Chromium against the dev host, with the network blocked. The OCR
// engine is warmed up first with one small picture; then the time from the
// driver's request for the pending list to the stored text is measured. At
// most 15 pages of one PDF go through OCR, so the time per page is given per
// OCR page and per page of the file. Prints JSON; asserts nothing. Run by
// hand, it is no part of `make test`:
//
//   cmake --build build/test --target pelvarix-devhost
//   (cd ui && ./scripts/ensure-dist.sh)
//   node bench/ocr_timing.mjs
//
// Environment: PELVARIX_BENCH_PAGES (20), and the harness's PELVARIX_DEVHOST,
// PELVARIX_UI_DIST, PELVARIX_CHROMIUM.
import { openBrowser, startHost, waitUntil } from '../ui/e2e/harness.mjs';
import { attach, blockNetwork, OFFLINE, scannedPdf, textPng } from '../ui/e2e/ocr-helpers.mjs';

const PAGES = Number(process.env.PELVARIX_BENCH_PAGES ?? 20);
const MAX_OCR_PAGES = 15;
const LINES = [
  'Sehr geehrte Damen und Herren, anbei finden Sie',
  'die Unterlagen zur Besprechung vom letzten Montag.',
  'Bitte prüfen Sie die Angaben zur Lieferung und',
  'geben Sie uns bis Freitag eine kurze Rückmeldung.',
  'Die Rechnung über 1.250,00 Euro ist zahlbar innerhalb',
  'von vierzehn Tagen ohne Abzug auf das genannte Konto.',
  'Für Rückfragen stehen wir Ihnen gerne zur Verfügung.',
  'Mit freundlichen Grüßen aus Köln und Düsseldorf',
  'Ihre Buchhaltung, Abteilung Einkauf und Logistik',
  'Telefon 0221 123456, E-Mail info@example.org',
  'Diese Seite wurde maschinell erstellt und gescannt.',
  'Seite {n} von {total} – bitte vollständig aufbewahren.',
];

async function pagePng(page, n) {
  const text = LINES.map((l) => l.replace('{n}', String(n)).replace('{total}', String(PAGES)));
  const bytes = await page.evaluate(
    async ({ text }) => {
      const canvas = document.createElement('canvas');
      canvas.width = 1240;
      canvas.height = 1754;
      const g = canvas.getContext('2d');
      g.fillStyle = '#fff';
      g.fillRect(0, 0, canvas.width, canvas.height);
      g.fillStyle = '#111';
      g.font = '30px "DejaVu Serif", serif';
      text.forEach((line, i) => g.fillText(line, 110, 160 + i * 56));
      const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    },
    { text },
  );
  return Uint8Array.from(bytes);
}

const host = await startHost();
const { context, page } = await openBrowser(host, OFFLINE);
try {
  const blocked = await blockNetwork(context);
  const requests = [];
  page.on('request', (req) => {
    const path = new URL(req.url()).pathname;
    if (path === '/__ipc/pending_recognition' || path === '/__ipc/set_attachment_recognition') {
      requests.push({ path, at: performance.now() });
    }
  });
  await page.goto(host.url);
  await page.locator('#global-search').waitFor();
  const note = await host.ipc('create_note', { note: { title: 'Scan', content: '<p>Scan</p>' } });

  // Warm-up: the engine, its core and the models load for one small picture.
  const warm = performance.now();
  const small = await attach(page, note.id, await textPng(page, 'Grüße aus Köln'), 'warm.png', 'image/png');
  await host.emit('data-changed');
  await waitUntil(async () => (await host.ipc('list_attachments', { noteId: note.id }))[0]?.recognition !== null, 'warm-up', 120_000);
  const warmMs = performance.now() - warm;

  const pngs = [];
  for (let n = 1; n <= PAGES; n++) pngs.push(await pagePng(page, n));
  const pdf = await scannedPdf(pngs);
  requests.length = 0;
  const scan = await attach(page, note.id, pdf, 'scan.pdf', 'application/pdf');
  await host.emit('data-changed');
  const text = await waitUntil(
    async () => (await host.ipc('list_attachments', { noteId: note.id })).find((a) => a.id === scan.id).recognition,
    'the scanned PDF',
    900_000,
  );
  const begin = requests.find((r) => r.path === '/__ipc/pending_recognition').at;
  const end = requests.find((r) => r.path === '/__ipc/set_attachment_recognition').at;
  const totalMs = end - begin;
  const ocrPages = Math.min(PAGES, MAX_OCR_PAGES);
  const found = LINES.filter((l) => text.includes(l.split(' ').slice(0, 3).join(' '))).length;
  console.log(
    JSON.stringify(
      {
        pages: PAGES,
        pdfBytes: pdf.length,
        ocrPages,
        warmUpMs: Math.round(warmMs),
        totalMs: Math.round(totalMs),
        msPerOcrPage: Math.round(totalMs / ocrPages),
        msPerPage: Math.round(totalMs / PAGES),
        recognisedChars: text.length,
        lineStartsFoundOfTwelve: found,
        blockedRequests: blocked.length,
        smallPicture: small.id !== undefined,
      },
      null,
      2,
    ),
  );
} finally {
  await context.close();
  await host.stop();
}
