// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { PDFDocument, PDFName } from 'pdf-lib';
import {
  isDrawable,
  keepsDrawnMark,
  MARK_COLOR_NAMES,
  MARK_COLORS,
  markedCopyName,
  newAnnotationId,
  parseAnnotations,
  serializeAnnotations,
  toPdfText,
  wrapNoteText,
  zoomIn,
  zoomOut,
  zoomPercent,
  type StoredItem,
} from './annotations';
import { ENCRYPTED_COPY_REFUSED, exportMarkedPdf } from './exportMarked';

const HL = { id: 'h1', type: 'highlight', page: 1, a: [10, 20], b: [110, 60], color: '#ffd400' };
const INK = { id: 'i1', type: 'ink', page: 1, points: [[1, 2], [3, 4]], color: '#4aa8ff', width: 2 };
const NOTE = { id: 'n1', type: 'note', page: 2, at: [50, 700], text: 'Hallo', color: '#fff1a8' };

describe('parseAnnotations', () => {
  it.each([
    [null, []],
    ['', []],
    ['kein JSON', []],
    ['{"version":1}', []],
    ['{"version":1,"items":{}}', []],
    ['[1,2]', []],
    ['{"version":7,"items":[{"page":1},{"page":"1"},null,[1],{"id":"x"},{"page":2.5,"type":"ink"}]}', [{ page: 1 }, { page: 2.5, type: 'ink' }]],
  ])('%j', (text, items) => {
    expect(parseAnnotations(text)).toEqual(items);
  });

  it('round-trips through the stored form without blanks', () => {
    const items = [HL, INK, NOTE] as StoredItem[];
    const text = serializeAnnotations(items);
    expect(text).toBe(
      '{"version":1,"items":[{"id":"h1","type":"highlight","page":1,"a":[10,20],"b":[110,60],"color":"#ffd400"},' +
        '{"id":"i1","type":"ink","page":1,"points":[[1,2],[3,4]],"color":"#4aa8ff","width":2},' +
        '{"id":"n1","type":"note","page":2,"at":[50,700],"text":"Hallo","color":"#fff1a8"}]}',
    );
    expect(parseAnnotations(text)).toEqual(items);
  });
});

describe('isDrawable', () => {
  it.each([
    [HL, true],
    [INK, true],
    [NOTE, true],
    [{ ...HL, a: [1] }, false],
    [{ ...HL, b: ['1', 2] }, false],
    [{ ...HL, color: 'red' }, false],
    [{ ...HL, page: 0 }, false],
    [{ ...HL, page: 1.5 }, false],
    [{ ...HL, id: 5 }, false],
    [{ ...INK, points: [] }, false],
    [{ ...INK, points: [[1, 2], null] }, false],
    [{ ...INK, width: 'dick' }, false],
    [{ ...NOTE, text: 3 }, false],
    [{ ...NOTE, at: null }, false],
    [{ ...NOTE, type: 'circle' }, false],
    [{ page: 1 }, false],
  ])('%j → %s', (item, ok) => {
    expect(isDrawable(item as StoredItem)).toBe(ok);
  });
});

describe('helpers', () => {
  it('wraps note text at 34 characters', () => {
    expect(wrapNoteText('')).toEqual(['']);
    expect(wrapNoteText('a\n\nb')).toEqual(['a', '', 'b']);
    const long = 'x'.repeat(40);
    expect(wrapNoteText(`kurz ${long} ende`)).toEqual(['kurz', long, 'ende']);
    const words = 'Dies ist ein Satz, der länger als vierunddreißig Zeichen ist';
    const lines = wrapNoteText(words);
    expect(lines).toEqual(['Dies ist ein Satz, der länger als', 'vierunddreißig Zeichen ist']);
    expect(wrapNoteText('  viel   Platz  ')).toEqual(['viel Platz']);
  });

  it('keeps what Helvetica can draw and replaces the rest', () => {
    expect(toPdfText('Grüße € „x“ – … • λ 日\n✓')).toBe('Grüße € „x“ – … • ? ?\n?');
  });

  it.each([
    ['Vertrag.PDF', 'Vertrag (markiert).pdf'],
    ['scan', 'scan (markiert).pdf'],
    ['a.pdf.pdf', 'a.pdf (markiert).pdf'],
  ])('copy of %s is %s', (name, copy) => {
    expect(markedCopyName(name)).toBe(copy);
  });

  it('zooms in steps of 0.2 between 0.5 and 4', () => {
    expect([1.3, 0.5, 4].map(zoomPercent)).toEqual(['100 %', '38 %', '308 %']);
    const up: number[] = [];
    for (let s = 1.3; s < 4; s = zoomIn(s)) up.push(zoomIn(s));
    expect(up).toEqual([1.5, 1.7, 1.9, 2.1, 2.3, 2.5, 2.7, 2.9, 3.1, 3.3, 3.5, 3.7, 3.9, 4]);
    expect(zoomIn(4)).toBe(4);
    expect(zoomOut(0.6)).toBe(0.5);
    expect(zoomOut(1.3)).toBe(1.1);
  });

  it('keeps a drag only with extent', () => {
    const h = (b: [number, number]) => ({ id: 'x', type: 'highlight' as const, page: 1, a: [0, 0] as [number, number], b, color: '#ffd400' });
    expect(keepsDrawnMark(h([2, 50]))).toBe(false);
    expect(keepsDrawnMark(h([50, 2]))).toBe(false);
    expect(keepsDrawnMark(h([2.1, -2.1]))).toBe(true);
    const ink = (n: number) => ({ id: 'x', type: 'ink' as const, page: 1, points: Array(n).fill([1, 1]), color: '#ffd400', width: 2 });
    expect(keepsDrawnMark(ink(1))).toBe(false);
    expect(keepsDrawnMark(ink(2))).toBe(true);
  });

  it('makes ids of up to eight base-36 characters', () => {
    for (let i = 0; i < 50; i++) expect(newAnnotationId()).toMatch(/^[0-9a-z]{1,8}$/);
  });
});

async function twoPages(): Promise<Uint8Array> {
  const doc = await PDFDocument.create();
  doc.addPage([300, 400]);
  doc.addPage([300, 400]);
  return doc.save();
}

describe('exportMarkedPdf', () => {
  it('draws the marks and skips malformed ones and missing pages', async () => {
    const items = [
      HL,
      INK,
      { ...NOTE, text: 'Grüße λ' },
      { id: 'bad', type: 'highlight', page: 1, a: 'x', color: '#ffd400' },
      { ...HL, id: 'far', page: 9 },
      { page: 1 },
    ] as StoredItem[];
    const out = await exportMarkedPdf(await twoPages(), items);
    const copy = await PDFDocument.load(out);
    expect(copy.getPageCount()).toBe(2);
    const content = (n: number) =>
      copy
        .getPages()
        [n].node.Contents()!
        .toString();
    expect(content(0).length).toBeGreaterThan(0);
    expect(content(1).length).toBeGreaterThan(0);
  });

  it('refuses an encrypted file with a German message', async () => {
    const doc = await PDFDocument.create();
    doc.addPage([300, 400]);
    doc.context.trailerInfo.Encrypt = doc.context.obj({ Filter: PDFName.of('Standard'), V: 1, R: 2 });
    const bytes = await doc.save({ useObjectStreams: false });
    await expect(exportMarkedPdf(bytes, [HL as StoredItem])).rejects.toThrow(ENCRYPTED_COPY_REFUSED);
  });
});

describe('marking colours', () => {
  it('each has its own German name', () => {
    expect(MARK_COLORS.map((c) => MARK_COLOR_NAMES[c])).toEqual(['Gelb', 'Grün', 'Rosa', 'Blau', 'Rot']);
  });
});
