// Sketch drawing against a recording context, and the voice memo against a
// fake microphone and media recorder: refusal, recording, types, failures.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DialogLayer, useDialogStore } from '../frame/dialogs';
import { useToastStore } from '../frame/toasts';
import { canvasPoint, drawSketch, SketchDialog, strokeWidth, type SketchStroke } from './SketchDialog';
import { elapsedText, MIC_ERROR, pickRecordingType, recordingFile, VoiceMemoDialog } from './VoiceMemoDialog';

// Rendering is slow when the whole suite runs in parallel.
vi.setConfig({ testTimeout: 30_000 });

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const settle = async () => {
  for (let i = 0; i < 5; i++) await act(async () => vi.advanceTimersByTimeAsync(0));
};

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});
beforeEach(() => {
  useToastStore.setState({ toasts: [] });
  useDialogStore.setState({ request: null });
});

// The ways a dialog is closed without inserting.
const CLOSERS: [string, () => void][] = [
  ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
  ['a click on the backdrop', () => {
    const backdrop = document.querySelector('.modal-backdrop')!;
    fireEvent.mouseDown(backdrop);
    fireEvent.click(backdrop);
  }],
  ['"Abbrechen"', () => fireEvent.click(button('Abbrechen'))],
  ['the close button', () => fireEvent.click(button('Schließen'))],
];

// The question shown above the dialog, or null.
const question = () => {
  const dialogs = screen.queryAllByRole('dialog');
  return dialogs.length > 1 ? dialogs[dialogs.length - 1].querySelector('.modal-title')!.textContent : null;
};


// Records what is drawn, with the style in force at each call.
function recorder() {
  const calls: string[] = [];
  const g = {
    fillStyle: '',
    strokeStyle: '',
    lineWidth: 1,
    lineCap: 'butt',
    lineJoin: 'miter',
    globalAlpha: 1,
    fillRect: (x: number, y: number, w: number, h: number) => calls.push(`fillRect ${g.fillStyle} ${x} ${y} ${w} ${h}`),
    beginPath: () => undefined,
    arc: (x: number, y: number, r: number) => calls.push(`arc ${x} ${y} r=${r}`),
    fill: () => calls.push(`fill ${g.fillStyle} a=${g.globalAlpha}`),
    moveTo: (x: number, y: number) => calls.push(`moveTo ${x} ${y}`),
    lineTo: (x: number, y: number) => calls.push(`lineTo ${x} ${y}`),
    stroke: () => calls.push(`stroke ${g.strokeStyle} w=${g.lineWidth} a=${g.globalAlpha} ${g.lineCap}`),
  };
  return { g, calls };
}

describe('sketch drawing', () => {
  it('a click with the pen is a dot whose diameter is the base width', () => {
    const { g, calls } = recorder();
    const dot: SketchStroke = { tool: 'pen', color: '#1572ee', width: strokeWidth('pen', 4), points: [[10, 20, 0.5]] };
    drawSketch(g as never, [dot], null);
    expect(calls).toEqual(['fillRect #ffffff 0 0 1600 1000', 'arc 10 20 r=2', 'fill #1572ee a=1']);
  });

  it.each([
    { tool: 'marker' as const, width: 16, style: '#d9342b', alpha: 0.3 },
    { tool: 'eraser' as const, width: 20, style: '#ffffff', alpha: 1 },
    { tool: 'pen' as const, width: 4, style: '#d9342b', alpha: 1 },
  ])('$tool at slider 4 is $width px, colour $style, opacity $alpha', ({ tool, width, style, alpha }) => {
    const { g, calls } = recorder();
    const s: SketchStroke = { tool, color: '#d9342b', width: strokeWidth(tool, 4), points: [[0, 0, 0.5], [5, 5, 0.5], [9, 9, 0.5]] };
    drawSketch(g as never, [], s);
    const strokes = calls.filter((c) => c.startsWith('stroke'));
    expect(strokes).toEqual([`stroke ${style} w=${width} a=${alpha} round`, `stroke ${style} w=${width} a=${alpha} round`]);
    expect(g.globalAlpha).toBe(1);
  });

  it('maps pointer positions onto the canvas; pen pressure counts, at least 0.15', () => {
    const box = { left: 100, top: 50, width: 800, height: 500 };
    expect(canvasPoint({ clientX: 500, clientY: 300, pressure: 0.9, pointerType: 'mouse' }, box)).toEqual([800, 500, 0.5]);
    expect(canvasPoint({ clientX: 100, clientY: 50, pressure: 0.9, pointerType: 'pen' }, box)).toEqual([0, 0, 0.9]);
    expect(canvasPoint({ clientX: 100, clientY: 50, pressure: 0.05, pointerType: 'pen' }, box)[2]).toBe(0.15);
    expect(canvasPoint({ clientX: 100, clientY: 50, pressure: 0, pointerType: 'pen' }, box)[2]).toBe(0.5);
  });

  it('undo, clear and insert are enabled only with a finished stroke; insert hands over a PNG', async () => {
    vi.useFakeTimers();
    const ctx = recorder();
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx.g as never);
    vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation(function (cb: BlobCallback) {
      cb(new Blob([new Uint8Array([137, 80, 78, 71])], { type: 'image/png' }));
    });
    const saved: { name: string; mime: string }[] = [];
    let fail = true;
    render(
      <SketchDialog
        onSave={async (f) => {
          if (fail) throw 'Anhang konnte nicht gespeichert werden';
          saved.push({ name: f.name, mime: f.mime });
        }}
        onClose={vi.fn()}
      />,
    );
    // The colour buttons are named by their colour, not by a hex code.
    expect(screen.getAllByRole('button', { name: /^Farbe / }).map((b) => [b.getAttribute('aria-label'), b.title])).toEqual(
      ['Schwarz', 'Blau', 'Rot', 'Grün', 'Orange', 'Violett'].map((n) => ['Farbe ' + n, 'Farbe ' + n]),
    );
    const names = ['Rückgängig', 'Alles löschen', 'In die Notiz einfügen'];
    expect(names.map((n) => button(n).disabled)).toEqual([true, true, true]);
    const canvas = document.querySelector('canvas')!;
    canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1600, height: 1000 }) as DOMRect;
    const at = (x: number, y: number) => ({ clientX: x, clientY: y, pointerId: 1, pointerType: 'mouse' });
    fireEvent.pointerDown(canvas, at(10, 10));
    fireEvent.pointerMove(canvas, at(50, 50));
    fireEvent.pointerUp(canvas, at(50, 50));
    expect(names.map((n) => button(n).disabled)).toEqual([false, false, false]);
    fireEvent.click(button('Rückgängig'));
    expect(names.map((n) => button(n).disabled)).toEqual([true, true, true]);
    fireEvent.pointerDown(canvas, at(10, 10));
    fireEvent.pointerUp(canvas, at(10, 10));
    fireEvent.click(button('In die Notiz einfügen'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Anhang konnte nicht gespeichert werden');
    expect(button('In die Notiz einfügen').disabled).toBe(false);
    fail = false;
    fireEvent.click(button('In die Notiz einfügen'));
    await settle();
    expect(saved).toHaveLength(1);
    expect(saved[0].mime).toBe('image/png');
    expect(saved[0].name).toMatch(/^Skizze \d{2}\.\d{2}\.\d{4}, \d{2}-\d{2}-\d{2}\.png$/);
    // Choosing a colour while erasing switches to the pen.
    fireEvent.click(button('Radierer'));
    fireEvent.click(button('Farbe Grün'));
    expect(button('Stift').getAttribute('aria-pressed')).toBe('true');
  });
});

describe('closing the sketch', () => {
  const draw = () => {
    const canvas = document.querySelector('canvas')!;
    canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1600, height: 1000 }) as DOMRect;
    fireEvent.pointerDown(canvas, { clientX: 10, clientY: 10, pointerId: 1, pointerType: 'mouse' });
    fireEvent.pointerMove(canvas, { clientX: 60, clientY: 40, pointerId: 1, pointerType: 'mouse' });
    fireEvent.pointerUp(canvas, { clientX: 60, clientY: 40, pointerId: 1, pointerType: 'mouse' });
  };
  const open = () => {
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(recorder().g as never);
    const onClose = vi.fn();
    render(
      <>
        <SketchDialog onSave={vi.fn()} onClose={onClose} />
        <DialogLayer />
      </>,
    );
    return onClose;
  };

  it.each(CLOSERS)('with nothing drawn, %s closes at once', (_how, closeBy) => {
    const onClose = open();
    closeBy();
    expect(question()).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each(CLOSERS)('with a drawing, %s asks first; "Weiter zeichnen" keeps it, "Verwerfen" closes', async (_how, closeBy) => {
    const onClose = open();
    draw();
    closeBy();
    expect(question()).toBe('Zeichnung verwerfen?');
    expect(onClose).not.toHaveBeenCalled();
    expect(document.activeElement?.textContent).toBe('Weiter zeichnen');
    fireEvent.click(button('Weiter zeichnen'));
    await act(async () => undefined);
    expect(question()).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    expect(button('In die Notiz einfügen').disabled).toBe(false);

    closeBy();
    // Escape on the question answers it, not the sketch.
    fireEvent.keyDown(window, { key: 'Escape' });
    await act(async () => undefined);
    expect(onClose).not.toHaveBeenCalled();
    closeBy();
    fireEvent.click(button('Verwerfen'));
    await act(async () => undefined);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('after "Alles löschen" nothing is left to lose: it closes at once', () => {
    const onClose = open();
    draw();
    fireEvent.click(button('Alles löschen'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(question()).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

class FakeRecorder {
  static supported = ['audio/webm;codecs=opus', 'audio/webm'];
  static isTypeSupported = (t: string) => FakeRecorder.supported.includes(t);
  static last: FakeRecorder | null = null;
  state = 'inactive';
  mimeType: string;
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  interval = 0;
  constructor(
    public stream: unknown,
    options?: { mimeType?: string },
  ) {
    this.mimeType = options?.mimeType ?? '';
    FakeRecorder.last = this;
  }
  start(interval: number) {
    this.interval = interval;
    this.state = 'recording';
  }
  stop() {
    this.state = 'inactive';
    this.ondataavailable?.({ data: new Blob([]) });
    this.ondataavailable?.({ data: new Blob([new Uint8Array([1, 2, 3])]) });
    this.onstop?.();
  }
}

describe('voice memo', () => {
  let tracks: { stopped: boolean }[];
  let refuse: boolean;
  // While set, microphone requests wait until `grant` is called.
  let holdMic: boolean;
  let waiting: (() => void)[];
  let asked: number;
  const grant = async () => {
    const all = waiting;
    waiting = [];
    all.forEach((go) => go());
    await settle();
  };

  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    tracks = [];
    refuse = false;
    holdMic = false;
    waiting = [];
    asked = 0;
    FakeRecorder.supported = ['audio/webm;codecs=opus', 'audio/webm'];
    vi.stubGlobal('MediaRecorder', FakeRecorder);
    vi.stubGlobal('navigator', {
      ...navigator,
      mediaDevices: {
        getUserMedia: async () => {
          asked++;
          if (holdMic) await new Promise<void>((go) => waiting.push(go));
          if (refuse) throw new DOMException('denied', 'NotAllowedError');
          const track = { stopped: false, stop: () => (track.stopped = true) };
          tracks.push(track);
          return { getTracks: () => [track] };
        },
      },
    });
    URL.createObjectURL = vi.fn(() => 'blob:preview');
    URL.revokeObjectURL = vi.fn();
  });

  it('texts, types and names', () => {
    expect(elapsedText(75)).toBe('01:15');
    expect(elapsedText(3600 + 5)).toBe('60:05');
    expect(recordingFile('audio/webm;codecs=opus')).toEqual({ mime: 'audio/webm', ext: 'webm' });
    expect(recordingFile('audio/mp4')).toEqual({ mime: 'audio/mp4', ext: 'm4a' });
    expect(recordingFile('audio/ogg;codecs=opus')).toEqual({ mime: 'audio/ogg', ext: 'ogg' });
    expect(recordingFile('')).toEqual({ mime: 'audio/webm', ext: 'webm' });
    expect(pickRecordingType((t) => t === 'audio/mp4')).toBe('audio/mp4');
    expect(pickRecordingType(() => false)).toBeUndefined();
  });

  it('a refused microphone shows the error and offers a new start', async () => {
    refuse = true;
    render(<VoiceMemoDialog onSave={vi.fn()} onClose={vi.fn()} />);
    fireEvent.click(button('Aufnahme starten'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(MIC_ERROR);
    expect(button('Aufnahme starten')).toBeTruthy();
    expect(button('In die Notiz einfügen').disabled).toBe(true);
  });

  it('records, counts the time, stops the microphone and hands over a webm file', async () => {
    const saved: { name: string; mime: string; size: number }[] = [];
    let fail = true;
    render(
      <VoiceMemoDialog
        onSave={async (f) => {
          if (fail) throw 'Anhang zu groß';
          saved.push({ name: f.name, mime: f.mime, size: f.bytes.size });
        }}
        onClose={vi.fn()}
      />,
    );
    fireEvent.click(button('Aufnahme starten'));
    await settle();
    expect(FakeRecorder.last!.mimeType).toBe('audio/webm;codecs=opus');
    expect(FakeRecorder.last!.interval).toBe(500);
    await act(async () => vi.advanceTimersByTimeAsync(75_000));
    expect(document.querySelector('.voice-time')!.textContent).toBe('01:15');
    expect(document.querySelector('.voice-time.recording .rec-dot')).toBeTruthy();
    fireEvent.click(button('Aufnahme beenden'));
    await settle();
    expect(tracks.every((t) => t.stopped)).toBe(true);
    expect(document.querySelector('audio')!.getAttribute('src')).toBe('blob:preview');
    expect(button('Neu aufnehmen')).toBeTruthy();
    fireEvent.click(button('In die Notiz einfügen'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Anhang zu groß');
    expect(document.querySelector('audio')).toBeTruthy();
    fail = false;
    fireEvent.click(button('In die Notiz einfügen'));
    await settle();
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ mime: 'audio/webm', size: 3 });
    expect(saved[0].name).toMatch(/^Sprachnotiz .*\.webm$/);
  });

  it('an mp4-only recorder gives m4a; closing while recording stops recorder and microphone', async () => {
    FakeRecorder.supported = ['audio/mp4'];
    const saved: string[] = [];
    const { unmount } = render(<VoiceMemoDialog onSave={(f) => void saved.push(f.name + ' ' + f.mime)} onClose={vi.fn()} />);
    fireEvent.click(button('Aufnahme starten'));
    await settle();
    fireEvent.click(button('Aufnahme beenden'));
    await settle();
    fireEvent.click(button('In die Notiz einfügen'));
    await settle();
    expect(saved[0]).toMatch(/\.m4a audio\/mp4$/);
    fireEvent.click(button('Neu aufnehmen'));
    await settle();
    const rec = FakeRecorder.last!;
    unmount();
    expect(rec.state).toBe('inactive');
    expect(tracks.every((t) => t.stopped)).toBe(true);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:preview');
  });
  it('a second press while the microphone is asked starts nothing more; closing stops everything', async () => {
    holdMic = true;
    const { unmount } = render(<VoiceMemoDialog onSave={vi.fn()} onClose={vi.fn()} />);
    const startButton = button('Aufnahme starten');
    fireEvent.click(startButton);
    await settle();
    expect(startButton.disabled).toBe(true);
    // Also a press that reaches the handler (a second event before the redraw).
    startButton.disabled = false;
    fireEvent.click(startButton);
    fireEvent.click(startButton);
    await settle();
    await grant();
    expect(asked).toBe(1);
    expect(tracks).toHaveLength(1);
    expect(button('Aufnahme beenden')).toBeTruthy();
    const rec = FakeRecorder.last!;
    unmount();
    expect(rec.state).toBe('inactive');
    expect(tracks.every((t) => t.stopped)).toBe(true);
    await act(async () => vi.advanceTimersByTimeAsync(5_000));
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a microphone granted after the dialog closed is stopped at once and records nothing', async () => {
    holdMic = true;
    FakeRecorder.last = null;
    const { unmount } = render(<VoiceMemoDialog onSave={vi.fn()} onClose={vi.fn()} />);
    fireEvent.click(button('Aufnahme starten'));
    await settle();
    unmount();
    await grant();
    expect(tracks).toHaveLength(1);
    expect(tracks[0].stopped).toBe(true);
    expect(FakeRecorder.last).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });

  const openVoice = () => {
    const onClose = vi.fn();
    render(
      <>
        <VoiceMemoDialog onSave={vi.fn()} onClose={onClose} />
        <DialogLayer />
      </>,
    );
    return onClose;
  };

  it.each(CLOSERS)('with nothing recorded, %s closes at once', async (_how, closeBy) => {
    const onClose = openVoice();
    closeBy();
    expect(question()).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each(CLOSERS)('while recording and with a recording, %s asks first', async (_how, closeBy) => {
    const onClose = openVoice();
    fireEvent.click(button('Aufnahme starten'));
    await settle();
    closeBy();
    expect(question()).toBe('Aufnahme verwerfen?');
    fireEvent.click(button('Zurück zur Aufnahme'));
    await settle();
    expect(onClose).not.toHaveBeenCalled();
    expect(FakeRecorder.last!.state).toBe('recording');

    fireEvent.click(button('Aufnahme beenden'));
    await settle();
    closeBy();
    expect(question()).toBe('Aufnahme verwerfen?');
    fireEvent.click(button('Zurück zur Aufnahme'));
    await settle();
    expect(onClose).not.toHaveBeenCalled();
    expect(button('In die Notiz einfügen').disabled).toBe(false);
    closeBy();
    fireEvent.click(button('Verwerfen'));
    await settle();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
