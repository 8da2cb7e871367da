import { describe, expect, it, vi } from 'vitest';
import type { Attachment } from '../api/types';
import {
  createRecognitionDriver,
  EngineUnavailable,
  ensureStreamIteration,
  MAX_RECOGNITION_BYTES,
  normalizeRecognizedText,
  recognizePdfPages,
  FileUnavailable,
  PagesUnreadable,
  pdfOutcome,
  ReadFailure,
  type DriverDeps,
  type OcrImage,
  type PageProgress,
  type PdfPageSource,
  type RecognitionProgress,
  type Recognized,
} from './recognition';

function att(id: string, mime: string, size = 1000): Attachment {
  return {
    id,
    noteId: 'n1',
    name: id + '.bin',
    mime,
    size,
    hash: '',
    recognition: null,
    annotations: null,
    createdAt: 0,
    updatedAt: 0,
    deleted: false,
  };
}

// A fake store: pending() answers what has neither text nor failure mark.
function fakeDeps(
  list: Attachment[],
  recognize: (a: Attachment, onPage: PageProgress) => Promise<string | Recognized>,
) {
  const stored = new Map<string, string>();
  const failed = new Map<string, string>();
  const deps: DriverDeps & {
    stored: Map<string, string>;
    failed: Map<string, string>;
    warnings: unknown[][];
    reports: string[];
    shown: (RecognitionProgress | null)[];
    reads: number;
  } = {
    stored,
    failed,
    warnings: [],
    reports: [],
    shown: [],
    reads: 0,
    pendingRecognition: async () => {
      deps.reads++;
      return list.filter((a) => !stored.has(a.id) && !failed.has(a.id));
    },
    setAttachmentRecognition: async (id, text) => {
      stored.set(id, text);
      failed.delete(id);
    },
    setAttachmentRecognitionFailure: async (id, reason) => {
      failed.set(id, reason);
    },
    recognize: vi.fn(async (a: Attachment, onPage: PageProgress) => {
      const r = await recognize(a, onPage);
      return typeof r === 'string' ? { text: r } : r;
    }),
    pause: () => Promise.resolve(),
    warn: (...args) => deps.warnings.push(args),
    progress: (p) => deps.shown.push(p),
    report: (text) => deps.reports.push(text),
  };
  return deps;
}

describe('normalizeRecognizedText', () => {
  it.each([
    ['a  b\t\tc', 'a b c'],
    ['a\n\n\n\n\nb', 'a\n\nb'],
    ['a\n\nb', 'a\n\nb'],
    ['  \n Grüße \t aus Köln \n\n ', 'Grüße aus Köln'],
  ])('%j → %j', (input, out) => {
    expect(normalizeRecognizedText(input)).toBe(out);
  });
});

describe('recognition driver', () => {
  it('recognises up to the size limit and skips larger files, GIF and SVG with an empty text', async () => {
    const list = [
      att('exact', 'image/png', MAX_RECOGNITION_BYTES),
      att('over', 'image/png', MAX_RECOGNITION_BYTES + 1),
      att('gif', 'image/gif'),
      att('svg', 'image/svg+xml'),
      att('pdf', 'application/pdf'),
    ];
    const deps = fakeDeps(list, async (a) => 'Text von ' + a.id);
    const count = await createRecognitionDriver(deps)();
    expect(count).toBe(5);
    expect(Object.fromEntries(deps.stored)).toEqual({
      exact: 'Text von exact',
      over: '',
      gif: '',
      svg: '',
      pdf: 'Text von pdf',
    });
    expect((deps.recognize as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0].id)).toEqual(['exact', 'pdf']);
  });

  it.each([
    {
      what: 'a file that cannot be read is marked with its reason, not stored as empty text',
      error: new Error('Error attempting to read image.'),
      failed: { a: 'Error attempting to read image.' },
      report: '„a.bin“ konnte nicht gelesen werden: Die Datei ist beschädigt oder hat kein lesbares Format.',
    },
    {
      what: "the engine worker's text of a picture it cannot read gives the German reason alone",
      error: 'Error: Error attempting to read image.',
      failed: { a: 'Error: Error attempting to read image.' },
      report: '„a.bin“ konnte nicht gelesen werden: Die Datei ist beschädigt oder hat kein lesbares Format.',
    },
    {
      what: 'an unknown engine message follows as a technical detail on its own line',
      error: 'Error: Unsupported image type',
      failed: { a: 'Error: Unsupported image type' },
      report:
        '„a.bin“ konnte nicht gelesen werden: Die Datei ist beschädigt oder hat kein lesbares Format.\nTechnische Angabe: Unsupported image type',
    },
    {
      what: 'a protected PDF says so',
      error: new Error('No password given'),
      failed: { a: 'No password given' },
      report: '„a.bin“ konnte nicht gelesen werden: Die Datei ist mit einem Passwort geschützt.',
    },
    {
      what: 'a file whose bytes cannot be fetched is left unmarked for a later start',
      error: new FileUnavailable(),
      failed: {},
      report: '„a.bin“ konnte nicht gelesen werden: Die Datei konnte nicht geladen werden.',
    },
    {
      what: 'a failure without a message still names a reason',
      error: new Error(''),
      failed: { a: 'Unbekannter Fehler' },
      report: '„a.bin“ konnte nicht gelesen werden: Die Datei ist beschädigt oder hat kein lesbares Format.',
    },
    {
      what: 'a PDF of which no page could be read names the engine words of its first page as a detail',
      error: new PagesUnreadable([
        { page: 1, reason: 'Invalid content stream' },
        { page: 2, reason: 'Invalid content stream' },
      ]),
      failed: { a: 'Seiten 1 und 2: Invalid content stream' },
      report:
        '„a.bin“ konnte nicht gelesen werden: Die Datei ist beschädigt oder hat kein lesbares Format.\nTechnische Angabe: Invalid content stream',
    },
  ])('$what; the other files are read and the message comes once', async ({ error, failed, report }) => {
    const list = [att('a', 'image/png'), att('b', 'image/png')];
    const deps = fakeDeps(list, async (a) => {
      if (a.id === 'a') throw error;
      return 'ok';
    });
    const run = createRecognitionDriver(deps);
    expect(await run()).toBe(1);
    expect(Object.fromEntries(deps.stored)).toEqual({ b: 'ok' });
    expect(Object.fromEntries(deps.failed)).toEqual(failed);
    expect(deps.reports).toEqual([report]);
    expect(deps.warnings).toEqual([['Texterkennung fehlgeschlagen', 'a.bin', error]]);
    // Later timer runs neither try the file again nor repeat the message.
    list.push(att('c', 'image/png'));
    expect(await run()).toBe(1);
    expect(await run()).toBe(0);
    expect((deps.recognize as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0].id)).toEqual(['a', 'b', 'c']);
    expect(deps.reports).toEqual([report]);
  });

  it('stores the readable pages of a partly unreadable PDF and says which page failed, once', async () => {
    const deps = fakeDeps([att('scan', 'application/pdf')], async () => ({
      text: 'Seite eins',
      failures: [{ page: 2, reason: 'Invalid content stream' }],
    }));
    const run = createRecognitionDriver(deps);
    expect(await run()).toBe(1);
    expect(Object.fromEntries(deps.stored)).toEqual({ scan: 'Seite eins' });
    expect(deps.failed.size).toBe(0);
    expect(deps.reports).toEqual([
      '„scan.bin“ konnte nicht vollständig gelesen werden, der Text der übrigen Seiten ist gespeichert. Nicht lesbar: Seite 2.\nTechnische Angabe: Invalid content stream',
    ]);
    expect(deps.warnings).toEqual([['Texterkennung unvollständig', 'scan.bin', 'Seite 2: Invalid content stream']]);
    expect(await run()).toBe(0);
    expect(deps.reports).toHaveLength(1);
  });

  it.each([
    {
      what: 'a German reason of our own follows the pages',
      failures: [{ page: 3, reason: 'x', cause: new ReadFailure('Die Seite konnte nicht gezeichnet werden.') }],
      report: 'Nicht lesbar: Seite 3. Die Seite konnte nicht gezeichnet werden.',
    },
    {
      what: 'a known engine message adds nothing to the pages',
      failures: [{ page: 2, reason: 'Error: Error attempting to read image.' }, { page: 1200, reason: 'x' }],
      report: 'Nicht lesbar: Seiten 2 und 1.200.',
    },
  ])('a partly read PDF: $what', async ({ failures, report }) => {
    const deps = fakeDeps([att('scan', 'application/pdf')], async () => ({ text: 'Rest', failures }));
    await createRecognitionDriver(deps)();
    expect(deps.reports).toEqual([
      `„scan.bin“ konnte nicht vollständig gelesen werden, der Text der übrigen Seiten ist gespeichert. ${report}`,
    ]);
  });

  it('shows the file and its pages while it is read, and nothing once the run ends', async () => {
    const deps = fakeDeps([att('bild', 'image/png'), att('scan', 'application/pdf'), att('anim', 'image/gif')], async (a, onPage) => {
      if (a.id === 'scan') for (let n = 1; n <= 3; n++) onPage(n, 3);
      return a.id;
    }); // prettier-ignore
    let during: (RecognitionProgress | null)[] = [];
    deps.setAttachmentRecognition = async (id, text) => {
      during = [...deps.shown];
      deps.stored.set(id, text);
    };
    expect(await createRecognitionDriver(deps)()).toBe(3);
    expect(deps.shown).toEqual([
      { name: 'bild.bin', page: 0, pages: 0 },
      { name: 'scan.bin', page: 0, pages: 0 },
      { name: 'scan.bin', page: 1, pages: 3 },
      { name: 'scan.bin', page: 2, pages: 3 },
      { name: 'scan.bin', page: 3, pages: 3 },
      null,
    ]);
    // The indication stays until the last file is stored.
    expect(during.at(-1)).toEqual({ name: 'scan.bin', page: 3, pages: 3 });
  });

  it('ends the indication when the run fails', async () => {
    const deps = fakeDeps([att('a', 'image/png')], async () => {
      throw new EngineUnavailable('Texterkennung', 'kein Kern');
    });
    await expect(createRecognitionDriver(deps)()).rejects.toBeInstanceOf(EngineUnavailable);
    expect(deps.shown).toEqual([{ name: 'a.bin', page: 0, pages: 0 }, null]);
    expect(deps.reports).toEqual([]);
  });

  it('ends the run without storing when the engine cannot load', async () => {
    const deps = fakeDeps([att('a', 'image/png'), att('b', 'image/png')], async () => {
      throw new EngineUnavailable('Texterkennung', new Error('worker.min.js fehlt'));
    });
    const run = createRecognitionDriver(deps);
    await expect(run()).rejects.toThrow('Texterkennung nicht verfügbar: worker.min.js fehlt');
    expect(deps.stored.size).toBe(0);
    // The next run is not blocked by the failed one.
    deps.recognize = async () => ({ text: 'jetzt' });
    expect(await run()).toBe(2);
  });

  it('runs one pass at a time; a call during a run makes it read the pending list once more', async () => {
    const list = [att('a', 'image/png')];
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    const deps = fakeDeps(list, async (a) => {
      if (a.id === 'a') await gate;
      return a.id;
    });
    const run = createRecognitionDriver(deps);
    const first = run();
    await vi.waitFor(() => expect(deps.recognize).toHaveBeenCalledTimes(1));
    list.push(att('b', 'image/png'));
    expect(await run()).toBe(0);
    expect(await run()).toBe(0);
    release();
    expect(await first).toBe(2);
    expect(deps.reads).toBe(2);
    expect(Object.fromEntries(deps.stored)).toEqual({ a: 'a', b: 'b' });
    // Idle again: a new call runs by itself.
    expect(await run()).toBe(0);
    expect(deps.reads).toBe(3);
  });

  it('passes a failing store step to the caller and stays usable', async () => {
    const deps = fakeDeps([att('a', 'image/png')], async () => 'x');
    deps.setAttachmentRecognition = async () => {
      throw new Error('Datenbank ist gesperrt');
    };
    const run = createRecognitionDriver(deps);
    await expect(run()).rejects.toThrow('Datenbank ist gesperrt');
    deps.setAttachmentRecognition = async (id, text) => void deps.stored.set(id, text);
    expect(await run()).toBe(1);
  });
});

// Pages with given text layers; drawing answers the page number as "image".
function pdf(layers: string[], failing: number[] = []): PdfPageSource & { drawn: number[] } {
  const drawn: number[] = [];
  return {
    drawn,
    numPages: layers.length,
    pageText: async (n) => layers[n - 1],
    drawPage: async (n, scale) => {
      expect(scale).toBe(2);
      if (failing.includes(n)) throw new Error('Seite kaputt');
      drawn.push(n);
      return `page-${n}` as unknown as OcrImage;
    },
  };
}

const ocr = async (image: OcrImage) => `OCR ${String(image)}`;

describe('recognizePdfPages', () => {
  it('takes a text layer longer than 20 characters and draws a page of exactly 20', async () => {
    const twenty = 'a'.repeat(20);
    const source = pdf(['b'.repeat(21), twenty, '']);
    const { text } = await recognizePdfPages(source, ocr);
    expect(source.drawn).toEqual([2, 3]);
    expect(text).toBe(`${'b'.repeat(21)}\n\nOCR page-2\n\nOCR page-3`);
  });

  it('reads at most 15 pages by OCR; later pages give their own short text', async () => {
    const layers = Array.from({ length: 40 }, (_, i) => (i === 30 ? 'kurz' : ''));
    const source = pdf(layers);
    const { text } = await recognizePdfPages(source, ocr);
    expect(source.drawn).toEqual(Array.from({ length: 15 }, (_, i) => i + 1));
    expect(text).not.toMatch(/\n{3,}/);
    expect(text.split('\n\n')).toEqual([...Array.from({ length: 15 }, (_, i) => `OCR page-${i + 1}`), 'kurz']);
  });

  it('keeps the other pages when one page fails and names the failed page', async () => {
    const onPage = vi.fn();
    const source = pdf(['', '', 'x'.repeat(30)], [2]);
    const reading = await recognizePdfPages(source, ocr, onPage);
    expect(reading).toEqual({
      text: `OCR page-1\n\n${'x'.repeat(30)}`,
      failures: [{ page: 2, reason: 'Seite kaputt', cause: new Error('Seite kaputt') }],
    });
    expect(onPage.mock.calls).toEqual([
      [1, 3],
      [2, 3],
      [3, 3],
    ]);
  });

  it('gives up the whole document when the engine cannot load', async () => {
    const source = pdf(['', '']);
    const failing = async () => {
      throw new EngineUnavailable('Texterkennung', 'kein Kern');
    };
    await expect(recognizePdfPages(source, failing)).rejects.toBeInstanceOf(EngineUnavailable);
  });
});

describe('pdfOutcome', () => {
  it.each([
    { what: 'all pages read', text: 'a', failed: [], pages: 2, out: { text: 'a' } },
    {
      what: 'some pages failed',
      text: 'a',
      failed: [2],
      pages: 2,
      out: { text: 'a', failures: [{ page: 2, reason: 'kaputt 2' }] },
    },
    {
      what: 'every page failed but a text layer was read',
      text: 'Ebene',
      failed: [1, 2],
      pages: 2,
      out: { text: 'Ebene', failures: [{ page: 1, reason: 'kaputt 1' }, { page: 2, reason: 'kaputt 2' }] },
    },
    { what: 'every page failed, nothing read', text: '', failed: [1], pages: 1, error: 'Seite 1: kaputt 1' },
    { what: 'three of three failed', text: '', failed: [1, 2, 3], pages: 3, error: 'Seiten 1, 2 und 3: kaputt 1' },
    { what: 'empty pages read', text: '', failed: [], pages: 2, out: { text: '' } },
  ])('$what', ({ text, failed, pages, out, error }) => {
    const reading = { text, failures: failed.map((page) => ({ page, reason: `kaputt ${page}` })) };
    if (error) expect(() => pdfOutcome(reading, pages)).toThrow(error);
    else expect(pdfOutcome(reading, pages)).toEqual(out);
  });
});

describe('ensureStreamIteration', () => {
  it('gives streams without for-await iteration one that reads every chunk', async () => {
    const proto = ReadableStream.prototype as unknown as Record<symbol, unknown>;
    const own = Object.getOwnPropertyDescriptor(proto, Symbol.asyncIterator);
    delete proto[Symbol.asyncIterator];
    try {
      ensureStreamIteration();
      const stream = new ReadableStream<number>({
        start(c) {
          for (const n of [1, 2, 3]) c.enqueue(n);
          c.close();
        },
      });
      const seen: number[] = [];
      for await (const n of stream as unknown as AsyncIterable<number>) seen.push(n);
      expect(seen).toEqual([1, 2, 3]);
      expect(stream.locked).toBe(false);
    } finally {
      if (own) Object.defineProperty(proto, Symbol.asyncIterator, own);
    }
  });
});
