// Text recognition of image and PDF attachments: the OCR engine (German and
// English, LSTM only) and the PDF renderer, both loaded on first use from the
// page's own assets, and the driver that stores one text per attachment.
import type { Attachment } from '../api/types';
import { getApi } from '../api/select';
import { withAttachmentUrl } from '../api/urlLease';
import { showToast } from '../frame/toasts';
import { formatNumber } from '../views/format';
import { useRecognitionProgress } from './progress';

export const MAX_RECOGNITION_BYTES = 26_214_400;
// A page's text layer counts when it is longer than this.
export const TEXT_LAYER_MIN_CHARS = 20;
export const MAX_OCR_PAGES = 15;
export const OCR_SCALE = 2;
export const RECOGNITION_PAUSE_MS = 50;

// The engine or the renderer could not be loaded at all: the run stops and
// nothing is stored, so the attachments stay pending for a later run.
export class EngineUnavailable extends Error {
  constructor(what: string, cause: unknown) {
    super(`${what} nicht verfügbar: ${cause instanceof Error ? cause.message : String(cause)}`);
    this.name = 'EngineUnavailable';
  }
}

// A failure of our own whose message is a German sentence for the user.
export class ReadFailure extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ReadFailure';
  }
}

// The file's bytes could not be fetched from the store: nothing is stored,
// and the file is tried again when the program starts anew.
export class FileUnavailable extends ReadFailure {
  constructor() {
    super('Die Datei konnte nicht geladen werden.');
    this.name = 'FileUnavailable';
  }
}

// The reason of a failure as it is stored and logged: the engine's words.
export function reasonOf(err: unknown): string {
  const text = err instanceof Error ? err.message : typeof err === 'string' ? err : String(err);
  return text.trim() || 'Unbekannter Fehler';
}

export const UNREADABLE_FORMAT = 'Die Datei ist beschädigt oder hat kein lesbares Format.';

// The engines' messages whose German reason is known.
const KNOWN_REASONS: [RegExp, string][] = [
  [/attempting to read image/i, UNREADABLE_FORMAT],
  [/invalid pdf structure|invalidpdfexception/i, UNREADABLE_FORMAT],
  [/password/i, 'Die Datei ist mit einem Passwort geschützt.'],
];

// What the user reads of a failure: a German sentence, and the engine's own
// words as a technical detail only where no German reason is known.
export interface FailureReason {
  text: string;
  detail?: string;
}

export function failureReason(err: unknown): FailureReason {
  if (err instanceof ReadFailure) return { text: err.message };
  const raw = err instanceof Error ? err.message : typeof err === 'string' ? err : err == null ? '' : String(err);
  // The engine's worker hands over errors as "Error: …" texts.
  const words = raw.trim().replace(/^(?:[A-Za-z]*Error:\s*)+/, '').trim();
  for (const [pattern, text] of KNOWN_REASONS) if (pattern.test(words)) return { text };
  return words ? { text: UNREADABLE_FORMAT, detail: words } : { text: UNREADABLE_FORMAT };
}

const detailLine = (reason: FailureReason) => (reason.detail ? `\nTechnische Angabe: ${reason.detail}` : '');

export function ocrBaseUrl(): string {
  return new URL('/ocr/', window.location.href).href;
}

export function pdfAssetsUrl(): string {
  return new URL('/pdfjs/', window.location.href).href;
}

export function normalizeRecognizedText(text: string): string {
  return text
    .replace(/[ \t]+/g, ' ')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

// --- OCR engine ---------------------------------------------------------

export type OcrImage = Blob | HTMLCanvasElement;

export interface OcrWorker {
  recognize(image: OcrImage): Promise<{ data: { text: string } }>;
}

// A tiny module with one SIMD instruction: valid only where SIMD runs.
const SIMD_PROBE = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11,
]);

function coreFile(): string {
  let simd = false;
  try {
    simd = WebAssembly.validate(SIMD_PROBE);
  } catch {
    simd = false;
  }
  return simd ? 'tesseract-core-simd-lstm.wasm.js' : 'tesseract-core-lstm.wasm.js';
}

let workerCreation: Promise<OcrWorker> | null = null;

async function createOcrWorker(): Promise<OcrWorker> {
  const { createWorker, OEM } = await import('tesseract.js');
  const base = ocrBaseUrl();
  // A failure while the worker loads is reported through the error handler
  // only; it ends the creation here instead of leaving it open.
  let failed: (reason: unknown) => void = () => undefined;
  const failure = new Promise<never>((_, reject) => {
    failed = reject;
  });
  const worker = createWorker(['deu', 'eng'], OEM.LSTM_ONLY, {
    workerPath: base + 'worker.min.js',
    corePath: base + coreFile(),
    langPath: base,
    gzip: true,
    workerBlobURL: false,
    cacheMethod: 'none',
    errorHandler: (err: unknown) => failed(err),
  });
  return (await Promise.race([worker, failure])) as unknown as OcrWorker;
}

export function getOcrWorker(): Promise<OcrWorker> {
  if (!workerCreation) {
    const creation = createOcrWorker().catch((err: unknown) => {
      if (workerCreation === creation) workerCreation = null;
      throw new EngineUnavailable('Texterkennung', err);
    });
    workerCreation = creation;
  }
  return workerCreation;
}

export async function recognizeImage(image: OcrImage): Promise<string> {
  const worker = await getOcrWorker();
  const result = await worker.recognize(image);
  return normalizeRecognizedText(result.data.text ?? '');
}

// --- PDF renderer ---------------------------------------------------------

export type PdfRenderer = typeof import('pdfjs-dist');
type PdfDocumentProxy = import('pdfjs-dist').PDFDocumentProxy;

let renderer: Promise<PdfRenderer> | null = null;
// One renderer worker serves every document.
let pdfWorker: import('pdfjs-dist').PDFWorker | null = null;

// The renderer reads streams with for-await, which WebKit's ReadableStream
// does not offer yet: the page's text items would fail there.
export function ensureStreamIteration(): void {
  if (typeof ReadableStream === 'undefined') return;
  const proto = ReadableStream.prototype as unknown as Record<symbol, unknown>;
  if (typeof proto[Symbol.asyncIterator] === 'function') return;
  proto[Symbol.asyncIterator] = async function* (this: ReadableStream<unknown>) {
    const reader = this.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        yield value;
      }
    } finally {
      reader.releaseLock();
    }
  };
}

async function startRenderer(): Promise<PdfRenderer> {
  ensureStreamIteration();
  const pdfjs = await import('pdfjs-dist');
  pdfjs.GlobalWorkerOptions.workerSrc = pdfAssetsUrl() + 'pdf.worker.min.mjs';
  const worker = new pdfjs.PDFWorker();
  try {
    await worker.promise;
  } catch (err) {
    worker.destroy();
    throw err;
  }
  pdfWorker = worker;
  return pdfjs;
}

export function loadPdfRenderer(): Promise<PdfRenderer> {
  if (!renderer) {
    const loading = startRenderer().catch((err: unknown) => {
      if (renderer === loading) renderer = null;
      throw new EngineUnavailable('PDF-Anzeige', err);
    });
    renderer = loading;
  }
  return renderer;
}

// Opens PDF bytes with the renderer; the bytes are handed over, not copied.
export async function openPdf(bytes: Uint8Array): Promise<PdfDocumentProxy> {
  const pdfjs = await loadPdfRenderer();
  const base = pdfAssetsUrl();
  return pdfjs.getDocument({
    data: bytes,
    worker: pdfWorker ?? undefined,
    wasmUrl: base + 'wasm/',
    cMapUrl: base + 'cmaps/',
    cMapPacked: true,
    standardFontDataUrl: base + 'standard_fonts/',
    iccUrl: base + 'iccs/',
    isEvalSupported: false,
  }).promise;
}

// What recognizePdf needs of a document, so tests can hand in fakes.
export interface PdfPageSource {
  numPages: number;
  pageText(page: number): Promise<string>;
  drawPage(page: number, scale: number): Promise<OcrImage>;
}

export function pageSourceOf(doc: PdfDocumentProxy): PdfPageSource {
  return {
    numPages: doc.numPages,
    async pageText(n) {
      const page = await doc.getPage(n);
      const content = await page.getTextContent();
      const parts = content.items.map((item) => ('str' in item ? item.str : ''));
      return parts.join(' ').replace(/\s+/g, ' ').trim();
    },
    async drawPage(n, scale) {
      const page = await doc.getPage(n);
      const viewport = page.getViewport({ scale });
      const canvas = document.createElement('canvas');
      canvas.width = Math.floor(viewport.width);
      canvas.height = Math.floor(viewport.height);
      const ctx = canvas.getContext('2d');
      if (!ctx) throw new ReadFailure('Die Seite konnte nicht gezeichnet werden.');
      await page.render({ canvas, canvasContext: ctx, viewport }).promise;
      page.cleanup();
      return canvas;
    },
  };
}

export interface PageFailure {
  page: number;
  reason: string;
  // What was thrown, where it is kept.
  cause?: unknown;
}

const causeOf = (f: PageFailure): unknown => f.cause ?? f.reason;

export interface PdfReading {
  text: string;
  failures: PageFailure[];
}

// "Seite 3" or "Seiten 2, 3 und 5".
export function pageListText(failures: PageFailure[]): string {
  const pages = failures.map((f) => formatNumber(f.page));
  return pages.length === 1 ? `Seite ${pages[0]}` : `Seiten ${pages.slice(0, -1).join(', ')} und ${pages.at(-1)}`;
}

// "Seite 3: …" or "Seiten 2, 3 und 5: …" with the first page's reason.
export function pageFailureText(failures: PageFailure[]): string {
  return `${pageListText(failures)}: ${failures[0].reason}`;
}

// The pages' texts: the text layer where it is long enough (or the OCR cap
// is reached), else OCR of the drawn page. A failing page gives its text
// layer and is named in the failures; only an engine that cannot load ends
// the whole document. `onPage` hears of each page before it is read.
export async function recognizePdfPages(
  source: PdfPageSource,
  ocr: (image: OcrImage) => Promise<string>,
  onPage: (page: number, pages: number) => void = () => undefined,
): Promise<PdfReading> {
  const texts: string[] = [];
  const failures: PageFailure[] = [];
  let ocrPages = 0;
  for (let n = 1; n <= source.numPages; n++) {
    onPage(n, source.numPages);
    let layer = '';
    try {
      layer = await source.pageText(n);
      if (layer.length > TEXT_LAYER_MIN_CHARS || ocrPages >= MAX_OCR_PAGES) {
        texts.push(layer);
        continue;
      }
      ocrPages++;
      texts.push(await ocr(await source.drawPage(n, OCR_SCALE)));
    } catch (err) {
      if (err instanceof EngineUnavailable) throw err;
      failures.push({ page: n, reason: reasonOf(err), cause: err });
      texts.push(layer);
    }
  }
  return { text: normalizeRecognizedText(texts.join('\n\n')), failures };
}

// What recognising a file gave: its text, and the pages that could not be
// read when others could. A file of which nothing could be read fails.
export interface Recognized {
  text: string;
  failures?: PageFailure[];
}

// Nothing of a document could be read: the first page's reason.
export class PagesUnreadable extends Error {
  constructor(readonly failures: PageFailure[]) {
    super(pageFailureText(failures));
    this.name = 'PagesUnreadable';
  }
}

export function pdfOutcome(reading: PdfReading, pages: number): Recognized {
  if (reading.failures.length === 0) return { text: reading.text };
  if (reading.failures.length >= pages && reading.text === '') throw new PagesUnreadable(reading.failures);
  return { text: reading.text, failures: reading.failures };
}

export type PageProgress = (page: number, pages: number) => void;

export async function recognizePdf(bytes: Uint8Array, onPage?: PageProgress): Promise<Recognized> {
  const doc = await openPdf(bytes);
  try {
    return pdfOutcome(await recognizePdfPages(pageSourceOf(doc), recognizeImage, onPage), doc.numPages);
  } finally {
    void doc.destroy();
  }
}

// --- Attachments ------------------------------------------------------------

export function fetchAttachmentBlob(id: string): Promise<Uint8Array> {
  return withAttachmentUrl(id, async (url) => {
    let res: Response;
    try {
      res = await fetch(url);
    } catch {
      throw new FileUnavailable();
    }
    if (!res.ok) throw new FileUnavailable();
    return new Uint8Array(await res.arrayBuffer());
  });
}

export async function recognizeAttachment(
  att: Pick<Attachment, 'id' | 'mime'>,
  onPage?: PageProgress,
): Promise<Recognized> {
  const bytes = await fetchAttachmentBlob(att.id);
  if (att.mime === 'application/pdf') return recognizePdf(bytes, onPage);
  return { text: await recognizeImage(new Blob([bytes as BlobPart], { type: att.mime })) };
}

export function wantsRecognition(att: Pick<Attachment, 'size' | 'mime'>): boolean {
  return att.size <= MAX_RECOGNITION_BYTES && att.mime !== 'image/svg+xml' && att.mime !== 'image/gif';
}

// --- Driver -----------------------------------------------------------------

// The file being read; for a PDF the page of how many (else zero).
export interface RecognitionProgress {
  name: string;
  page: number;
  pages: number;
}

export const MAX_FAILURE_CHARS = 1000;

export function unreadableText(name: string, err: unknown): string {
  const reason = failureReason(err instanceof PagesUnreadable ? causeOf(err.failures[0]) : err);
  return `„${name}“ konnte nicht gelesen werden: ${reason.text}${detailLine(reason)}`;
}

// The pages not read; the first one's reason where it says more than that.
export function partlyReadText(name: string, failures: PageFailure[]): string {
  const reason = failureReason(causeOf(failures[0]));
  const why = reason.detail ? detailLine(reason) : reason.text === UNREADABLE_FORMAT ? '' : ` ${reason.text}`;
  return `„${name}“ konnte nicht vollständig gelesen werden, der Text der übrigen Seiten ist gespeichert. Nicht lesbar: ${pageListText(failures)}.${why}`;
}

export interface DriverDeps {
  pendingRecognition(): Promise<Attachment[]>;
  setAttachmentRecognition(id: string, text: string): Promise<void>;
  setAttachmentRecognitionFailure(id: string, reason: string): Promise<void>;
  recognize(att: Attachment, onPage: PageProgress): Promise<Recognized>;
  pause(ms: number): Promise<void>;
  warn(...args: unknown[]): void;
  // The file being read, null once the run ends.
  progress(p: RecognitionProgress | null): void;
  // A message for the user, once per failure.
  report(text: string): void;
}

// One run at a time; a call during a run asks it for one more pass. A file
// that cannot be read is marked in the store and not tried again; one whose
// bytes cannot be fetched waits for the next start of the page.
export function createRecognitionDriver(deps: DriverDeps): () => Promise<number> {
  let running = false;
  let again = false;
  const unavailable = new Set<string>();
  return async () => {
    if (running) {
      again = true;
      return 0;
    }
    running = true;
    let count = 0;
    try {
      do {
        again = false;
        const pending = (await deps.pendingRecognition()).filter((a) => !unavailable.has(a.id));
        for (const att of pending) {
          let result: Recognized = { text: '' };
          if (wantsRecognition(att)) {
            deps.progress({ name: att.name, page: 0, pages: 0 });
            try {
              result = await deps.recognize(att, (page, pages) => deps.progress({ name: att.name, page, pages }));
            } catch (err) {
              if (err instanceof EngineUnavailable) throw err;
              deps.warn('Texterkennung fehlgeschlagen', att.name, err);
              const reason = reasonOf(err).slice(0, MAX_FAILURE_CHARS);
              if (err instanceof FileUnavailable) {
                unavailable.add(att.id);
              } else {
                await deps.setAttachmentRecognitionFailure(att.id, reason);
              }
              deps.report(unreadableText(att.name, err));
              await deps.pause(RECOGNITION_PAUSE_MS);
              continue;
            }
          }
          await deps.setAttachmentRecognition(att.id, result.text);
          if (result.failures && result.failures.length > 0) {
            deps.warn('Texterkennung unvollständig', att.name, pageFailureText(result.failures));
            deps.report(partlyReadText(att.name, result.failures));
          }
          count++;
          await deps.pause(RECOGNITION_PAUSE_MS);
        }
      } while (again);
    } finally {
      running = false;
      deps.progress(null);
    }
    return count;
  };
}

export const recognizePending = createRecognitionDriver({
  pendingRecognition: () => getApi().pendingRecognition(),
  setAttachmentRecognition: (id, text) => getApi().setAttachmentRecognition(id, text),
  setAttachmentRecognitionFailure: (id, reason) => getApi().setAttachmentRecognitionFailure(id, reason),
  recognize: recognizeAttachment,
  pause: (ms) => new Promise((r) => setTimeout(r, ms)),
  warn: (...args) => console.warn(...args),
  progress: (p) => useRecognitionProgress.setState({ progress: p }),
  report: (text) => void showToast(text, 'error'),
});
