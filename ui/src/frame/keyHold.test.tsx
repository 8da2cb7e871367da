// Keys after Ctrl+N: held from the moment the note is asked for, handed to
// the new note's title (and text after Enter), never to the note open before.
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import type { Note, NotePatch } from '../api/types';
import { EditorPane } from '../editor/EditorPane';
import { noteSaver } from '../editor/pending';
import { EMPTY_LIBRARY } from '../state/hooks';
import { initialState, useAppStore } from '../state/store';
import { fakeApi } from '../testing/fakeApi';
import { newNote } from './App';
import { beginKeyHold, endKeyHold, HOLD_MAX_MS, holdFor, isHoldingKeys, releaseKeyHold } from './keyHold';
import { useToastStore } from './toasts';

vi.setConfig({ testTimeout: 30_000 });

const NOW = new Date(2026, 2, 1, 12, 0).getTime();

function makeNote(id: string, fields: Partial<Note> = {}): Note {
  return {
    id, notebookId: 'nb', title: '', content: '', text: '', tagIds: [], pinned: false, reminderAt: null,
    reminderDone: false, trashedAt: null, sourceUrl: null, shareToken: null, createdAt: NOW, updatedAt: NOW,
    deleted: false, ...fields,
  }; // prettier-ignore
}

// A key as the browser sends it to the focused element (or the body).
function key(k: string, init: KeyboardEventInit = {}): boolean {
  const target = document.activeElement ?? document.body;
  return fireEvent.keyDown(target, { key: k, ...init });
}

const typeKeys = (text: string) => [...text].map((c) => key(c));

afterEach(() => {
  endKeyHold();
  cleanup();
});

describe('the hold itself', () => {
  it.each([
    { keys: ['S', 'c', 'h'], title: 'Sch', body: null },
    { keys: ['a', 'ä', 'ß', '€', ' ', '😀'], title: 'aäß€ 😀', body: null },
    { keys: ['a', 'b', 'Backspace', 'c'], title: 'ac', body: null },
    { keys: ['T', 'Enter', 'x', 'y', 'Backspace'], title: 'T', body: 'x' },
    { keys: ['T', 'Enter', 'Backspace', 'u'], title: 'Tu', body: null },
    { keys: ['T', 'Enter', 'Enter', 'z'], title: 'T', body: 'z' },
    { keys: ['Dead', 'Shift', 'ArrowDown', 'Delete', 'Tab', 'Escape', 'F5'], title: '', body: null },
  ])('$keys → $title / $body', ({ keys, title, body }) => {
    expect(beginKeyHold()).toBe(true);
    for (const k of keys) expect(key(k)).toBe(false);
    holdFor('n');
    expect(releaseKeyHold('n')).toEqual({ title, body });
    expect(isHoldingKeys()).toBe(false);
  });

  it('commands with Ctrl or Cmd are swallowed, AltGr text is kept', () => {
    beginKeyHold();
    expect(key('v', { ctrlKey: true })).toBe(false);
    expect(key('n', { ctrlKey: true })).toBe(false);
    expect(key('z', { metaKey: true })).toBe(false);
    expect(key('@', { ctrlKey: true, altKey: true })).toBe(false);
    holdFor('n');
    expect(releaseKeyHold('n')).toEqual({ title: '@', body: null });
  });

  it('takes the focus from the field that had it; pastes, text input and drops reach nothing', () => {
    const field = document.createElement('textarea');
    document.body.appendChild(field);
    field.focus();
    const seen: string[] = [];
    for (const type of ['keydown', 'paste', 'beforeinput', 'drop', 'dragover']) field.addEventListener(type, () => seen.push(type));
    beginKeyHold();
    expect(document.activeElement).not.toBe(field);
    expect(fireEvent.keyDown(field, { key: 'x' })).toBe(false);
    expect(fireEvent.paste(field)).toBe(false);
    expect(fireEvent(field, new InputEvent('beforeinput', { bubbles: true, cancelable: true, data: 'x' }))).toBe(false);
    expect(fireEvent.dragOver(field)).toBe(false);
    expect(fireEvent.drop(field)).toBe(false);
    expect(seen).toEqual([]);
    endKeyHold();
    expect(fireEvent.keyDown(field, { key: 'x' })).toBe(true);
    expect(seen).toEqual(['keydown']);
    field.remove();
  });

  it('goes on while the note is being made; another note opening ends it without handing anything over', () => {
    beginKeyHold();
    typeKeys('ab');
    expect(releaseKeyHold('alt')).toBeNull();
    expect(isHoldingKeys()).toBe(true);
    // A second request while the first is being made does not start another.
    expect(beginKeyHold()).toBe(false);
    holdFor('n');
    expect(releaseKeyHold('andere')).toBeNull();
    expect(isHoldingKeys()).toBe(false);
  });

  it('ends by itself after a while', () => {
    vi.useFakeTimers();
    try {
      beginKeyHold();
      vi.advanceTimersByTime(HOLD_MAX_MS);
      expect(isHoldingKeys()).toBe(false);
      expect(key('x')).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Ctrl+N while typing in the open note', () => {
  let notes: Map<string, Note>;
  let updates: { id: string; patch: NotePatch }[];
  let added: string[];
  let made: () => void;

  beforeEach(() => {
    vi.useFakeTimers({ now: NOW });
    useAppStore.setState({ ...initialState(), view: { kind: 'all' }, selectedId: null });
    useToastStore.setState({ toasts: [] });
    notes = new Map([['alt', makeNote('alt', { title: 'Alter Titel', content: '<p>Alter Text</p>', text: 'Alter Text' })]]);
    updates = [];
    added = [];
    setApiForTests(
      fakeApi({
        getNote: async (id) => (notes.has(id) ? { ...notes.get(id)! } : null),
        updateNote: async (id, patch) => {
          updates.push({ id, patch });
          const n = { ...notes.get(id)!, ...patch } as Note;
          notes.set(id, n);
          return { ...n };
        },
        // The program is slow to make the note.
        createNote: async (fields) => {
          await new Promise<void>((r) => (made = r));
          const n = makeNote('neu', { title: fields.title ?? '', content: fields.content ?? '' });
          notes.set(n.id, n);
          return { ...n };
        },
        addAttachment: async (noteId) => {
          added.push(noteId);
          throw 'nicht erwartet';
        },
      }),
    );
  });
  afterEach(async () => {
    await act(async () => {
      await noteSaver.flush();
    });
    cleanup();
    vi.useRealTimers();
    setApiForTests(null);
  });

  const settle = async () => {
    for (let i = 0; i < 4; i++) await act(async () => vi.advanceTimersByTimeAsync(0));
  };
  const titleField = () => document.getElementById('note-title') as HTMLTextAreaElement;

  it.each([
    { typed: ['S', 'c', 'h', 'n', 'e', 'l', 'l'], title: 'Schnell', content: undefined },
    { typed: ['E', 'i', 'n', 'k', 'a', 'u', 'f', 'Enter', 'M', 'i', 'l', 'c', 'h'], title: 'Einkauf', content: '<p>Milch</p>' },
    { typed: ['ArrowDown', 'Delete', 'Backspace'], title: undefined, content: undefined },
  ])('keys $typed go to the new note only', async ({ typed, title, content }) => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    act(() => useAppStore.getState().select('alt'));
    await settle();
    expect(titleField().value).toBe('Alter Titel');
    titleField().focus();
    // A listener of the window's own keys sees nothing of the held ones.
    const windowKeys: string[] = [];
    const onKey = (e: KeyboardEvent) => windowKeys.push(e.key);
    window.addEventListener('keydown', onKey);

    let done!: Promise<void>;
    act(() => {
      done = newNote(EMPTY_LIBRARY);
    });
    expect(document.activeElement).not.toBe(titleField());
    for (const k of typed) expect(key(k)).toBe(false);
    // A file dropped meanwhile goes nowhere.
    const file = new File(['%PDF'], 'x.pdf', { type: 'application/pdf' });
    expect(fireEvent.drop(document.querySelector('.ProseMirror')!, { dataTransfer: { files: [file], types: ['Files'] } })).toBe(false);
    await settle();
    expect(useAppStore.getState().selectedId).toBe('alt');

    made();
    await act(async () => {
      await done;
    });
    await settle();
    expect(useAppStore.getState().selectedId).toBe('neu');
    expect(titleField().value).toBe(title ?? '');
    expect(document.activeElement).toBe(content ? document.querySelector('.ProseMirror') : titleField());
    // Keys after it go where the focus is.
    expect(key('x')).toBe(true);
    window.removeEventListener('keydown', onKey);
    await act(async () => {
      await noteSaver.flush();
    });
    await settle();

    expect(windowKeys).toEqual(['x']);
    expect(updates.filter((u) => u.id === 'alt')).toEqual([]);
    expect(notes.get('alt')).toMatchObject({ title: 'Alter Titel', content: '<p>Alter Text</p>' });
    expect(added).toEqual([]);
    const sent = Object.assign({}, ...updates.filter((u) => u.id === 'neu').map((u) => u.patch));
    expect(sent.title).toBe(title);
    expect(sent.content).toBe(content);
  });

  it('a failed create lets the keys go again and hands nothing over', async () => {
    setApiForTests(
      fakeApi({
        createNote: async () => {
          throw 'Datenbankfehler: simuliert';
        },
      }),
    );
    await act(async () => {
      await newNote(EMPTY_LIBRARY);
    });
    expect(isHoldingKeys()).toBe(false);
    expect(key('x')).toBe(true);
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual(['Datenbankfehler: simuliert']);
  });
});
