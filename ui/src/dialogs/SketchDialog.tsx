// A sketch or handwriting on a fixed canvas, handed over as a PNG image.
import { useEffect, useRef, useState } from 'react';
import { Eraser, Highlighter, Pen, Trash2, Undo2 } from 'lucide-react';
import { Modal } from '../frame/Modal';
import { failureText, showError } from '../frame/toasts';
import { DialogError, useCloseAsking } from './common';
import { fileStamp } from './time';
import '../styles/dialogs.css';

export type SketchTool = 'pen' | 'marker' | 'eraser';

export interface SketchStroke {
  tool: SketchTool;
  color: string;
  width: number;
  points: [number, number, number][];
}

export const SKETCH_WIDTH = 1600;
export const SKETCH_HEIGHT = 1000;
export const SKETCH_COLORS = ['#141a26', '#1572ee', '#d9342b', '#1f9d55', '#f5a524', '#8b5cf6'] as const;
// The name of each pen colour, for its button's label.
export const SKETCH_COLOR_NAMES: Record<(typeof SKETCH_COLORS)[number], string> = {
  '#141a26': 'Schwarz',
  '#1572ee': 'Blau',
  '#d9342b': 'Rot',
  '#1f9d55': 'Grün',
  '#f5a524': 'Orange',
  '#8b5cf6': 'Violett',
};
export const SKETCH_BACKGROUND = '#ffffff';
export const WIDTH_MIN = 1;
export const WIDTH_MAX = 24;
export const WIDTH_DEFAULT = 4;

export interface SketchFile {
  bytes: Blob;
  name: string;
  mime: string;
}

// The base width of a stroke for a tool and slider value.
export function strokeWidth(tool: SketchTool, slider: number): number {
  if (tool === 'marker') return slider * 4;
  if (tool === 'eraser') return slider * 5;
  return slider;
}

export interface PointerLike {
  clientX: number;
  clientY: number;
  pressure: number;
  pointerType: string;
}

export interface CanvasBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

export function canvasPoint(e: PointerLike, box: CanvasBox): [number, number, number] {
  const x = ((e.clientX - box.left) / box.width) * SKETCH_WIDTH;
  const y = ((e.clientY - box.top) / box.height) * SKETCH_HEIGHT;
  let pressure = 0.5;
  if (e.pointerType === 'pen') pressure = Math.max(0.15, e.pressure === 0 ? 0.5 : e.pressure);
  return [x, y, pressure];
}

type Drawing = Pick<
  CanvasRenderingContext2D,
  'fillStyle' | 'strokeStyle' | 'lineWidth' | 'lineCap' | 'lineJoin' | 'globalAlpha' | 'fillRect' | 'beginPath' | 'arc' | 'fill' | 'moveTo' | 'lineTo' | 'stroke'
>;

function drawStroke(g: Drawing, s: SketchStroke): void {
  g.lineCap = 'round';
  g.lineJoin = 'round';
  const color = s.tool === 'eraser' ? SKETCH_BACKGROUND : s.color;
  g.strokeStyle = color;
  g.fillStyle = color;
  g.globalAlpha = s.tool === 'marker' ? 0.3 : 1;
  if (s.points.length === 1) {
    const [x, y, p] = s.points[0];
    g.beginPath();
    g.arc(x, y, s.width * p, 0, Math.PI * 2);
    g.fill();
  } else {
    for (let i = 1; i < s.points.length; i++) {
      const [x0, y0, p0] = s.points[i - 1];
      const [x1, y1, p1] = s.points[i];
      g.beginPath();
      g.lineWidth = s.tool === 'pen' ? s.width * (p0 + p1) : s.width;
      g.moveTo(x0, y0);
      g.lineTo(x1, y1);
      g.stroke();
    }
  }
  g.globalAlpha = 1;
}

// White background, the finished strokes in order, the stroke in progress last.
export function drawSketch(g: Drawing, strokes: readonly SketchStroke[], current: SketchStroke | null): void {
  g.globalAlpha = 1;
  g.fillStyle = SKETCH_BACKGROUND;
  g.fillRect(0, 0, SKETCH_WIDTH, SKETCH_HEIGHT);
  for (const s of strokes) drawStroke(g, s);
  if (current) drawStroke(g, current);
}

function toPng(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => resolve(blob && blob.size > 0 ? blob : null), 'image/png');
    } catch {
      resolve(null);
    }
  });
}

export const SKETCH_DISCARD = {
  title: 'Zeichnung verwerfen?',
  message: 'Die Zeichnung ist noch nicht in der Notiz und geht verloren.',
  keep: 'Weiter zeichnen',
};

export interface SketchDialogProps {
  onSave: (file: SketchFile) => unknown;
  onClose: () => void;
}

const TOOLS: { tool: SketchTool; label: string; Icon: typeof Pen }[] = [
  { tool: 'pen', label: 'Stift', Icon: Pen },
  { tool: 'marker', label: 'Textmarker', Icon: Highlighter },
  { tool: 'eraser', label: 'Radierer', Icon: Eraser },
];

export function SketchDialog({ onSave, onClose }: SketchDialogProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const strokes = useRef<SketchStroke[]>([]);
  const current = useRef<SketchStroke | null>(null);
  const [tool, setTool] = useState<SketchTool>('pen');
  const [color, setColor] = useState<string>(SKETCH_COLORS[0]);
  const [slider, setSlider] = useState(WIDTH_DEFAULT);
  const [count, setCount] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  // Escape, the backdrop, the close button and "Abbrechen" ask first once
  // something is drawn.
  const close = useCloseAsking(onClose, () => strokes.current.length > 0 || current.current !== null, SKETCH_DISCARD);

  const redraw = () => {
    const g = canvas.current?.getContext('2d');
    if (g) drawSketch(g, strokes.current, current.current);
  };
  useEffect(redraw, []);

  const point = (e: React.PointerEvent<HTMLCanvasElement>, native: PointerEvent = e.nativeEvent) => {
    const r = e.currentTarget.getBoundingClientRect();
    return canvasPoint(
      { clientX: native.clientX, clientY: native.clientY, pressure: native.pressure, pointerType: e.pointerType },
      r,
    );
  };

  const finish = () => {
    if (!current.current) return;
    strokes.current = [...strokes.current, current.current];
    current.current = null;
    setCount(strokes.current.length);
    redraw();
  };

  const insert = async () => {
    if (!canvas.current || strokes.current.length === 0) return;
    setBusy(true);
    setError('');
    const png = await toPng(canvas.current);
    if (!png) {
      setBusy(false);
      return;
    }
    try {
      await onSave({ bytes: png, name: `Skizze ${fileStamp()}.png`, mime: 'image/png' });
    } catch (err) {
      setError(failureText(err));
      showError(err);
    }
    setBusy(false);
  };

  return (
    <Modal
      title="Skizze und Handschrift"
      wide
      onClose={close}
      footer={
        <>
          <span className="hint grow">Mit Maus, Finger oder Stift zeichnen.</span>
          <button type="button" className="btn" onClick={close}>
            Abbrechen
          </button>
          <button type="button" className="btn btn-primary" disabled={count === 0 || busy} onClick={() => void insert()}>
            In die Notiz einfügen
          </button>
        </>
      }
    >
      <div className="sketch-toolbar" role="toolbar" aria-label="Zeichenwerkzeuge">
        {TOOLS.map(({ tool: t, label, Icon }) => (
          <button
            key={t}
            type="button"
            className={tool === t ? 'btn small active' : 'btn small'}
            aria-pressed={tool === t}
            onClick={() => setTool(t)}
          >
            <Icon size={15} />
            {label}
          </button>
        ))}
        <span className="sketch-sep" />
        {SKETCH_COLORS.map((c) => (
          <button
            key={c}
            type="button"
            className={color === c ? 'swatch active' : 'swatch'}
            title={'Farbe ' + SKETCH_COLOR_NAMES[c]}
            aria-label={'Farbe ' + SKETCH_COLOR_NAMES[c]}
            aria-pressed={color === c}
            style={{ background: c }}
            onClick={() => {
              setColor(c);
              if (tool === 'eraser') setTool('pen');
            }}
          />
        ))}
        <span className="sketch-sep" />
        <input
          type="range"
          min={WIDTH_MIN}
          max={WIDTH_MAX}
          value={slider}
          title="Strichstärke"
          aria-label="Strichstärke"
          onChange={(e) => setSlider(Number(e.target.value))}
        />
        <span className="grow" />
        <button
          type="button"
          className="btn small"
          disabled={count === 0}
          onClick={() => {
            strokes.current = strokes.current.slice(0, -1);
            setCount(strokes.current.length);
            redraw();
          }}
        >
          <Undo2 size={15} />
          Rückgängig
        </button>
        <button
          type="button"
          className="btn small"
          disabled={count === 0}
          onClick={() => {
            strokes.current = [];
            setCount(0);
            redraw();
          }}
        >
          <Trash2 size={15} />
          Alles löschen
        </button>
      </div>
      <canvas
        ref={canvas}
        className="sketch-canvas"
        width={SKETCH_WIDTH}
        height={SKETCH_HEIGHT}
        aria-label="Zeichenfläche"
        onPointerDown={(e) => {
          try {
            e.currentTarget.setPointerCapture(e.pointerId);
          } catch {
            // Capture is a convenience.
          }
          current.current = { tool, color, width: strokeWidth(tool, slider), points: [point(e)] };
          redraw();
        }}
        onPointerMove={(e) => {
          const s = current.current;
          if (!s) return;
          const native = e.nativeEvent;
          const merged = typeof native.getCoalescedEvents === 'function' ? native.getCoalescedEvents() : [];
          if (merged.length > 0) for (const m of merged) s.points.push(point(e, m));
          else s.points.push(point(e));
          redraw();
        }}
        onPointerUp={finish}
        onPointerCancel={() => {
          current.current = null;
          redraw();
        }}
      />
      <DialogError text={error} />
    </Modal>
  );
}
