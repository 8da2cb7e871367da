// The PDF viewer over the whole window: pages drawn when they come near,
// zoom, and the marks (highlight, ink, pinned notes) stored with the
// attachment. A marked copy goes to the note that owns the PDF as a new
// attachment. While it is open the viewer has the keys and the focus to
// itself: the window-wide keys rest, Tab stays inside, Escape closes it.
// Its state is in the hooks of usePdfViewer.ts; this file draws it.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { Eraser, FilePlus, Hand, Highlighter, Pencil, Save, StickyNote, X, ZoomIn, ZoomOut } from 'lucide-react';
import type { PDFDocumentProxy, PageViewport, RenderTask } from 'pdfjs-dist';
import { showPrompt } from '../frame/dialogs';
import { Modal } from '../frame/Modal';
import {
  INK_WIDTH,
  isDrawable,
  keepsDrawnMark,
  MARK_COLOR_NAMES,
  MARK_COLORS,
  newAnnotationId,
  NOTE_COLOR,
  NOTE_MAX_LINES,
  NOTE_WRAP,
  wrapNoteText,
  zoomIn,
  zoomOut,
  zoomPercent,
  type HighlightMark,
  type InkMark,
  type NoteMark,
  type PdfAnnotationItem,
  type Point,
  type StoredItem,
} from './annotations';
import {
  usePdfClosing,
  usePdfDocument,
  usePdfKeys,
  usePdfMarks,
  usePdfSaving,
  usePdfTools,
  type PageEntry,
  type PdfViewerProps,
  type Tool,
} from './usePdfViewer';
import '../styles/pdf.css';

export { MAX_SHOWN_PAGES, OPEN_FAILED, type PdfViewerProps, type Tool } from './usePdfViewer';
export const EAGER_PAGES = 3;
export const DRAW_MARGIN_PX = 800;

const TOOLS: { tool: Tool; label: string; icon: React.ReactNode }[] = [
  { tool: 'hand', label: 'Blättern', icon: <Hand size={16} /> },
  { tool: 'highlight', label: 'Markieren (Rechteck ziehen)', icon: <Highlighter size={16} /> },
  { tool: 'ink', label: 'Freihand zeichnen', icon: <Pencil size={16} /> },
  { tool: 'note', label: 'Notiz anheften', icon: <StickyNote size={16} /> },
  { tool: 'erase', label: 'Markierung entfernen (anklicken)', icon: <Eraser size={16} /> },
];

export function PdfViewer(props: PdfViewerProps) {
  const { attachment, readOnly } = props;
  const { doc, bytes, loaded, pages, scale, setScale, error } = usePdfDocument(attachment.id);
  const { activeTool, setTool, color, setColor } = usePdfTools(readOnly);
  const marking = usePdfMarks(attachment.annotations);
  const { marks, changed, addMark, removeMark, replaceMark } = marking;
  const { save, copy, copying } = usePdfSaving(props, bytes, marking);
  const { asking, requestClose, closeChoice } = usePdfClosing(props, marking.changedRef, save);
  const { root, scroller } = usePdfKeys(readOnly, requestClose, save);

  return (
    <div ref={root} className="pdf-viewer" role="dialog" aria-modal="true" aria-label={attachment.name}>
      <div className="pdf-viewer-header">
        <strong className="pdf-viewer-name" title={attachment.name}>
          {attachment.name}
        </strong>
        <div className="pdf-viewer-tools" role="toolbar" aria-label="Werkzeuge">
          {TOOLS.filter((t) => !readOnly || t.tool === 'hand').map((t) => (
            <button
              key={t.tool}
              type="button"
              className={activeTool === t.tool ? 'icon-btn active' : 'icon-btn'}
              title={t.label}
              aria-label={t.label}
              aria-pressed={activeTool === t.tool}
              data-tool={t.tool}
              onClick={() => setTool(t.tool)}
            >
              {t.icon}
            </button>
          ))}
          {!readOnly && (
            <>
              <span className="pdf-sep" />
              {MARK_COLORS.map((c) => (
                <button
                  key={c}
                  type="button"
                  className={c === color ? 'pdf-swatch current' : 'pdf-swatch'}
                  style={{ background: c }}
                  title={'Farbe ' + MARK_COLOR_NAMES[c]}
                  aria-label={'Farbe ' + MARK_COLOR_NAMES[c]}
                  aria-pressed={c === color}
                  onClick={() => setColor(c)}
                />
              ))}
            </>
          )}
          <span className="pdf-sep" />
          <button type="button" className="icon-btn" title="Verkleinern" aria-label="Verkleinern" onClick={() => setScale(zoomOut)}>
            <ZoomOut size={16} />
          </button>
          <span className="pdf-zoom">{zoomPercent(scale)}</span>
          <button type="button" className="icon-btn" title="Vergrößern" aria-label="Vergrößern" onClick={() => setScale(zoomIn)}>
            <ZoomIn size={16} />
          </button>
        </div>
        <span className="pdf-spacer" />
        {!readOnly && (
          <>
            <button type="button" className="btn small" disabled={!changed} onClick={() => void save()}>
              <Save size={14} /> Speichern
            </button>
            <button
              type="button"
              className="btn small"
              title="Neue PDF mit eingezeichneten Markierungen an die Notiz anhängen"
              disabled={copying || !loaded || marks.length === 0}
              onClick={() => void copy()}
            >
              <FilePlus size={14} /> Markierte Kopie
            </button>
          </>
        )}
        <button type="button" className="icon-btn" title="Schließen (Esc)" aria-label="Schließen (Esc)" onClick={requestClose}>
          <X size={18} />
        </button>
      </div>
      <div className="pdf-viewer-pages" ref={scroller} tabIndex={0} aria-label="Seiten">
        {error ? (
          <p className="pdf-viewer-error">{error}</p>
        ) : !pages || !doc ? (
          <p className="pdf-viewer-loading">PDF wird geladen…</p>
        ) : (
          pages.map((p) => (
            <PdfPage
              key={`${scale}-${p.n}`}
              doc={doc}
              entry={p}
              scale={scale}
              root={scroller}
              marks={marks}
              tool={activeTool}
              color={color}
              readOnly={readOnly}
              onAdd={addMark}
              onRemove={removeMark}
              onReplace={replaceMark}
            />
          ))
        )}
      </div>
      {asking && (
        <Modal
          title="Markierungen speichern?"
          onClose={() => void closeChoice('cancel')}
          footer={
            <>
              <button type="button" className="btn" onClick={() => void closeChoice('cancel')}>
                Abbrechen
              </button>
              <button type="button" className="btn" onClick={() => void closeChoice('discard')}>
                Verwerfen
              </button>
              <button type="button" className="btn btn-primary" autoFocus onClick={() => void closeChoice('save')}>
                Speichern
              </button>
            </>
          }
        >
          <p>Du hast Änderungen, die noch nicht gespeichert sind.</p>
        </Modal>
      )}
    </div>
  );
}

interface PdfPageProps {
  doc: PDFDocumentProxy;
  entry: PageEntry;
  scale: number;
  root: React.RefObject<HTMLDivElement | null>;
  marks: readonly StoredItem[];
  tool: Tool;
  color: string;
  readOnly: boolean;
  onAdd: (mark: PdfAnnotationItem) => void;
  onRemove: (mark: StoredItem) => void;
  onReplace: (mark: StoredItem, next: StoredItem) => void;
}

function PdfPage({ doc, entry, scale, root, marks, tool, color, readOnly, onAdd, onRemove, onReplace }: PdfPageProps) {
  const { n, viewport } = entry;
  const [drawn, setDrawn] = useState(n <= EAGER_PAGES);
  const [drawing, setDrawing] = useState<HighlightMark | InkMark | null>(null);
  const drawingRef = useRef<HighlightMark | InkMark | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const overlay = useRef<SVGSVGElement>(null);

  const setBegun = (m: HighlightMark | InkMark | null) => {
    drawingRef.current = m;
    setDrawing(m);
  };

  // Drawn once it comes within the margin of the visible area.
  useEffect(() => {
    if (drawn || !box.current) return;
    if (typeof IntersectionObserver === 'undefined') {
      setDrawn(true);
      return;
    }
    const watch = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setDrawn(true);
      },
      { root: root.current, rootMargin: `${DRAW_MARGIN_PX}px` },
    );
    watch.observe(box.current);
    return () => watch.disconnect();
  }, [drawn, root]);

  useEffect(() => {
    if (!drawn || !canvas.current) return;
    let task: RenderTask | null = null;
    let gone = false;
    const target = canvas.current;
    (async () => {
      try {
        const page = await doc.getPage(n);
        if (gone) return;
        const ratio = window.devicePixelRatio || 1;
        target.width = Math.floor(viewport.width * ratio);
        target.height = Math.floor(viewport.height * ratio);
        const ctx = target.getContext('2d');
        if (!ctx) return;
        task = page.render({
          canvas: target,
          canvasContext: ctx,
          viewport,
          transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined,
        });
        await task.promise;
      } catch {
        // Drawing failures and cancellations are ignored.
      }
    })();
    return () => {
      gone = true;
      task?.cancel();
    };
  }, [drawn, doc, n, viewport]);

  const pointAt = (e: { clientX: number; clientY: number }): Point => {
    const rect = overlay.current!.getBoundingClientRect();
    const x = ((e.clientX - rect.left) * viewport.width) / rect.width;
    const y = ((e.clientY - rect.top) * viewport.height) / rect.height;
    const [px, py] = viewport.convertToPdfPoint(x, y);
    return [px, py];
  };

  const onDown = (e: ReactPointerEvent<SVGSVGElement>) => {
    if (e.button !== 0 || readOnly) return;
    // A pinned note is edited by a double click with any tool but the
    // eraser: pressing on it adds or draws nothing.
    if (e.target instanceof Element && e.target.closest('.pdf-note')) return;
    if (tool === 'note') {
      const at = pointAt(e);
      void showPrompt('Notiz anheften', { label: 'Text', ok: 'Anheften' }).then((answer) => {
        const text = answer?.trim() ?? '';
        if (text !== '') onAdd({ id: newAnnotationId(), type: 'note', page: n, at, text, color: NOTE_COLOR });
      });
      return;
    }
    if (tool !== 'highlight' && tool !== 'ink') return;
    e.preventDefault();
    overlay.current?.setPointerCapture?.(e.pointerId);
    const p = pointAt(e);
    setBegun(
      tool === 'highlight'
        ? { id: newAnnotationId(), type: 'highlight', page: n, a: p, b: p, color }
        : { id: newAnnotationId(), type: 'ink', page: n, points: [p], color, width: INK_WIDTH },
    );
  };

  const onMove = (e: ReactPointerEvent<SVGSVGElement>) => {
    const m = drawingRef.current;
    if (!m) return;
    const p = pointAt(e);
    setBegun(m.type === 'highlight' ? { ...m, b: p } : { ...m, points: [...m.points, p] });
  };

  const onUp = () => {
    const m = drawingRef.current;
    setBegun(null);
    if (m && keepsDrawnMark(m)) onAdd(m);
  };

  const editNote = (m: NoteMark) => {
    if (readOnly || tool === 'erase') return;
    void showPrompt('Notiz bearbeiten', { label: 'Text', value: m.text, ok: 'Übernehmen' }).then((answer) => {
      if (answer === null) return;
      const text = answer.trim();
      if (text === '') onRemove(m);
      else onReplace(m, { ...m, text });
    });
  };

  const own = marks.filter((m) => m.page === n && isDrawable(m)) as PdfAnnotationItem[];
  const shown: PdfAnnotationItem[] = drawing ? [...own, drawing] : own;

  return (
    <div
      ref={box}
      className="pdf-page"
      data-page={n}
      style={{ width: viewport.width, height: viewport.height }}
    >
      <canvas ref={canvas} className="pdf-page-canvas" style={{ width: viewport.width, height: viewport.height }} />
      <svg
        ref={overlay}
        className={`pdf-overlay tool-${tool}`}
        width={viewport.width}
        height={viewport.height}
        viewBox={`0 0 ${viewport.width} ${viewport.height}`}
        onPointerDown={onDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
        onPointerCancel={() => setBegun(null)}
      >
        {shown.map((m, i) => (
          <MarkShape
            key={`${i}:${m.id}`}
            mark={m}
            viewport={viewport}
            scale={scale}
            erasing={tool === 'erase'}
            onErase={() => onRemove(m)}
            onEdit={m.type === 'note' ? () => editNote(m) : undefined}
          />
        ))}
      </svg>
    </div>
  );
}

function MarkShape({
  mark,
  viewport,
  scale: s,
  erasing,
  onErase,
  onEdit,
}: {
  mark: PdfAnnotationItem;
  viewport: PageViewport;
  scale: number;
  erasing: boolean;
  onErase: () => void;
  onEdit?: () => void;
}) {
  const at = (p: Point) => viewport.convertToViewportPoint(p[0], p[1]) as [number, number];
  const common = {
    className: erasing ? 'pdf-mark erasable' : 'pdf-mark',
    'data-mark': mark.id,
    onPointerDown: (e: ReactPointerEvent) => {
      if (!erasing || e.button !== 0) return;
      e.stopPropagation();
      onErase();
    },
  };
  if (mark.type === 'highlight') {
    const [ax, ay] = at(mark.a);
    const [bx, by] = at(mark.b);
    return (
      <rect
        {...common}
        x={Math.min(ax, bx)}
        y={Math.min(ay, by)}
        width={Math.abs(ax - bx)}
        height={Math.abs(ay - by)}
        fill={mark.color}
        fillOpacity={0.35}
        style={{ mixBlendMode: 'multiply' }}
      />
    );
  }
  if (mark.type === 'ink') {
    return (
      <polyline
        {...common}
        points={mark.points.map((p) => at(p).join(',')).join(' ')}
        fill="none"
        stroke={mark.color}
        strokeWidth={mark.width * s}
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    );
  }
  const [x, y] = at(mark.at);
  const lines = wrapNoteText(mark.text, NOTE_WRAP).slice(0, NOTE_MAX_LINES);
  const f = 9 * s;
  const pitch = f + 2 * s;
  const longest = Math.max(0, ...lines.map((l) => l.length));
  const w = Math.max(40 * s, longest * f * 0.52) + 10 * s;
  const h = lines.length * pitch + 8 * s;
  return (
    <g {...common} className={common.className + ' pdf-note'} onDoubleClick={onEdit}>
      <title>{mark.text}</title>
      <rect x={x} y={y} width={w} height={h} rx={3 * s} ry={3 * s} fill={mark.color} stroke="#8a7400" strokeWidth={0.5 * s} />
      {lines.map((line, i) => (
        <text
          key={i}
          x={x + 5 * s}
          y={y + 4 * s + (i + 1) * pitch - 2 * s}
          fontSize={f}
          fill="#1a1a1a"
          fontFamily="Helvetica, Arial, sans-serif"
        >
          {line}
        </text>
      ))}
    </g>
  );
}
