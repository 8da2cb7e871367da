// Every blob: URL the page shows is revoked once the view that shows it goes
// away or shows another note: the editor pane, the version preview, the
// list thumbnail and the bytes read for recognition and the PDF viewer.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { VersionHistoryDialog } from '../dialogs/NoteDialogs';
import { EditorPane } from '../editor/EditorPane';
import { noteSaver } from '../editor/pending';
import { fetchAttachmentBlob } from '../ocr/recognition';
import { EMPTY_LIBRARY, useAttachmentUrl } from '../state/hooks';
import { bumpVersion, initialState, useAppStore } from '../state/store';
import { ObjectUrlPool } from './objectUrls';
import { setApiForTests } from './select';
import { fakeApi } from '../testing/fakeApi';
import type { Note, NoteVersion } from './types';

const NOW = new Date(2026, 2, 1, 12, 0).getTime();
const img = (id: string) => `<p><img src="att:${id}" data-attachment-id="${id}"></p>`;
const audio = (id: string) => `<audio src="att:${id}" data-attachment-id="${id}"></audio>`;

function makeNote(id: string, content: string): Note {
  return {
    id, notebookId: 'nb', title: id.toUpperCase(), content, text: id, tagIds: [], pinned: false, reminderAt: null,
    reminderDone: false, trashedAt: null, sourceUrl: null, shareToken: null, createdAt: NOW, updatedAt: NOW,
    deleted: false,
  }; // prettier-ignore
}

let made: string[];
let revoked: string[];
let pool: ObjectUrlPool;
let notes: Map<string, Note>;
let versions: NoteVersion[];
const saved = { create: URL.createObjectURL, revoke: URL.revokeObjectURL };

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  made = [];
  revoked = [];
  pool = new ObjectUrlPool();
  URL.createObjectURL = (blob: Blob) => {
    made.push(`blob:t/${made.length + 1}/${(blob as Blob & { id?: string }).id}`);
    return made[made.length - 1];
  };
  URL.revokeObjectURL = (url: string) => void revoked.push(url);
  useAppStore.setState({ ...initialState(), view: { kind: 'all' }, selectedId: null });
  notes = new Map([
    ['a', makeNote('a', img('i1') + img('i1') + audio('s1'))],
    ['b', makeNote('b', img('i2'))],
  ]);
  versions = [
    { id: 'v2', noteId: 'a', title: '', content: img('i1') + img('i3'), savedAt: NOW - 1 },
    { id: 'v1', noteId: 'a', title: '', content: img('i4'), savedAt: NOW - 2 },
  ];
  const url = (id: string) =>
    pool.acquire(id, async () => Object.assign(new Blob([id]), { id }));
  setApiForTests(
    fakeApi({
      getNote: async (id) => notes.get(id) ?? null,
      updateNote: async (id) => notes.get(id)!,
      listVersions: async () => versions,
      attachmentUrl: url,
      audioUrl: url,
      releaseUrl: (u) => pool.release(u),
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
  URL.createObjectURL = saved.create;
  URL.revokeObjectURL = saved.revoke;
});

const settle = async () => {
  for (let i = 0; i < 3; i++) await act(async () => vi.advanceTimersByTimeAsync(0));
};
const shown = () =>
  Array.from(document.querySelectorAll('.ProseMirror img, .ProseMirror audio, .version-preview img')).map(
    (el) => el.getAttribute('src') ?? '',
  );
const alive = () => made.filter((u) => !revoked.includes(u));

describe('blob: URLs of the page', () => {
  it('the editor pane hands back a note’s URLs when it shows another note and when it goes away', async () => {
    const { unmount } = render(<EditorPane lib={EMPTY_LIBRARY} />);
    act(() => useAppStore.getState().select('a'));
    await settle();
    expect(made).toEqual(['blob:t/1/i1', 'blob:t/2/s1']);
    expect(shown()).toEqual(['blob:t/1/i1', 'blob:t/1/i1', 'blob:t/2/s1']);

    // Read again with a changed text: what is still shown stays valid.
    notes.set('a', makeNote('a', img('i1') + '<p>mehr</p>'));
    act(() => bumpVersion());
    await settle();
    expect(shown()).toEqual(['blob:t/1/i1']);
    expect(revoked).toEqual([]);

    act(() => useAppStore.getState().select('b'));
    await settle();
    expect(shown()).toEqual(['blob:t/3/i2']);
    expect(revoked.sort()).toEqual(['blob:t/1/i1', 'blob:t/2/s1']);

    act(() => useAppStore.getState().select(null));
    await settle();
    expect(alive()).toEqual([]);

    act(() => useAppStore.getState().select('b'));
    await settle();
    expect(alive()).toEqual(['blob:t/4/i2']);
    unmount();
    expect(alive()).toEqual([]);
    expect(pool.size()).toBe(0);
  });

  it('the version preview hands back its URLs when the dialog closes', async () => {
    const { unmount } = render(<VersionHistoryDialog note={{ id: 'a' }} onRestored={vi.fn()} onClose={vi.fn()} />);
    await settle();
    expect(shown()).toEqual(['blob:t/1/i1', 'blob:t/2/i3']);
    fireEvent.click(screen.getAllByRole('option')[1]);
    await settle();
    expect(shown()).toEqual(['blob:t/3/i4']);
    expect(made).toHaveLength(3);
    unmount();
    expect(alive()).toEqual([]);
  });

  it('a thumbnail hands back its URL when its attachment changes and when it goes away', async () => {
    function Thumb({ id }: { id: string }) {
      const url = useAttachmentUrl(id);
      return <img alt="" className="thumb" src={url ?? undefined} />;
    }
    const src = () => document.querySelector('img.thumb')?.getAttribute('src');
    const { rerender, unmount } = render(<Thumb id="i1" />);
    await settle();
    expect(src()).toBe('blob:t/1/i1');
    rerender(<Thumb id="i2" />);
    await settle();
    expect(src()).toBe('blob:t/2/i2');
    expect(revoked).toEqual(['blob:t/1/i1']);
    unmount();
    expect(alive()).toEqual([]);
  });

  it('the bytes of an attachment are read through a URL that is handed back at once', async () => {
    vi.stubGlobal('fetch', async () => new Response(new Uint8Array([1, 2, 3])));
    try {
      expect(Array.from(await fetchAttachmentBlob('i1'))).toEqual([1, 2, 3]);
      vi.stubGlobal('fetch', async () => new Response('', { status: 404 }));
      await expect(fetchAttachmentBlob('i2')).rejects.toThrow('Die Datei konnte nicht geladen werden.');
    } finally {
      vi.unstubAllGlobals();
    }
    expect(made).toHaveLength(2);
    expect(alive()).toEqual([]);
  });
});
