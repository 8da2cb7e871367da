// The marks of a PDF attachment as stored with it, and the helpers that the
// viewer and the marked copy share.

import { formatNumber } from '../views/format';

export type Point = [number, number];

export interface HighlightMark {
  id: string;
  type: 'highlight';
  page: number;
  a: Point;
  b: Point;
  color: string;
}

export interface InkMark {
  id: string;
  type: 'ink';
  page: number;
  points: Point[];
  color: string;
  width: number;
}

export interface NoteMark {
  id: string;
  type: 'note';
  page: number;
  at: Point;
  text: string;
  color: string;
}

export type PdfAnnotationItem = HighlightMark | InkMark | NoteMark;

// A stored entry: anything with a numeric page. Entries that arrive by sync
// in another shape are kept as they are but never drawn.
export type StoredItem = PdfAnnotationItem | ({ page: number } & Record<string, unknown>);

export const MARK_COLORS = ['#ffd400', '#5ad15a', '#ff6fae', '#4aa8ff', '#d9342b'] as const;
// The name of each marking colour, for its button's label.
export const MARK_COLOR_NAMES: Record<(typeof MARK_COLORS)[number], string> = {
  '#ffd400': 'Gelb',
  '#5ad15a': 'Grün',
  '#ff6fae': 'Rosa',
  '#4aa8ff': 'Blau',
  '#d9342b': 'Rot',
};
export const NOTE_COLOR = '#fff1a8';
export const INK_WIDTH = 2;
export const NOTE_WRAP = 34;
export const NOTE_MAX_LINES = 12;

export function newAnnotationId(): string {
  return Math.random().toString(36).slice(2, 10) || '0';
}

export function parseAnnotations(text: string | null | undefined): StoredItem[] {
  if (!text) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!value || typeof value !== 'object') return [];
  const items = (value as { items?: unknown }).items;
  if (!Array.isArray(items)) return [];
  return items.filter(
    (it): it is StoredItem =>
      !!it && typeof it === 'object' && !Array.isArray(it) && typeof (it as { page?: unknown }).page === 'number',
  );
}

export function serializeAnnotations(items: readonly StoredItem[]): string {
  return JSON.stringify({ version: 1, items });
}

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isPoint = (v: unknown): v is Point => Array.isArray(v) && v.length === 2 && isNum(v[0]) && isNum(v[1]);
const isColor = (v: unknown): v is string => typeof v === 'string' && /^#[0-9a-f]{6}$/i.test(v);

// A mark that can be drawn: every key it needs, of the right kind.
export function isDrawable(item: StoredItem): item is PdfAnnotationItem {
  const it = item as Record<string, unknown>;
  if (typeof it.id !== 'string' || !Number.isInteger(it.page) || (it.page as number) < 1 || !isColor(it.color)) {
    return false;
  }
  switch (it.type) {
    case 'highlight':
      return isPoint(it.a) && isPoint(it.b);
    case 'ink':
      return Array.isArray(it.points) && it.points.length > 0 && it.points.every(isPoint) && isNum(it.width) && it.width > 0;
    case 'note':
      return isPoint(it.at) && typeof it.text === 'string';
    default:
      return false;
  }
}

export function wrapNoteText(text: string, width: number = NOTE_WRAP): string[] {
  const out: string[] = [];
  for (const line of text.split('\n')) {
    let current = '';
    for (const word of line.split(/\s+/)) {
      if (word === '') continue;
      if (current === '') current = word;
      else if ((current + ' ' + word).length > width) {
        out.push(current);
        current = word;
      } else current += ' ' + word;
    }
    out.push(current);
  }
  return out;
}

const PDF_EXTRA = new Set(['\n', '€', '„', '“', '”', '‘', '’', '–', '—', '…', '•']);

// Characters that Helvetica of the PDF writer can draw; the rest become "?".
export function toPdfText(text: string): string {
  let out = '';
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    out += (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff) || PDF_EXTRA.has(ch) ? ch : '?';
  }
  return out;
}

export function markedCopyName(name: string): string {
  return name.replace(/\.pdf$/i, '') + ' (markiert).pdf';
}

// Zoom: 1.3 is shown as 100 %.
export const START_SCALE = 1.3;
export const MIN_SCALE = 0.5;
export const MAX_SCALE = 4;

export function zoomPercent(scale: number): string {
  return `${formatNumber(Math.round((scale * 100) / START_SCALE))} %`;
}

export function zoomOut(scale: number): number {
  return Math.max(MIN_SCALE, Math.round((scale - 0.2) * 10) / 10);
}

export function zoomIn(scale: number): number {
  return Math.min(MAX_SCALE, Math.round((scale + 0.2) * 10) / 10);
}

// A finished drag becomes a mark only when it has extent.
export function keepsDrawnMark(mark: HighlightMark | InkMark): boolean {
  if (mark.type === 'highlight') return Math.abs(mark.a[0] - mark.b[0]) > 2 && Math.abs(mark.a[1] - mark.b[1]) > 2;
  return mark.points.length > 1;
}
