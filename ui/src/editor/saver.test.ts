import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Note, SaveBase } from '../api/types';
import { AUTOSAVE_MS, NoteSaver, type SavePatch } from './saver';

interface Sent {
  id: string;
  patch: SavePatch;
  answer: (fail?: unknown) => void;
}

let sent: Sent[];
let saved: Note[];
let failures: unknown[];
let lost: string[];
let kept: [string, SavePatch][];
// The notes that still exist, as the store would answer.
let existing: Set<string>;
let saver: NoteSaver;

const note = (id: string, patch: SavePatch) => ({ id, title: patch.title ?? '', content: patch.content ?? '' }) as Note;

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  saved = [];
  failures = [];
  lost = [];
  kept = [];
  existing = new Set(['a', 'b']);
  saver = new NoteSaver({
    send: (id, patch) =>
      new Promise<Note>((resolve, reject) => {
        sent.push({ id, patch, answer: (fail) => (fail === undefined ? resolve(note(id, patch)) : reject(fail)) });
      }),
    saved: (n) => saved.push(n),
    failed: (err) => failures.push(err),
    exists: async (id) => existing.has(id),
    lost: (id) => lost.push(id),
    kept: (id, values) => kept.push([id, values]),
  });
});
afterEach(() => {
  vi.useRealTimers();
});

// Lets the promise chain of the saver move on.
const settle = () => vi.advanceTimersByTimeAsync(0);

describe('NoteSaver', () => {
  it('sends nothing while changes come in and one save 600 ms after the last', async () => {
    for (let i = 1; i <= 5; i++) {
      saver.change('a', 'content', `<p>${'x'.repeat(i)}</p>`);
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(sent).toHaveLength(0);
    saver.change('a', 'title', 'Titel');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS - 1);
    expect(sent).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent.map((s) => [s.id, s.patch])).toEqual([['a', { title: 'Titel', content: '<p>xxxxx</p>' }]]);
    sent[0].answer();
    await settle();
    expect(saved.map((n) => n.id)).toEqual(['a']);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(sent).toHaveLength(1);
  });

  it('makes a deferred value when the save goes out', async () => {
    let made = 0;
    saver.change('a', 'content', () => `<p>${++made}</p>`);
    saver.change('a', 'content', () => `<p>${++made}</p>`);
    expect(made).toBe(0);
    void saver.flush();
    await settle();
    expect(made).toBe(1);
    expect(sent[0].patch).toEqual({ content: '<p>1</p>' });
  });

  it('keeps the changes of each note for that note', async () => {
    saver.change('a', 'content', '<p>A</p>');
    saver.change('b', 'title', 'B');
    const done = saver.flush();
    await settle();
    expect(sent.map((s) => [s.id, s.patch])).toEqual([['a', { content: '<p>A</p>' }]]);
    sent[0].answer();
    await settle();
    // One save after the other.
    expect(sent.map((s) => [s.id, s.patch])).toEqual([
      ['a', { content: '<p>A</p>' }],
      ['b', { title: 'B' }],
    ]);
    sent[1].answer();
    await done;
    expect(saver.busy()).toBe(false);
  });

  it('empties the pending change before sending, so later changes go into the next save', async () => {
    saver.change('a', 'content', '<p>1</p>');
    void saver.flush();
    await settle();
    expect(saver.busy('a')).toBe(true);
    expect(saver.pendingFields('a')).toEqual([]);
    saver.change('a', 'content', '<p>12</p>');
    expect(saver.pendingFields('a')).toEqual(['content']);
    sent[0].answer();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(sent.map((s) => s.patch.content)).toEqual(['<p>1</p>', '<p>12</p>']);
  });

  it('puts a failed save back and sends it again with the next save', async () => {
    saver.change('a', 'title', 'T');
    saver.change('a', 'content', '<p>1</p>');
    const first = saver.flush();
    await settle();
    sent[0].answer('Datenbankfehler: voll');
    await first;
    expect(failures).toEqual(['Datenbankfehler: voll']);
    expect(saver.pendingFields('a')).toEqual(['title', 'content']);
    expect(saver.busy('a')).toBe(true);
    // Not sent again by itself.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sent).toHaveLength(1);
    saver.change('a', 'title', 'T2');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(sent[1].patch).toEqual({ title: 'T2', content: '<p>1</p>' });
    sent[1].answer();
    await settle();
    expect(saver.busy('a')).toBe(false);
  });

  it('does not put back a field for which a newer value was set since', async () => {
    saver.change('a', 'content', '<p>old</p>');
    saver.change('a', 'title', 'old');
    void saver.flush();
    await settle();
    saver.change('a', 'content', '<p>new</p>');
    // The newer content is already under way too.
    void saver.flush();
    sent[0].answer('kaputt');
    await settle();
    expect(saver.pendingFields('a')).toEqual(['title']);
    sent[1].answer();
    await settle();
    expect(sent[1].patch).toEqual({ content: '<p>new</p>' });
    void saver.flush();
    await settle();
    expect(sent[2].patch).toEqual({ title: 'old' });
  });

  it('resolves flush only when every save has been answered, also after failures', async () => {
    saver.change('a', 'content', '<p>1</p>');
    let finished = false;
    const done = saver.flush().then(() => {
      finished = true;
    });
    await settle();
    expect(finished).toBe(false);
    sent[0].answer('weg');
    await settle();
    await done;
    expect(finished).toBe(true);
    // The failed change waits again and goes out with the next flush.
    const again = saver.flush();
    await settle();
    expect(sent[1].patch).toEqual({ content: '<p>1</p>' });
    sent[1].answer();
    await expect(again).resolves.toBeUndefined();
    await expect(saver.flush()).resolves.toBeUndefined();
    expect(sent).toHaveLength(2);
  });

  it('forgets the changes of a note that no longer exists', async () => {
    saver.change('a', 'content', '<p>1</p>');
    saver.discard('a');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(sent).toHaveLength(0);
  });

  it('keeps, and never sends again, the text of a note found gone: the failed save, what waits, a queued save and later changes', async () => {
    saver.change('a', 'title', 'T');
    saver.change('a', 'content', '<p>1</p>');
    saver.change('b', 'title', 'B');
    existing.delete('a');
    void saver.flush();
    await settle();
    saver.change('a', 'content', '<p>12</p>');
    // Queued behind the save of b.
    void saver.flush();
    saver.change('a', 'content', () => '<p>123</p>');
    sent[0].answer('Nicht gefunden: a');
    await settle();
    // Said once, by the note's loss rather than the failure.
    expect(lost).toEqual(['a']);
    expect(failures).toEqual([]);
    expect(kept).toEqual([['a', { title: 'T', content: '<p>123</p>' }]]);
    expect(saver.pendingFields('a')).toEqual([]);
    sent[1].answer();
    await settle();
    // The queued save is older than what waited: kept, the newer text stays.
    expect(kept.at(-1)).toEqual(['a', { title: 'T', content: '<p>123</p>' }]);
    saver.change('a', 'content', () => '<p>1234</p>');
    saver.change('b', 'title', 'B2');
    expect(kept.at(-1)).toEqual(['a', { title: 'T', content: '<p>1234</p>' }]);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    sent[2]?.answer();
    await settle();
    expect(sent.map((s) => s.id)).toEqual(['a', 'b', 'b']);
    expect(lost).toEqual(['a']);
    expect(failures).toEqual([]);
    expect(saver.busy('a')).toBe(false);
    // Read from the store again (back in sight): its changes are sent again.
    saver.setBase('a', { content: '<p>da</p>' });
    saver.change('a', 'content', '<p>da!</p>');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(sent.at(-1)).toMatchObject({ id: 'a', patch: { content: '<p>da!</p>' } });
    expect(kept).toHaveLength(2);
  });

  it('does not send a queued save of a note found gone meanwhile, and keeps its text', async () => {
    saver.change('a', 'content', '<p>1</p>');
    void saver.flush();
    await settle();
    saver.change('a', 'content', '<p>12</p>');
    const second = saver.flush();
    existing.delete('a');
    sent[0].answer('Nicht gefunden: a');
    await second;
    expect(sent).toHaveLength(1);
    expect(lost).toEqual(['a']);
    expect(kept.at(-1)).toEqual(['a', { content: '<p>12</p>' }]);
    expect(saver.busy('a')).toBe(false);
  });

  it('keeps a failed change when the note still exists or the check fails', async () => {
    saver = new NoteSaver({
      send: (id, patch) =>
        new Promise<Note>((resolve, reject) => {
          sent.push({ id, patch, answer: (fail) => (fail === undefined ? resolve(note(id, patch)) : reject(fail)) });
        }),
      saved: (n) => saved.push(n),
      failed: (err) => failures.push(err),
      exists: async () => {
        throw 'keine Verbindung';
      },
    });
    saver.change('a', 'content', '<p>1</p>');
    const done = saver.flush();
    await settle();
    sent[0].answer('Zeitüberschreitung');
    await done;
    expect(saver.pendingFields('a')).toEqual(['content']);
  });

  it('tells when saves of a note are settled, shows what waits and moves the epoch', async () => {
    const e0 = saver.epoch('a');
    saver.change('a', 'title', 'T');
    saver.change('a', 'content', () => '<p>made</p>');
    const e1 = saver.epoch('a');
    expect(e1).toBeGreaterThan(e0);
    expect(saver.peek('a')).toEqual({ title: 'T', content: '<p>made</p>' });
    expect(saver.peek('b')).toEqual({});
    void saver.flush();
    await settle();
    expect(saver.sending('a')).toBe(true);
    expect(saver.epoch('a')).toBeGreaterThan(e1);
    let settled = false;
    void saver.settled('a').then(() => (settled = true));
    await saver.settled('b');
    await settle();
    expect(settled).toBe(false);
    const e2 = saver.epoch('a');
    sent[0].answer();
    await settle();
    expect(settled).toBe(true);
    expect(saver.sending('a')).toBe(false);
    expect(saver.epoch('a')).toBeGreaterThan(e2);
    expect(saver.epoch('b')).toBe(0);
  });
});

describe('NoteSaver and the base of a save', () => {
  const CONFLICT = { conflict: true };
  let bases: (SaveBase | undefined)[];
  let conflicted: string[];

  beforeEach(() => {
    bases = [];
    conflicted = [];
    saver = new NoteSaver({
      send: (id, patch, base) =>
        new Promise<Note>((resolve, reject) => {
          bases.push(base);
          sent.push({ id, patch, answer: (fail) => (fail === undefined ? resolve(note(id, patch)) : reject(fail)) });
        }),
      saved: (n) => saved.push(n),
      failed: (err) => failures.push(err),
      exists: async (id) => existing.has(id),
      isConflict: (err) => err === CONFLICT,
      conflicted: (id) => conflicted.push(id),
    });
  });

  it('sends the base of the fields it changes and takes each saved field as the next base', async () => {
    saver.change('b', 'content', '<p>ohne</p>');
    const unknown = saver.flush();
    await settle();
    sent[0].answer();
    await unknown;
    saver.setBase('a', { title: 'T0', content: '<p>0</p>' });
    saver.change('a', 'content', '<p>1</p>');
    const first = saver.flush();
    await settle();
    sent[1].answer();
    await first;
    saver.change('a', 'title', 'T1');
    const second = saver.flush();
    await settle();
    sent[2].answer();
    await second;
    // With the title the note is shown with (the one typed, where it changes).
    expect(bases).toEqual([
      undefined,
      { content: '<p>0</p>', shown: { title: 'T0' } },
      { title: 'T0', shown: { title: 'T1' } },
    ]);
    expect(saver.base('a')).toEqual({ title: 'T1', content: '<p>1</p>' });
  });

  it('a refused save is not tried again: what was typed meanwhile goes out at once, then the view reloads once', async () => {
    saver.setBase('a', { content: '<p>0</p>' });
    saver.change('a', 'content', '<p>1</p>');
    void saver.flush();
    await settle();
    saver.change('a', 'content', '<p>12</p>');
    sent[0].answer(CONFLICT);
    await settle();
    expect(sent.map((s) => s.patch.content)).toEqual(['<p>1</p>', '<p>12</p>']);
    expect(bases).toEqual([{ content: '<p>0</p>' }, { content: '<p>0</p>' }]);
    expect(conflicted).toEqual([]);
    sent[1].answer(CONFLICT);
    await settle();
    expect(conflicted).toEqual(['a']);
    expect(failures).toEqual([CONFLICT]);
    expect(saver.busy('a')).toBe(false);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(sent).toHaveLength(2);
    expect(saver.base('a')).toEqual({ content: '<p>0</p>' });
  });
});

describe('NoteSaver tells of changes and answers', () => {
  it('after every change, and after every answer with what is still waiting then', async () => {
    const told: string[] = [];
    const answers: ((fail?: unknown) => void)[] = [];
    const s: NoteSaver = new NoteSaver({
      send: (id, patch) =>
        new Promise<Note>((resolve, reject) => {
          answers.push((fail) => (fail === undefined ? resolve(note(id, patch)) : reject(fail)));
        }),
      saved: () => undefined,
      failed: () => undefined,
      changed: (id) => told.push(`changed ${id} ${JSON.stringify(s.peek(id))}`),
      answered: (id) => told.push(`answered ${id} busy=${s.busy(id)} ${JSON.stringify(s.peek(id))}`),
    });
    s.change('a', 'content', '<p>1</p>');
    void s.flush();
    await settle();
    s.change('a', 'content', '<p>12</p>');
    answers[0]();
    await settle();
    void s.flush();
    await settle();
    answers[1](new Error('Netz weg'));
    await settle();
    expect(told).toEqual([
      'changed a {"content":"<p>1</p>"}',
      'changed a {"content":"<p>12</p>"}',
      'answered a busy=true {"content":"<p>12</p>"}',
      // A failed save waits again.
      'answered a busy=true {"content":"<p>12</p>"}',
    ]);
    void s.flush();
    await settle();
    answers[2]();
    await settle();
    expect(told.at(-1)).toBe('answered a busy=false {}');
  });
});

// A refusal that names the copy keeping the save's text, as the program's
// store answers a save into a note that moved on or is gone.
describe('NoteSaver after a refused save that names its copy', () => {
  const refusal = (copyId: string) => ({ conflict: true, copy: copyId });
  let bases: (SaveBase | undefined)[];
  let moved: [string, string][];
  let conflicted: string[];
  let stored: Map<string, Note>;

  beforeEach(() => {
    bases = [];
    moved = [];
    conflicted = [];
    stored = new Map();
    saver = new NoteSaver({
      send: (id, patch, base) =>
        new Promise<Note>((resolve, reject) => {
          bases.push(base);
          sent.push({ id, patch, answer: (fail) => (fail === undefined ? resolve(note(id, patch)) : reject(fail)) });
        }),
      saved: (n) => saved.push(n),
      failed: (err) => failures.push(err),
      exists: async (id) => existing.has(id),
      isConflict: (err) => typeof err === 'object' && err !== null && 'conflict' in err,
      conflicted: (id) => conflicted.push(id),
      copyOf: (err) => (err as { copy?: string }).copy,
      read: async (id) => stored.get(id) ?? null,
      moved: (id, copy) => moved.push([id, copy.id]),
    });
    saver.setBase('a', { title: 'T', content: '<p>0</p>' });
    saver.setTags('a', ['t1']);
  });

  // The refusal comes while more is typed, and typing goes on after it.
  const cases = [
    { name: 'the note moved on', gone: false },
    { name: 'the note is gone', gone: true },
  ];
  it.each(cases)('$name: one copy, and every later change goes into it over its own base', async ({ gone }) => {
    if (gone) existing.delete('a');
    saver.change('a', 'content', '<p>01</p>');
    void saver.flush();
    await settle();
    saver.change('a', 'content', '<p>012</p>');
    stored.set('k', { ...note('k', { title: 'T (Konflikt)', content: '<p>01</p>' }), tagIds: ['t1'] });
    sent[0].answer(refusal('k'));
    await settle();
    expect(moved).toEqual([['a', 'k']]);
    expect(failures).toEqual([refusal('k')]);
    expect(conflicted).toEqual(['a']);
    // What waited goes with the next save, not at once, and into the copy.
    expect(sent).toHaveLength(1);
    expect(saver.target('a')).toBe('k');
    expect(saver.pendingFields('k')).toEqual(['content']);
    expect(saver.busy('k')).toBe(true);
    saver.change('a', 'content', '<p>0123</p>');
    saver.change('k', 'content', '<p>01234</p>');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(sent.map((x) => [x.id, x.patch.content])).toEqual([
      ['a', '<p>01</p>'],
      ['k', '<p>01234</p>'],
    ]);
    expect(bases).toEqual([
      { content: '<p>0</p>', shown: { title: 'T', tagIds: ['t1'] } },
      { content: '<p>01</p>', shown: { title: 'T (Konflikt)', tagIds: ['t1'] } },
    ]);
    sent[1].answer();
    await settle();
    saver.change('a', 'content', '<p>012345</p>');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    sent[2].answer();
    await settle();
    expect(sent.map((x) => x.id)).toEqual(['a', 'k', 'k']);
    expect(bases[2]).toMatchObject({ content: '<p>01234</p>' });
    expect(failures).toHaveLength(1);
    expect(saver.busy('a')).toBe(false);
    // Read again, the note takes its own changes once more.
    saver.setBase('a', { content: '<p>fremd</p>' });
    saver.change('a', 'content', '<p>fremd!</p>');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(sent.at(-1)).toMatchObject({ id: 'a', patch: { content: '<p>fremd!</p>' } });
  });

  it('a save queued before the refusal goes into the copy too', async () => {
    saver.change('a', 'content', '<p>01</p>');
    void saver.flush();
    await settle();
    saver.change('a', 'content', '<p>012</p>');
    const queued = saver.flush();
    stored.set('k', note('k', { title: 'T (Konflikt)', content: '<p>01</p>' }));
    sent[0].answer(refusal('k'));
    await settle();
    expect(sent.map((x) => x.id)).toEqual(['a', 'k']);
    expect(bases[1]).toMatchObject({ content: '<p>01</p>' });
    sent[1].answer();
    await queued;
    expect(saved.map((n) => n.id)).toEqual(['k']);
    expect(saver.busy('a')).toBe(false);
    expect(saver.busy('k')).toBe(false);
  });

  it('a copy that cannot be read: what was typed meanwhile is sent to the note as before', async () => {
    saver.change('a', 'content', '<p>01</p>');
    void saver.flush();
    await settle();
    saver.change('a', 'content', '<p>012</p>');
    sent[0].answer(refusal('nirgends'));
    await settle();
    expect(moved).toEqual([]);
    expect(sent.map((x) => x.id)).toEqual(['a', 'a']);
  });
});

describe('NoteSaver when the answer to a save into a gone note is lost', () => {
  const refusal = (copyId: string) => ({ conflict: true, copy: copyId });
  const cut = new Error('Failed to fetch');
  let bases: (SaveBase | undefined)[];
  let moved: [string, string][];
  let stored: Map<string, Note>;

  const make = (keepsGoneText: boolean) => {
    bases = [];
    moved = [];
    stored = new Map();
    saver = new NoteSaver({
      send: (id, patch, base) =>
        new Promise<Note>((resolve, reject) => {
          bases.push(base);
          sent.push({ id, patch, answer: (fail) => (fail === undefined ? resolve(note(id, patch)) : reject(fail)) });
        }),
      saved: (n) => saved.push(n),
      failed: (err) => failures.push(err),
      exists: async (id) => existing.has(id),
      lost: (id) => lost.push(id),
      kept: (id, values) => kept.push([id, values]),
      isConflict: (err) => typeof err === 'object' && err !== null && 'conflict' in err,
      copyOf: (err) => (err as { copy?: string }).copy,
      read: async (id) => stored.get(id) ?? null,
      moved: (id, copy) => moved.push([id, copy.id]),
      keepsGoneText: () => keepsGoneText,
    });
    saver.setBase('a', { title: 'עברית', content: '<p>0</p>' });
    saver.setTags('a', ['t1']);
  };

  it('sends the save again: it names the copy the first one made, and typing goes on there', async () => {
    make(true);
    existing.delete('a');
    saver.change('a', 'content', '<p>0 東京</p>');
    void saver.flush();
    await settle();
    saver.change('a', 'content', '<p>0 東京 سلام</p>');
    sent[0].answer(cut);
    await settle();
    // The same save again, over the same base.
    expect(sent.map((x) => [x.id, x.patch])).toEqual([
      ['a', { content: '<p>0 東京</p>' }],
      ['a', { content: '<p>0 東京</p>' }],
    ]);
    expect(bases[1]).toEqual(bases[0]);
    stored.set('k', { ...note('k', { title: 'עברית (Konflikt)', content: '<p>0 東京</p>' }), tagIds: ['t1'] });
    sent[1].answer(refusal('k'));
    await settle();
    expect(moved).toEqual([['a', 'k']]);
    expect(failures).toEqual([refusal('k')]);
    expect(lost).toEqual([]);
    expect(kept).toEqual([]);
    // What was typed meanwhile, and later, goes into the copy.
    saver.change('a', 'content', '<p>0 東京 سلام नमस्ते</p>');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(sent.map((x) => [x.id, x.patch.content])).toEqual([
      ['a', '<p>0 東京</p>'],
      ['a', '<p>0 東京</p>'],
      ['k', '<p>0 東京 سلام नमस्ते</p>'],
    ]);
    expect(bases[2]).toMatchObject({ content: '<p>0 東京</p>' });
  });

  it.each([
    { name: 'a store that keeps no such copy', keeps: false, again: null },
    { name: 'a save sent again that fails too', keeps: true, again: cut },
  ])('$name: the text is kept as before', async ({ keeps, again }) => {
    make(keeps);
    existing.delete('a');
    saver.change('a', 'content', '<p>0 东京</p>');
    void saver.flush();
    await settle();
    sent[0].answer(cut);
    await settle();
    if (again) {
      expect(sent).toHaveLength(2);
      sent[1].answer(again);
      await settle();
    }
    expect(sent).toHaveLength(again ? 2 : 1);
    expect(moved).toEqual([]);
    expect(lost).toEqual(['a']);
    expect(kept).toEqual([['a', { content: '<p>0 东京</p>' }]]);
  });
});

// Where a change goes from each state a note can be in: sent to the note,
// sent to its copy, kept without being sent, or dropped.
describe('NoteSaver, the state of a note', () => {
  const refusal = { conflict: true, copy: 'k' };
  const make = () => {
    saver = new NoteSaver({
      send: (id, patch) =>
        new Promise<Note>((resolve, reject) => {
          sent.push({ id, patch, answer: (fail) => (fail === undefined ? resolve(note(id, patch)) : reject(fail)) });
        }),
      saved: (n) => saved.push(n),
      failed: (err) => failures.push(err),
      exists: async (id) => existing.has(id),
      lost: (id) => lost.push(id),
      kept: (id, values) => kept.push([id, values]),
      isConflict: (err) => typeof err === 'object' && err !== null && 'conflict' in err,
      copyOf: (err) => (err as { copy?: string }).copy,
      read: async (id) => (id === 'k' ? note('k', { title: 'T (Konflikt)', content: '<p>0</p>' }) : null),
    });
    saver.setBase('a', { title: 'T', content: '<p>0</p>' });
  };
  // Brings note a into the state by a save of it that fails.
  const into = async (state: 'own' | 'moved' | 'goneKeepingText') => {
    if (state === 'own') return;
    if (state === 'goneKeepingText') existing.delete('a');
    saver.change('a', 'content', '<p>0 שלום</p>');
    void saver.flush();
    await settle();
    sent[0].answer(state === 'moved' ? refusal : new Error('Failed to fetch'));
    await settle();
    sent.length = 0;
    kept.length = 0;
  };

  it.each([
    { from: 'own', then: [], goes: 'sent to a' },
    { from: 'moved', then: [], goes: 'sent to k' },
    { from: 'goneKeepingText', then: [], goes: 'kept' },
    { from: 'own', then: ['forget'], goes: 'dropped' },
    { from: 'moved', then: ['forget'], goes: 'dropped' },
    { from: 'goneKeepingText', then: ['forget'], goes: 'kept' },
    { from: 'goneKeepingText', then: ['discard'], goes: 'dropped' },
    { from: 'goneKeepingText', then: ['discard', 'forget'], goes: 'dropped' },
    { from: 'own', then: ['forget', 'setBase'], goes: 'sent to a' },
    { from: 'moved', then: ['setBase'], goes: 'sent to a' },
    { from: 'goneKeepingText', then: ['setBase'], goes: 'sent to a' },
    { from: 'goneKeepingText', then: ['discard', 'setBase'], goes: 'sent to a' },
  ] as const)('$from, then $then: a change is $goes', async ({ from, then, goes }) => {
    make();
    await into(from);
    for (const step of then) {
      if (step === 'forget') saver.forget('a');
      else if (step === 'discard') saver.discard('a');
      else saver.setBase('a', { content: '<p>0</p>' });
    }
    saver.change('a', 'content', '<p>0 東京 नमस्ते</p>');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    const outcome =
      sent.length > 0 ? `sent to ${sent.map((s) => s.id).join(',')}` : kept.length > 0 ? 'kept' : 'dropped';
    expect(outcome).toBe(goes);
    if (goes === 'kept') expect(kept.at(-1)).toEqual(['a', { content: '<p>0 東京 नमस्ते</p>' }]);
    if (goes.startsWith('sent')) expect(sent[0].patch).toEqual({ content: '<p>0 東京 नमस्ते</p>' });
  });
});
