import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import type { Counts, Tag, TagFollowing } from '../api/types';
import { EMPTY_COUNTS, useLibrary } from '../state/hooks';
import { bumpVersion, initialState, useAppStore } from '../state/store';
import type { View } from '../state/view';
import { fakeApi, type FakeApi } from '../testing/fakeApi';
import { flush } from '../testing/flush';
import { listFollowing, tagFollowing } from './following';
import { NoteList } from './NoteList';
import { Sidebar } from './Sidebar';

const tag = (id: string, name: string): Tag => ({ id, name, parentId: null, createdAt: 0, updatedAt: 0, deleted: false });

// Tags in several scripts; every one of them has notes that follow.
const TAGS = [
  tag('de', 'Kirschbaum'),
  tag('he', 'עץ דובדבן'),
  tag('fa', 'درخت گیلاس'),
  tag('hi', 'चेरी का पेड़'),
  tag('ja', '桜の木'),
  tag('done', 'Apfelbaum'),
];

const counts = (following?: Record<string, TagFollowing>): Counts => ({
  ...EMPTY_COUNTS,
  perTag: { de: 9692, done: 3 },
  ...(following ? { following } : {}),
});

describe('the text', () => {
  const c = counts({
    de: { done: 1200, total: 10000 },
    he: { done: 0, total: 3 },
    fa: { done: 1, total: 2 },
    hi: { done: 999, total: 1000 },
    ja: { done: 12345, total: 1234567 },
  });
  it.each([
    ['de', 'Notizen folgen: 1.200 von 10.000'],
    ['he', 'Notizen folgen: 0 von 3'],
    ['fa', 'Notizen folgen: 1 von 2'],
    ['hi', 'Notizen folgen: 999 von 1.000'],
    ['ja', 'Notizen folgen: 12.345 von 1.234.567'],
    ['done', undefined],
  ])('of tag %s is %s', (id, text) => {
    expect(tagFollowing(c, id)).toBe(text);
  });

  it.each<[string, View, string, string | null]>([
    ['the list of the tag', { kind: 'tag', id: 'de' }, '', 'Notizen folgen: 1.200 von 10.000'],
    ['the list of another tag', { kind: 'tag', id: 'done' }, '', null],
    ['a search for its name', { kind: 'all' }, '  kirschBAUM ', 'Notizen folgen: 1.200 von 10.000'],
    ['a search for a Hebrew name', { kind: 'all' }, 'tag:"עץ דובדבן"', 'Notizen folgen: 0 von 3'],
    ['a search for a Persian name', { kind: 'notebook', id: 'nb' }, 'درخت گیلاس', 'Notizen folgen: 1 von 2'],
    ['a search for a Hindi name', { kind: 'all' }, 'चेरी का पेड़', 'Notizen folgen: 999 von 1.000'],
    ['a search for an East Asian name', { kind: 'all' }, '桜の木 花', 'Notizen folgen: 12.345 von 1.234.567'],
    ['a search for another word', { kind: 'all' }, 'Birne', null],
    ['no search', { kind: 'all' }, '', null],
  ])('over %s', (_, view, search, text) => {
    expect(listFollowing(view, search, TAGS, c)).toBe(text);
  });

  it('is none without the numbers, as in the companion', () => {
    expect(tagFollowing(counts(), 'de')).toBeUndefined();
    expect(listFollowing({ kind: 'tag', id: 'de' }, 'Kirschbaum', TAGS, counts())).toBeNull();
  });
});

// The sidebar and the list as the page loads them: the counts bring the
// numbers, the program's events move them on, and its change event after
// the last batch loads counts without them.
function Page() {
  const lib = useLibrary();
  return (
    <>
      <Sidebar lib={lib} onNewNote={vi.fn()} onOpenSettings={vi.fn()} onClip={vi.fn()} onImport={vi.fn()} onSync={vi.fn()} />
      <NoteList lib={lib} onNewNote={vi.fn()} />
    </>
  );
}

const noteOf = (label: string) =>
  Array.from(document.querySelectorAll<HTMLElement>('.nav-item'))
    .find((e) => e.querySelector('.nav-label')!.textContent === label)!
    .querySelector('.nav-note')?.textContent ?? null;
const listLine = () => document.querySelector('.list-following')?.textContent ?? null;

let api: FakeApi;
let answer: Counts;

beforeEach(() => {
  localStorage.clear();
  useAppStore.setState({ ...initialState(), view: { kind: 'tag', id: 'de' } });
  answer = counts({ de: { done: 1200, total: 10000 } });
  api = fakeApi({ listTags: async () => TAGS, counts: async () => answer, listNotes: async () => [] });
  setApiForTests(api);
});
afterEach(() => {
  cleanup();
  setApiForTests(null);
});

describe('while the notes of a tag follow', () => {
  it('the tag and its list say how many are done until the write ends', async () => {
    render(<Page />);
    await flush();
    expect(noteOf('Kirschbaum')).toBe('Notizen folgen: 1.200 von 10.000');
    expect(noteOf('Apfelbaum')).toBeNull();
    expect(listLine()).toBe('Notizen folgen: 1.200 von 10.000');

    act(() => api.emit('tagsFollowing', { de: { done: 5000, total: 10000 }, ja: { done: 2, total: 20 } }));
    expect(noteOf('Kirschbaum')).toBe('Notizen folgen: 5.000 von 10.000');
    expect(noteOf('桜の木')).toBe('Notizen folgen: 2 von 20');
    expect(listLine()).toBe('Notizen folgen: 5.000 von 10.000');

    // The last batch: the program says the data changed.
    answer = counts();
    act(() => bumpVersion());
    await flush();
    expect(noteOf('Kirschbaum')).toBeNull();
    expect(noteOf('桜の木')).toBeNull();
    expect(listLine()).toBeNull();
  });

  it('nothing is said without the numbers and the event, as in the companion', async () => {
    answer = counts();
    api = fakeApi({
      kind: 'web',
      onTagsFollowing: undefined,
      listTags: async () => TAGS,
      counts: async () => answer,
      listNotes: async () => [],
    });
    setApiForTests(api);
    render(<Page />);
    await flush();
    expect(document.querySelector('.nav-note')).toBeNull();
    expect(listLine()).toBeNull();
  });
});
