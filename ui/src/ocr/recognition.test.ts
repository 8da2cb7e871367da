import { describe, expect, it, vi } from 'vitest';
import type { Attachment } from '../api/types';
import {
  createRecognitionDriver,
  EngineUnavailable,
  ensureStreamIteration,
  MAX_RECOGNITION_BYTES,
  normalizeRecognizedText,
  recognizePdfPages,
  type DriverDeps,
  type OcrImage,
  type PdfPageSource,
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

// A fake store: pending() answers what has no stored text yet.
function fakeDeps(list: Attachment[], recognize: (a: Attachment) => Promise<string>) {
  const stored = new Map<string, string>();
  const deps: DriverDeps & { stored: Map<string, string>; warnings: unknown[][]; reads: number } = {
    stored,
    warnings: [],
    reads: 0,
    pendingRecognition: async () => {
      deps.reads++;
      return list.filter((a) => !stored.has(a.id));
    },
    setAttachmentRecognition: async (id, text) => {
      stored.set(id, text);
    },
    recognize: vi.fn(recognize),
    pause: () => Promise.resolve(),
    warn: (...args) => deps.warnings.push(args),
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

  it('stores an empty text for a file that fails, with a warning', async () => {
    const deps = fakeDeps([att('a', 'image/png'), att('b', 'image/png')], async (a) => {
      if (a.id === 'a') throw new Error('Datei nicht lesbar');
      return 'ok';
    });
    expect(await createRecognitionDriver(deps)()).toBe(2);
    expect(Object.fromEntries(deps.stored)).toEqual({ a: '', b: 'ok' });
    expect(deps.warnings).toEqual([['Texterkennung fehlgeschlagen', 'a.bin', new Error('Datei nicht lesbar')]]);
  });

  it('ends the run without storing when the engine cannot load', async () => {
    const deps = fakeDeps([att('a', 'image/png'), att('b', 'image/png')], async () => {
      throw new EngineUnavailable('Texterkennung', new Error('worker.min.js fehlt'));
    });
    const run = createRecognitionDriver(deps);
    await expect(run()).rejects.toThrow('Texterkennung nicht verfügbar: worker.min.js fehlt');
    expect(deps.stored.size).toBe(0);
    // The next run is not blocked by the failed one.
    deps.recognize = async () => 'jetzt';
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
    const text = await recognizePdfPages(source, ocr);
    expect(source.drawn).toEqual([2, 3]);
    expect(text).toBe(`${'b'.repeat(21)}\n\nOCR page-2\n\nOCR page-3`);
  });

  it('reads at most 15 pages by OCR; later pages give their own short text', async () => {
    const layers = Array.from({ length: 40 }, (_, i) => (i === 30 ? 'kurz' : ''));
    const source = pdf(layers);
    const text = await recognizePdfPages(source, ocr);
    expect(source.drawn).toEqual(Array.from({ length: 15 }, (_, i) => i + 1));
    expect(text).not.toMatch(/\n{3,}/);
    expect(text.split('\n\n')).toEqual([...Array.from({ length: 15 }, (_, i) => `OCR page-${i + 1}`), 'kurz']);
  });

  it('keeps the other pages when one page fails', async () => {
    const warn = vi.fn();
    const source = pdf(['', '', 'x'.repeat(30)], [2]);
    const text = await recognizePdfPages(source, ocr, warn);
    expect(text).toBe(`OCR page-1\n\n${'x'.repeat(30)}`);
    expect(warn).toHaveBeenCalledWith(2, new Error('Seite kaputt'));
  });

  it('gives up the whole document when the engine cannot load', async () => {
    const source = pdf(['', '']);
    const failing = async () => {
      throw new EngineUnavailable('Texterkennung', 'kein Kern');
    };
    await expect(recognizePdfPages(source, failing)).rejects.toBeInstanceOf(EngineUnavailable);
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
