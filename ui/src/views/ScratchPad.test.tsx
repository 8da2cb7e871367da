import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import type { AppApi, Note, NotePatch } from '../api/types';
import { bumpVersion, initialState, useAppStore } from '../state/store';
import { SCRATCH_SAVE_MS, ScratchPad } from './ScratchPad';
import { SCRATCH_SOURCE, SCRATCH_TITLE } from './scratch';

// The scratch note held by a fake program whose saves wait for `answer`.
let stored: string;
let pause: Promise<void>;

const noteOf = (content: string): Note => ({
  id: 'n1', notebookId: 'nb', title: SCRATCH_TITLE, content, text: '', tagIds: [], pinned: false, reminderAt: null,
  reminderDone: false, trashedAt: null, sourceUrl: SCRATCH_SOURCE, shareToken: null, createdAt: 0, updatedAt: 0,
  deleted: false,
});

function fakeApi(): AppApi {
  return {
    kind: 'desktop',
    listNotes: vi.fn(async () => [{ id: 'n1', title: SCRATCH_TITLE }]),
    getNote: vi.fn(async () => noteOf(stored)),
    updateNote: vi.fn(async (_id: string, patch: NotePatch) => {
      stored = patch.content!;
      const answer = noteOf(stored);
      await pause;
      return answer;
    }),
  } as unknown as AppApi;
}

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  useAppStore.setState({ ...initialState() });
  stored = '<p>Alt</p>';
  pause = Promise.resolve();
  setApiForTests(fakeApi());
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setApiForTests(null);
});

describe('ScratchPad', () => {
  it('takes over a change made elsewhere that came while its own save was still on its way', async () => {
    render(<ScratchPad onOpen={() => {}} />);
    await flush();
    const field = screen.getByLabelText('Notizblock') as HTMLTextAreaElement;
    expect(field.value).toBe('Alt');

    let answer!: () => void;
    pause = new Promise((r) => (answer = r));
    vi.useFakeTimers();
    fireEvent.change(field, { target: { value: 'Alt und neu' } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SCRATCH_SAVE_MS);
    });
    vi.useRealTimers();
    await flush();
    expect(stored).toBe('<p>Alt und neu</p>');

    // Stored, but the answer has not arrived when another device's change does.
    stored = '<p>Von woanders</p>';
    act(() => bumpVersion());
    await flush();
    expect(field.value).toBe('Alt und neu');
    answer();
    await flush();
    await flush();
    expect(field.value).toBe('Von woanders');
  });
});
