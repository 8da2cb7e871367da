import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import { SAVE_CONFLICT_TEXT, SaveConflict, type Note, type NotePatch, type SaveBase } from '../api/types';
import { flushPending } from '../editor/pending';
import { useToastStore } from '../frame/toasts';
import { bumpVersion, initialState, useAppStore } from '../state/store';
import { deferred, fakeApi, fakeSummary } from '../testing/fakeApi';
import { flush } from '../testing/flush';
import { SCRATCH_MERGED, SCRATCH_SAVE_MS, ScratchPad } from './ScratchPad';
import { mergeLines, SCRATCH_SOURCE, SCRATCH_TITLE } from './scratch';

// The scratch note held by a fake program whose saves wait for `pause`.
let stored: string;
let pause: Promise<void>;

const noteOf = (content: string): Note => ({
  id: 'n1', notebookId: 'nb', title: SCRATCH_TITLE, content, text: '', tagIds: [], pinned: false, reminderAt: null,
  reminderDone: false, trashedAt: null, sourceUrl: SCRATCH_SOURCE, shareToken: null, createdAt: 0, updatedAt: 0,
  deleted: false,
});

function scratchApi() {
  return fakeApi({
    listNotes: async () => [fakeSummary('n1', { title: SCRATCH_TITLE })],
    getNote: async () => noteOf(stored),
    updateNote: async (_id, patch) => {
      stored = patch.content!;
      const answer = noteOf(stored);
      await pause;
      return answer;
    },
  });
}

beforeEach(() => {
  useAppStore.setState({ ...initialState() });
  useToastStore.setState({ toasts: [] });
  stored = '<p>Alt</p>';
  pause = Promise.resolve();
  setApiForTests(scratchApi());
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

    const answer = deferred();
    pause = answer.promise;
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
    answer.resolve();
    await flush();
    await flush();
    expect(field.value).toBe('Von woanders');
  });
});

// The pad shown with the stored text, then `typed` put into its field.
async function typeIntoPad(typed: string) {
  render(<ScratchPad onOpen={() => {}} />);
  await flush();
  const field = screen.getByLabelText('Notizblock') as HTMLTextAreaElement;
  expect(field.value).toBe('Alt');
  fireEvent.change(field, { target: { value: typed } });
  return field;
}

describe('ScratchPad before closing', () => {
  it.each([
    ['the window shell', () => window.__pelvarixFlush!()],
    ['the page unloading', async () => void window.dispatchEvent(new Event('beforeunload'))],
    ['the page hidden', async () => void document.dispatchEvent(new Event('visibilitychange'))],
    ['another note opening', () => flushPending()],
  ])('sends the text of its last 700 ms at once when %s flushes', async (_what, trigger) => {
    await typeIntoPad('Alt\nZuletzt getippt');
    await act(async () => {
      await trigger();
    });
    await flush();
    expect(stored).toBe('<p>Alt</p><p>Zuletzt getippt</p>');
  });

  it('the flush of the window shell waits for the answer of that save', async () => {
    const answer = deferred();
    pause = answer.promise;
    await typeIntoPad('Alt neu');
    let done = false;
    const flushed = window.__pelvarixFlush!().then(() => (done = true));
    await flush();
    expect(stored).toBe('<p>Alt neu</p>');
    expect(done).toBe(false);
    answer.resolve();
    await act(async () => {
      await flushed;
    });
    expect(done).toBe(true);
  });

  it('the text of a pad that is left is still sent by the flush before closing', async () => {
    const answer = deferred();
    pause = answer.promise;
    await typeIntoPad('Alt und weg');
    cleanup();
    let done = false;
    const flushed = window.__pelvarixFlush!().then(() => (done = true));
    await flush();
    expect(stored).toBe('<p>Alt und weg</p>');
    expect(done).toBe(false);
    answer.resolve();
    await act(async () => {
      await flushed;
    });
  });
});

describe('ScratchPad saving over a change from elsewhere', () => {
  it.each([
    {
      what: 'a line added elsewhere, a line added here',
      elsewhere: '<p>Alt</p><p>Von woanders</p>',
      typed: 'Alt\nVon hier',
      saved: '<p>Alt</p><p>Von woanders</p><p>Von hier</p>',
      told: true,
    },
    {
      what: 'the line changed elsewhere and here',
      elsewhere: '<p>Alt, dort geändert</p>',
      typed: 'Alt, hier geändert',
      saved: '<p>Alt, dort geändert</p><p>Alt, hier geändert</p>',
      told: true,
    },
    {
      what: 'emptied elsewhere',
      elsewhere: '',
      typed: 'Alt\nNeu',
      saved: '<p>Neu</p>',
      told: true,
    },
    {
      what: 'the same line added on both sides',
      elsewhere: '<p>Alt</p><p>Milch</p>',
      typed: 'Alt\nMilch',
      saved: '<p>Alt</p><p>Milch</p>',
      told: false,
    },
    {
      what: 'a line removed here, one added elsewhere',
      elsewhere: '<p>Alt</p><p>Dort</p>',
      typed: '',
      saved: '<p>Alt</p><p>Dort</p>',
      told: false,
    },
  ])('keeps both: $what', async ({ elsewhere, typed, saved, told }) => {
    const field = await typeIntoPad(typed);
    // Arrives without a data change event before the pad saves.
    stored = elsewhere;
    await act(async () => {
      await flushPending();
    });
    await flush();
    expect(stored).toBe(saved);
    expect(field.value).toBe(
      saved
        .replace(/^<p>|<\/p>$/g, '')
        .split('</p><p>')
        .join('\n'),
    );
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual(told ? [SCRATCH_MERGED] : []);
  });

  it('writes its text as typed while the stored text is still what it knew', async () => {
    const field = await typeIntoPad('Neu oben\nAlt');
    await act(async () => {
      await flushPending();
    });
    expect(stored).toBe('<p>Neu oben</p><p>Alt</p>');
    expect(field.value).toBe('Neu oben\nAlt');
    expect(useToastStore.getState().toasts).toEqual([]);
  });

  it('keys typed while the merging save is under way stay in the field and are saved after it', async () => {
    const answer = deferred();
    pause = answer.promise;
    const field = await typeIntoPad('Alt\nHier');
    stored = '<p>Alt</p><p>Dort</p>';
    let flushed!: Promise<void>;
    act(() => {
      flushed = flushPending();
    });
    await flush();
    expect(stored).toBe('<p>Alt</p><p>Dort</p><p>Hier</p>');
    // The user goes on typing on the text shown before the save.
    fireEvent.change(field, { target: { value: 'Alt\nHier\nNoch mehr' } });
    pause = Promise.resolve();
    answer.resolve();
    await act(async () => {
      await flushed;
    });
    expect(field.value).toBe('Alt\nDort\nHier\nNoch mehr');
    await act(async () => {
      await flushPending();
    });
    expect(stored).toBe('<p>Alt</p><p>Dort</p><p>Hier</p><p>Noch mehr</p>');
  });
});

// The program's rule for a save with a base: a note that holds neither the
// base nor the new content keeps what it holds; the desk makes a copy of
// the saved text and names it, the companion keeps it as a version.
function racedApi(program: 'desk' | 'companion') {
  const race = { pulled: null as string | null, kept: [] as string[] };
  const api = fakeApi({
    listNotes: async () => [fakeSummary('n1', { title: SCRATCH_TITLE })],
    getNote: async () => {
      const read = noteOf(stored);
      // Another device's change is pulled after the read.
      if (race.pulled !== null) stored = race.pulled;
      race.pulled = null;
      return read;
    },
    updateNote: async (_id: string, patch: NotePatch, base?: SaveBase) => {
      await pause;
      if (base?.content !== undefined && base.content !== stored && patch.content !== stored) {
        race.kept.push(patch.content!);
        if (program === 'desk') throw new SaveConflict([{ id: 'k1', title: 'Notizblock (Konflikt vom 01.03.2026, 12:00)', noteTitle: SCRATCH_TITLE }]); // prettier-ignore
        throw new SaveConflict();
      }
      stored = patch.content!;
      return noteOf(stored);
    },
  });
  return { api, race };
}

describe('ScratchPad saving while a pull lands', () => {
  it.each([
    {
      program: 'desk' as const,
      notice: '„Notizblock“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „Notizblock (Konflikt vom 01.03.2026, 12:00)“.',
    },
    { program: 'companion' as const, notice: SAVE_CONFLICT_TEXT },
  ])('the $program keeps the pulled text in the note and the pad\'s beside it; the pad shows the note and says so', async ({ program, notice }) => {
    const { api, race } = racedApi(program);
    setApiForTests(api);
    const field = await typeIntoPad('Alt\nHier');
    race.pulled = '<p>Alt</p><p>Vom Telefon</p>';
    await act(async () => {
      await flushPending();
    });
    await flush();
    expect(stored).toBe('<p>Alt</p><p>Vom Telefon</p>');
    expect(api.updateNote).toHaveBeenCalledWith('n1', { content: '<p>Alt</p><p>Hier</p>' }, { content: '<p>Alt</p>' });
    expect(race.kept).toEqual(['<p>Alt</p><p>Hier</p>']);
    expect(field.value).toBe('Alt\nVom Telefon');
    expect(useToastStore.getState().toasts.map((t) => t.text)).toEqual([notice]);
    // Nothing more goes out.
    await act(async () => {
      await flushPending();
    });
    expect(api.updateNote).toHaveBeenCalledTimes(1);
  });

  it('keys typed while the refused save was under way stay in the field and are saved on the stored text', async () => {
    const { api, race } = racedApi('desk');
    setApiForTests(api);
    const answer = deferred();
    pause = answer.promise;
    const field = await typeIntoPad('Alt\nHier');
    race.pulled = '<p>Alt</p><p>Vom Telefon</p>';
    let flushed!: Promise<void>;
    act(() => {
      flushed = flushPending();
    });
    await flush();
    fireEvent.change(field, { target: { value: 'Alt\nHier\nNoch mehr' } });
    pause = Promise.resolve();
    answer.resolve();
    await act(async () => {
      await flushed;
    });
    await flush();
    expect(field.value).toBe('Alt\nVom Telefon\nNoch mehr');
    await act(async () => {
      await flushPending();
    });
    expect(stored).toBe('<p>Alt</p><p>Vom Telefon</p><p>Noch mehr</p>');
    expect(race.kept).toEqual(['<p>Alt</p><p>Hier</p>']);
  });
});

describe('mergeLines', () => {
  it.each([
    { base: ['a'], stored: ['a', 'b'], mine: ['a', 'c'], out: ['a', 'b', 'c'] },
    { base: ['a'], stored: ['b'], mine: ['a'], out: ['b'] },
    { base: ['a', 'b'], stored: ['a', 'b', 'x'], mine: ['a'], out: ['a', 'b', 'x'] },
    { base: [], stored: ['x', ''], mine: ['', 'y', '', 'z', ''], out: ['x', 'y', '', 'z'] },
    { base: ['a'], stored: ['a', 'c'], mine: ['a', 'c', 'd'], out: ['a', 'c', 'd'] },
    { base: ['a', 'a'], stored: ['b'], mine: ['a', 'a', 'a'], out: ['b', 'a'] },
  ])('$base, $stored, $mine', ({ base, stored: there, mine, out }) => {
    expect(mergeLines(base, there, mine)).toEqual(out);
  });
});
