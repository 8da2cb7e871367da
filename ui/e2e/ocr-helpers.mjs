// Helpers of the recognition and PDF viewer tests: pictures of text drawn in
// the browser, PDFs made with the PDF writer, attachments added through the
// page's bridge, and a browser that can reach nothing but the dev host.
import { PDFDocument, PDFNumber, rgb, StandardFonts } from 'pdf-lib';

// Launch options: every host name but the loopback address fails to resolve.
export const OFFLINE = {
  args: ['--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'],
};

// Aborts every request that does not go to the dev host; answers the list
// of the aborted addresses.
export async function blockNetwork(context) {
  const blocked = [];
  await context.route(
    (url) => !['http://127.0.0.1', 'data:', 'blob:'].some((p) => url.href.startsWith(p)),
    (route) => {
      blocked.push(route.request().url());
      return route.abort();
    },
  );
  context.on('request', (req) => {
    const url = req.url();
    if (!/^(http:\/\/127\.0\.0\.1[:/]|data:|blob:)/.test(url)) blocked.push(url);
  });
  return blocked;
}

// A PNG of black text on white, drawn by the page's canvas.
export async function textPng(page, text, { width = 1000, height = 220, size = 72 } = {}) {
  const bytes = await page.evaluate(
    async ({ text, width, height, size }) => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const g = canvas.getContext('2d');
      g.fillStyle = '#fff';
      g.fillRect(0, 0, width, height);
      g.fillStyle = '#000';
      g.font = `${size}px "DejaVu Sans", sans-serif`;
      g.textBaseline = 'middle';
      g.fillText(text, 40, height / 2);
      const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    },
    { text, width, height, size },
  );
  return Uint8Array.from(bytes);
}

// A PDF whose pages show the PNG pictures only: no text layer.
export async function scannedPdf(pngs, { width = 595, height = 842 } = {}) {
  const doc = await PDFDocument.create();
  for (const png of pngs) {
    const image = await doc.embedPng(png);
    const page = doc.addPage([width, height]);
    const w = width - 80;
    const h = (image.height * w) / image.width;
    page.drawImage(image, { x: 40, y: height - 80 - h, width: w, height: h });
  }
  return doc.save();
}

// A PDF of pages made by `pages`, each a function of the document that adds
// one page: scanned pictures, a line in a font the renderer fetches from the
// page's assets, or a page whose object is not a page at all.
export async function pdfOf(pages, { width = 595, height = 842 } = {}) {
  const doc = await PDFDocument.create();
  for (const add of pages) await add(doc, width, height);
  return doc.save({ useObjectStreams: false });
}

export function scannedPage(png) {
  return async (doc, width, height) => {
    const image = await doc.embedPng(png);
    const page = doc.addPage([width, height]);
    const w = width - 80;
    const h = (image.height * w) / image.width;
    page.drawImage(image, { x: 40, y: height - 80 - h, width: w, height: h });
  };
}

// Two check marks in ZapfDingbats: the renderer loads that font's file from
// /pdfjs/standard_fonts/ when it reads the page.
export function dingbatPage() {
  return async (doc, width, height) => {
    const font = await doc.embedFont(StandardFonts.ZapfDingbats);
    doc.addPage([width, height]).drawText('✓✓', { x: 40, y: height - 80, size: 24, font });
  };
}

// The page tree names the page, but its object is a number.
export function brokenPage() {
  return async (doc, width, height) => {
    const page = doc.addPage([width, height]);
    doc.context.assign(page.ref, PDFNumber.of(7));
  };
}

// A plain white PDF of the given pages.
export async function blankPdf(pages = 1, { width = 600, height = 800 } = {}) {
  const doc = await PDFDocument.create();
  for (let i = 0; i < pages; i++) {
    const page = doc.addPage([width, height]);
    page.drawRectangle({ x: 0, y: 0, width, height, color: rgb(1, 1, 1) });
  }
  return doc.save();
}

// Adds bytes to a note through the page's bridge, as the page does.
export async function attach(page, noteId, bytes, name, mime) {
  return page.evaluate(
    async ({ noteId, data, name, mime }) => {
      const headers = {
        'x-note-id': encodeURIComponent(noteId),
        'x-name': encodeURIComponent(name),
        'x-mime': encodeURIComponent(mime),
      };
      return window.__PELVARIX_BRIDGE__.invoke('add_attachment', Uint8Array.from(data), { headers });
    },
    { noteId, data: Array.from(bytes), name, mime },
  );
}
