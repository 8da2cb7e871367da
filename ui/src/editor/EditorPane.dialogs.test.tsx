// The editor pane with its dialogs and presence: the reminder's failed save,
// a sketch whose upload fails first, the task due at the cursor, the
// presence announcements and a chip that drops entries older than 60 s.
import type { Editor } from '@tiptap/core';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import type { Note } from '../api/types';
import { useToastStore } from '../frame/toasts';
import * as live from '../live/channel';
import { EMPTY_LIBRARY } from '../state/hooks';
import { initialState, useAppStore } from '../state/store';
import { fakeApi, fakeAttachment } from '../testing/fakeApi';
import { EditorPane, freshPresence } from './EditorPane';
import { noteSaver } from './pending';

// Rendering is slow when the whole suite runs in parallel.
vi.setConfig({ testTimeout: 30_000 });

const NOW = new Date(2026, 2, 1, 12, 0).getTime();

function makeNote(id: string, fields: Partial<Note> = {}): Note {
  return {
    id, notebookId: 'nb1', title: id.toUpperCase(), content: `<p>${id} text</p>`, text: `${id} text`, tagIds: [],
    pinned: false, reminderAt: null, reminderDone: false, trashedAt: null, sourceUrl: null, shareToken: null,
    createdAt: NOW, updatedAt: NOW, deleted: false, ...fields,
  };
}

let notes: Map<string, Note>;
let log: string[];
let failUpdate: string | null;
let failUpload: string | null;

function paneApi() {
  return fakeApi({
    getNote: async (id) => (notes.has(id) ? { ...notes.get(id)! } : null),
    updateNote: async (id, patch) => {
      log.push(`updateNote ${id} ${JSON.stringify(patch)}`);
      if (failUpdate) throw failUpdate;
      const n = { ...notes.get(id)!, ...(patch as Partial<Note>) };
      notes.set(id, n);
      return { ...n };
    },
    addAttachment: async (noteId, file, name) => {
      log.push(`addAttachment ${noteId} ${name.replace(/\d/g, '9')} ${file.type}`);
      if (failUpload) throw failUpload;
      return fakeAttachment('att1', { noteId, name, mime: file.type, size: file.size });
    },
  });
}

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => vi.advanceTimersByTimeAsync(0));
};
const button = (name: string) => screen.getByRole('button', { name, exact: true } as never) as HTMLButtonElement;
const editor = () => (document.querySelector('.ProseMirror') as unknown as { editor: Editor }).editor;

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0, toJSON: () => ({}) }) as DOMRect;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  useAppStore.setState({ ...initialState(), view: { kind: 'all' }, selectedId: null });
  useToastStore.setState({ toasts: [] });
  notes = new Map([
    ['a', makeNote('a')],
    ['b', makeNote('b')],
    ['t', makeNote('t', { content: '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>Aufgabe</p></li></ul>' })],
  ]);
  log = [];
  failUpdate = null;
  failUpload = null;
  setApiForTests(paneApi());
});
afterEach(async () => {
  await act(async () => {
    await noteSaver.flush();
  });
  for (const id of ['a', 'b', 't']) noteSaver.discard(id);
  cleanup();
  vi.useRealTimers();
  setApiForTests(null);
});

async function open(id: string | null) {
  act(() => useAppStore.getState().select(id));
  await settle();
}

describe('dialogs from the pane', () => {
  it('a reminder whose save fails stays open; the next try saves and closes', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    failUpdate = 'Nicht gefunden: Notiz a';
    fireEvent.click(button('Erinnerung'));
    fireEvent.click(button('In einer Woche'));
    await settle();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Nicht gefunden: Notiz a');
    failUpdate = null;
    fireEvent.click(button('In einer Woche'));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(notes.get('a')!.reminderAt).toBe(new Date(2026, 2, 8, 9, 0).getTime());
    expect(document.querySelector('.reminder-btn.on')).toBeTruthy();
  });

  it('a sketch whose upload fails stays open; after the upload it closes and the image is in the note', async () => {
    const ctx = { fillRect: vi.fn(), beginPath: vi.fn(), arc: vi.fn(), fill: vi.fn(), moveTo: vi.fn(), lineTo: vi.fn(), stroke: vi.fn() };
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx as never);
    vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation(function (cb: BlobCallback) {
      cb(new Blob([new Uint8Array([137, 80, 78, 71])], { type: 'image/png' }));
    });
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    fireEvent.click(button('Skizze oder Handschrift'));
    const canvas = document.querySelector('canvas')!;
    canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1600, height: 1000 }) as DOMRect;
    fireEvent.pointerDown(canvas, { clientX: 5, clientY: 5, pointerId: 1, pointerType: 'mouse' });
    fireEvent.pointerUp(canvas, { clientX: 5, clientY: 5, pointerId: 1, pointerType: 'mouse' });
    failUpload = 'Die Datei ist zu groß';
    fireEvent.click(button('In die Notiz einfügen'));
    await settle();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Die Datei ist zu groß');
    failUpload = null;
    fireEvent.click(button('In die Notiz einfügen'));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    const uploads = log.filter((l) => l.startsWith('addAttachment'));
    expect(uploads).toHaveLength(2);
    for (const u of uploads) expect(u).toMatch(/^addAttachment a Skizze [9.]+, [9-]+\.png image\/png$/);
    expect(editor().getHTML()).toContain('data-attachment-id="att1"');
  });

  it('the due dialog sets the due of the task item at the cursor', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('t');
    act(() => {
      editor().chain().focus().setTextSelection(4).run();
    });
    await settle();
    fireEvent.click(button('Fälligkeit setzen'));
    const date = document.querySelector('input[type="date"]') as HTMLInputElement;
    fireEvent.change(date, { target: { value: '2026-12-24' } });
    fireEvent.click(button('Übernehmen'));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(editor().getHTML()).toContain('data-due="2026-12-24"');
  });
});

describe('presence', () => {
  it('announces the open note at once and every 25 s, and idle when leaving it', async () => {
    const calls: string[] = [];
    vi.spyOn(live, 'announcePresence').mockImplementation((id, editing) => void calls.push(`${id} ${editing}`));
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    expect(calls).toEqual(['a true']);
    await act(async () => vi.advanceTimersByTimeAsync(50_000));
    expect(calls).toEqual(['a true', 'a true', 'a true']);
    await open('b');
    expect(calls.slice(3)).toEqual(['a false', 'b true']);
    await open(null);
    expect(calls.slice(5)).toEqual(['b false']);
  });

  it('the chip names one editor, counts several, and drops entries older than 60 s', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    act(() => useAppStore.getState().setPresence('a', 'bea@example.org', true));
    const chip = () => document.querySelector('.presence-chip');
    expect(chip()!.textContent).toBe('bea');
    expect(chip()!.getAttribute('title')).toBe('bea@example.org bearbeitet gerade');
    await act(async () => vi.advanceTimersByTimeAsync(30_000));
    act(() => useAppStore.getState().setPresence('a', 'cem@example.org', true));
    expect(chip()!.textContent).toBe('2 Personen');
    expect(chip()!.getAttribute('title')).toBe('bea@example.org, cem@example.org bearbeitet gerade');
    // Bea vanished without "idle": gone when her entry is 60 s old.
    await act(async () => vi.advanceTimersByTimeAsync(30_001));
    expect(chip()!.textContent).toBe('cem');
    await act(async () => vi.advanceTimersByTimeAsync(30_000));
    expect(chip()).toBeNull();
  });

  it('freshPresence keeps only entries younger than 60 s', () => {
    const e = (email: string, at: number) => ({ email, at });
    expect(freshPresence([e('a', 0), e('b', 1), e('c', 60_000)], 60_000)).toEqual([e('b', 1), e('c', 60_000)]);
  });
});
