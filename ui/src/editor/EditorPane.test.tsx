import type { Editor } from '@tiptap/core';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getApi, setApiForTests } from '../api/select';
import { SAVE_CONFLICT_TEXT, SaveConflict, type Attachment, type Note, type NotePatch, type SaveBase } from '../api/types';
import { useDialogStore } from '../frame/dialogs';
import { useToastStore } from '../frame/toasts';
import { EMPTY_LIBRARY } from '../state/hooks';
import { bumpVersion, initialState, useAppStore } from '../state/store';
import { deferred, fakeApi, fakeNote } from '../testing/fakeApi';
import { EditorPane, LINKED_NOTE_GONE, openLinkedNote } from './EditorPane';
import { noteSaver } from './pending';

const NOW = new Date(2026, 2, 1, 12, 0).getTime();

// A note as the pane's tests use it: titled by its id, with one line of text.
const makeNote = (id: string, fields: Partial<Note> = {}): Note =>
  fakeNote(id, { notebookId: 'nb', title: id.toUpperCase(), content: `<p>${id} text</p>`, text: `${id} text`, createdAt: NOW, updatedAt: NOW, ...fields }); // prettier-ignore

let notes: Map<string, Note>;
let updates: { id: string; patch: NotePatch }[];
let holdGet: Map<string, Promise<void>>;
let opened: [string, string][];
let attachments: Attachment[];

function makeAttachment(id: string, name: string, mime: string): Attachment {
  return {
    id, noteId: 'a', name, mime, size: 1, hash: '', recognition: null, annotations: null,
    createdAt: NOW, updatedAt: NOW, deleted: false,
  }; // prettier-ignore
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  useAppStore.setState({ ...initialState(), view: { kind: 'all' }, selectedId: null });
  useToastStore.setState({ toasts: [] });
  notes = new Map([
    ['a', makeNote('a')],
    ['b', makeNote('b')],
  ]);
  updates = [];
  holdGet = new Map();
  opened = [];
  attachments = [];
  useDialogStore.setState({ request: null });
  setApiForTests(
    fakeApi({
      getNote: async (id) => {
        await holdGet.get(id);
        const n = notes.get(id);
        return n ? { ...n } : null;
      },
      updateNote: async (id, patch) => {
        updates.push({ id, patch });
        const n = { ...notes.get(id)!, ...patch, updatedAt: Date.now() } as Note;
        notes.set(id, n);
        return { ...n };
      },
      listAttachments: async () => attachments,
      openAttachment: async (id) => {
        opened.push(['attachment', id]);
        return null;
      },
      openExternal: async (url) => {
        opened.push(['external', url]);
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

const settle = () => act(async () => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));

function editor(): Editor {
  return (document.querySelector('.ProseMirror') as unknown as { editor: Editor }).editor;
}
const text = () => editor().getText();
const title = () => (document.getElementById('note-title') as HTMLInputElement).value;

async function open(id: string | null) {
  act(() => useAppStore.getState().select(id));
  await settle();
  await settle();
}

function typeText(s: string) {
  act(() => {
    editor().commands.insertContent(s);
  });
}

describe('opening notes', () => {
  it('shows the empty state without a selection', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await settle();
    expect(screen.getByText('Wähle eine Notiz aus oder lege eine neue an.')).toBeTruthy();
    act(() => useAppStore.getState().setView({ kind: 'trash' }));
    expect(screen.getByText('Wähle eine Notiz im Papierkorb.')).toBeTruthy();
  });

  it('loads title and text with nothing to undo', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    expect(title()).toBe('A');
    expect(text()).toBe('a text');
    expect(editor().can().undo()).toBe(false);
    await open('b');
    expect(text()).toBe('b text');
    expect(editor().can().undo()).toBe(false);
    expect(updates).toEqual([]);
    expect(screen.getByText('2 Wörter')).toBeTruthy();
    expect(screen.getByText('6 Zeichen')).toBeTruthy();
  });

  it('puts the focus into the title of a note without title and text', async () => {
    notes.set('e', makeNote('e', { title: '', content: '<p></p>', text: '' }));
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('e');
    expect(document.activeElement?.id).toBe('note-title');
  });
});

describe('autosave', () => {
  it('saves the content 600 ms after the last change, with a title changed meanwhile', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    editor().commands.setTextSelection(7);
    typeText('!');
    await wait(300);
    typeText('?');
    act(() => {
      fireEvent.change(document.getElementById('note-title')!, { target: { value: 'A2' } });
    });
    await wait(599);
    expect(updates).toEqual([]);
    await wait(1);
    expect(updates).toEqual([{ id: 'a', patch: { title: 'A2', content: '<p>a text!?</p>' } }]);
    expect(useAppStore.getState().version).toBe(1);
  });

  it('saves changes for the note that was left', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    typeText('x');
    await wait(100);
    await open('b');
    expect(updates.map((u) => u.id)).toEqual(['a']);
    expect(notes.get('a')!.content).toContain('x');
    expect(notes.get('b')!.content).toBe('<p>b text</p>');
  });

  it('saves keys typed while the next note loads to the note still shown', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    const release = deferred();
    holdGet.set('b', release.promise);
    act(() => useAppStore.getState().select('b'));
    await settle();
    typeText('y');
    expect(text()).toContain('a text');
    release.resolve();
    await settle();
    await settle();
    expect(text()).toBe('b text');
    await wait(600);
    expect(updates.map((u) => u.id)).toEqual(['a']);
    expect(notes.get('a')!.content).toContain('y');
    expect(notes.get('b')!.content).toBe('<p>b text</p>');
  });
});

describe('reloading after a version change', () => {
  it('replaces text and title when nothing is pending and the editor has no focus', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    notes.set('a', makeNote('a', { title: 'Von außen', content: '<p>synchronisiert</p>' }));
    act(() => bumpVersion());
    await settle();
    await settle();
    expect(text()).toBe('synchronisiert');
    expect(title()).toBe('Von außen');
    expect(updates).toEqual([]);
  });

  it('replaces the text while the editor has the focus and nothing waits', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    act(() => {
      editor().view.dom.dispatchEvent(new FocusEvent('focus'));
    });
    expect(editor().isFocused).toBe(true);
    notes.set('a', makeNote('a', { content: '<p>aus dem anderen Tab</p>' }));
    act(() => bumpVersion());
    await settle();
    await settle();
    expect(text()).toBe('aus dem anderen Tab');
    expect(updates).toEqual([]);
  });

  it('a save started from text changed elsewhere is refused once: the stored text is shown and saves go on from it', async () => {
    const api = getApi();
    const bases: (SaveBase | undefined)[] = [];
    setApiForTests({
      ...api,
      updateNote: async (id: string, patch: NotePatch, base?: SaveBase) => {
        bases.push(base);
        if (base?.content !== undefined && base.content !== notes.get(id)!.content) throw new SaveConflict();
        return api.updateNote(id, patch);
      },
    });
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    editor().commands.setTextSelection(1);
    typeText('mein ');
    notes.set('a', makeNote('a', { content: '<p>fremd</p>' }));
    act(() => bumpVersion());
    await settle();
    expect(text()).toBe('mein a text');
    await wait(600);
    await settle();
    expect(bases).toEqual([{ content: '<p>a text</p>', shown: { title: 'A', tagIds: [] } }]);
    expect(updates).toEqual([]);
    expect(text()).toBe('fremd');
    expect(useToastStore.getState().toasts.map((t) => [t.text, t.kind])).toEqual([[SAVE_CONFLICT_TEXT, 'error']]);
    editor().commands.setTextSelection(6);
    typeText('!');
    await wait(600);
    await settle();
    expect(bases[1]).toEqual({ content: '<p>fremd</p>', shown: { title: 'A', tagIds: [] } });
    expect(notes.get('a')!.content).toBe('<p>fremd!</p>');
    await wait(5_000);
    expect(bases).toHaveLength(2);
  });

  // The program keeps the refused text as a conflict copy and names it; the
  // copy is checked against its own base, as the note is.
  const keepingCopies = (made: Note[], bases: [string, SaveBase | undefined][] = []) => {
    const api = getApi();
    setApiForTests({
      ...api,
      updateNote: async (id: string, patch: NotePatch, base?: SaveBase) => {
        bases.push([id, base]);
        const stored = notes.get(id)!;
        const moved = (f: 'title' | 'content') =>
          patch[f] != null && base?.[f] !== undefined && base[f] !== stored[f] && patch[f] !== stored[f];
        if (moved('title') || moved('content')) {
          const copy = makeNote(`k${made.length}`, { title: `${stored.title} (Konflikt vom 01.03.2026, 12:0${made.length})`, content: patch.content ?? stored.content }); // prettier-ignore
          made.push(copy);
          notes.set(copy.id, copy);
          throw new SaveConflict([{ id: copy.id, title: copy.title, noteTitle: stored.title }]);
        }
        return api.updateNote(id, patch);
      },
    });
  };
  const NOTICE = '„A“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „A (Konflikt vom 01.03.2026, 12:00)“.'; // prettier-ignore

  it('a save refused by the program: the pane goes on in its copy, announced once; the note opened again saves from what it holds', async () => {
    const made: Note[] = [];
    const bases: [string, SaveBase | undefined][] = [];
    keepingCopies(made, bases);
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    editor().commands.setTextSelection(1);
    typeText('mein ');
    notes.set('a', makeNote('a', { content: '<p>a text</p><p>gezogen</p>' }));
    act(() => bumpVersion());
    await settle();
    expect(text()).toBe('mein a text');
    await wait(600);
    await settle();
    expect(bases).toEqual([['a', { content: '<p>a text</p>', shown: { title: 'A', tagIds: [] } }]]);
    expect(updates).toEqual([]);
    expect(made.map((n) => n.content)).toEqual(['<p>mein a text</p>']);
    expect(notes.get('a')!.content).toBe('<p>a text</p><p>gezogen</p>');
    // The text stays as typed, now the copy's.
    expect(useAppStore.getState().selectedId).toBe('k0');
    expect(document.querySelector('.editor-content')!.getAttribute('data-note-id')).toBe('k0');
    expect(text()).toBe('mein a text');
    expect(title()).toBe('A (Konflikt vom 01.03.2026, 12:00)');
    const toasts = useToastStore.getState().toasts;
    expect(toasts.map((t) => [t.text, t.kind, t.action?.label])).toEqual([[NOTICE, 'info', 'Kopie öffnen']]);
    typeText('und ');
    await wait(600);
    await settle();
    expect(bases[1]).toEqual(['k0', { content: '<p>mein a text</p>', shown: { title: 'A (Konflikt vom 01.03.2026, 12:00)', tagIds: [] } }]); // prettier-ignore
    expect(notes.get('k0')!.content).toBe('<p>mein und a text</p>');
    act(() => useAppStore.getState().select('a'));
    await settle();
    await settle();
    expect(text()).toBe('a text\n\ngezogen');
    editor().commands.setTextSelection(1);
    typeText('!');
    await wait(600);
    await settle();
    expect(bases[2]).toEqual(['a', { content: '<p>a text</p><p>gezogen</p>', shown: { title: 'A', tagIds: [] } }]);
    expect(notes.get('a')!.content).toBe('<p>!a text</p><p>gezogen</p>');
    expect(made).toHaveLength(1);
    expect(useToastStore.getState().toasts).toHaveLength(1);
  });

  it('text typed while a refused save was under way goes into its copy: one copy, one notice', async () => {
    const made: Note[] = [];
    keepingCopies(made);
    const api = getApi();
    const first = deferred();
    setApiForTests({
      ...api,
      updateNote: async (id: string, patch: NotePatch, base?: SaveBase) => {
        if (made.length === 0) await first.promise;
        return api.updateNote(id, patch, base);
      },
    });
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    editor().commands.setTextSelection(1);
    typeText('mein ');
    await wait(600);
    typeText('neu ');
    notes.set('a', makeNote('a', { content: '<p>gezogen</p>' }));
    first.resolve();
    await settle();
    typeText('und ');
    await wait(600);
    await settle();
    expect(made.map((n) => n.id)).toEqual(['k0']);
    expect(notes.get('k0')!.content).toBe('<p>mein neu und a text</p>');
    expect(notes.get('a')!.content).toBe('<p>gezogen</p>');
    expect(useToastStore.getState().toasts.map((t) => [t.text, t.action?.label])).toEqual([[NOTICE, 'Kopie öffnen']]);
    await settle();
    expect(text()).toBe('mein neu und a text');
    expect(useAppStore.getState().selectedId).toBe('k0');
  });

  it('typing on while a refused save is being answered and the note read again: the typing goes into the one copy', async () => {
    const made: Note[] = [];
    keepingCopies(made);
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    editor().commands.setTextSelection(1);
    typeText('mein ');
    notes.set('a', makeNote('a', { content: '<p>gezogen</p>' }));
    // The note is read again only after more was typed.
    const reading = deferred();
    holdGet.set('a', reading.promise);
    await wait(600);
    await settle();
    typeText('weiter ');
    await wait(600);
    await settle();
    reading.resolve();
    await settle();
    await settle();
    expect(made.map((n) => n.content)).toEqual(['<p>mein a text</p>']);
    expect(notes.get('k0')!.content).toBe('<p>mein weiter a text</p>');
    expect(text()).toBe('mein weiter a text');
    const toasts = useToastStore.getState().toasts;
    expect(toasts.map((t) => [t.text, t.action?.label])).toEqual([[NOTICE, 'Kopie öffnen']]);
    act(() => toasts[0].action!.run());
    expect(useAppStore.getState().selectedId).toBe('k0');
  });

  it('keeps the user text while a change is pending', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    typeText('mein ');
    notes.set('a', makeNote('a', { content: '<p>fremd</p>' }));
    act(() => bumpVersion());
    await settle();
    await settle();
    expect(text()).toContain('mein');
    await wait(600);
    expect(updates[0].patch.content).toContain('mein');
  });

  it.each([
    ['nothing waits', null, 'Neu'],
    ['a title change waits', 'Meins', 'Meins'],
  ])('a title changed elsewhere, %s: the field shows %s', async (_case, typed, shown) => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    if (typed !== null) {
      act(() => {
        fireEvent.change(document.getElementById('note-title')!, { target: { value: typed } });
      });
    }
    notes.set('a', makeNote('a', { title: 'Neu' }));
    act(() => bumpVersion());
    await settle();
    await settle();
    expect(title()).toBe(shown);
    expect(text()).toBe('a text');
  });

  it('returns to the empty state when the note is gone', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    notes.delete('a');
    act(() => bumpVersion());
    await settle();
    await settle();
    expect(useAppStore.getState().selectedId).toBeNull();
    expect(screen.getByText('Wähle eine Notiz aus oder lege eine neue an.')).toBeTruthy();
  });

  it('makes a note read-only in the trash and editable again when restored', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    expect(screen.queryByRole('toolbar', { name: 'Formatierung' })).not.toBeNull();
    notes.set('a', makeNote('a', { trashedAt: NOW }));
    act(() => bumpVersion());
    await settle();
    await settle();
    expect(editor().isEditable).toBe(false);
    expect(screen.getByText('Diese Notiz liegt im Papierkorb.')).toBeTruthy();
    expect(screen.queryByRole('toolbar', { name: 'Formatierung' })).toBeNull();
    expect((document.getElementById('note-title') as HTMLInputElement).readOnly).toBe(true);
    notes.set('a', makeNote('a'));
    act(() => bumpVersion());
    await settle();
    await settle();
    expect(editor().isEditable).toBe(true);
    expect(screen.queryByRole('toolbar', { name: 'Formatierung' })).not.toBeNull();
  });
});

describe('the trash view', () => {
  const content = () => document.querySelector<HTMLElement>('.editor-content')!;

  it('shows only a note in the trash, read-only; a note outside it waits for the return', async () => {
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    act(() => useAppStore.getState().setView({ kind: 'trash' }));
    await settle();
    expect(screen.getByText('Wähle eine Notiz im Papierkorb.')).toBeTruthy();
    expect(content().hidden).toBe(true);
    expect(content().dataset.noteId).toBe('');

    notes.set('a', makeNote('a', { trashedAt: NOW }));
    act(() => bumpVersion());
    await settle();
    await settle();
    expect(content().hidden).toBe(false);
    expect(screen.getByText('Diese Notiz liegt im Papierkorb.')).toBeTruthy();
    expect(editor().isEditable).toBe(false);

    // Restored, it leaves the trash view's pane.
    notes.set('a', makeNote('a'));
    act(() => bumpVersion());
    await settle();
    await settle();
    expect(content().hidden).toBe(true);
    expect(screen.getByText('Wähle eine Notiz im Papierkorb.')).toBeTruthy();

    act(() => useAppStore.getState().setView({ kind: 'all' }));
    await settle();
    expect(content().hidden).toBe(false);
    expect(content().dataset.noteId).toBe('a');
    expect(editor().isEditable).toBe(true);
  });
});

describe('clicks on links in the text', () => {
  const LINKS =
    '<p><a href="https://example.org">web</a> <a href="note:b">zu b</a> <a href="att:f1" data-attachment-id="f1" data-type="attachment">📎 f.pdf</a> <a href="mailto:a@b.de">post</a></p>';

  const click = (name: string, init: MouseEventInit = {}) => {
    const link = Array.from(document.querySelectorAll('.ProseMirror a')).find((a) => a.textContent === name)!;
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    act(() => {
      link.dispatchEvent(event);
    });
    return event;
  };

  it('opens web links only with Ctrl, attachments with the system and note links in the pane', async () => {
    notes.set('a', makeNote('a', { content: LINKS }));
    attachments = [makeAttachment('f1', 'f.pdf', 'application/pdf')];
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    expect(click('web').defaultPrevented).toBe(true);
    expect(opened).toEqual([]);
    click('web', { ctrlKey: true });
    click('post', { metaKey: true });
    click('📎 f.pdf');
    await settle();
    expect(useDialogStore.getState().request).toBeNull();
    expect(opened).toEqual([
      ['external', 'https://example.org'],
      ['external', 'mailto:a@b.de'],
      ['attachment', 'f1'],
    ]);
    click('zu b');
    await settle();
    await settle();
    expect(useAppStore.getState().selectedId).toBe('b');
    expect(text()).toBe('b text');
  });

  // Answers the open question of the page and returns its text.
  const answer = async (yes: boolean) => {
    const request = useDialogStore.getState().request;
    if (request?.type !== 'confirm') return null;
    act(() => request.settle(yes));
    await settle();
    return `${request.title} ${request.message} [${request.options.ok}]`;
  };

  it('a link to elsewhere that names an attachment is a link to elsewhere', async () => {
    notes.set('a', makeNote('a', {
      content: '<p><a href="https://example.org/r.pdf" data-attachment-id="f9">rechnung</a> <a href="att:f1" data-attachment-id="f9">andere</a></p>',
    })); // prettier-ignore
    attachments = [makeAttachment('f9', 'Rechnung.pdf.desktop', 'application/x-desktop')];
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    expect(click('rechnung').defaultPrevented).toBe(true);
    click('andere');
    click('andere', { ctrlKey: true });
    await settle();
    expect(useDialogStore.getState().request).toBeNull();
    expect(opened).toEqual([]);
    click('rechnung', { ctrlKey: true });
    await settle();
    expect(opened).toEqual([['external', 'https://example.org/r.pdf']]);
  });

  it('asks before opening a file that can run a program, or one the note does not list', async () => {
    notes.set('a', makeNote('a', {
      content: '<p><a href="att:f9" data-attachment-id="f9">📎 r</a> <a href="att:zz" data-attachment-id="zz">📎 fremd</a></p>',
    })); // prettier-ignore
    attachments = [makeAttachment('f9', 'Rechnung.pdf.desktop', 'application/pdf')];
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    click('📎 r');
    await settle();
    expect(await answer(false)).toBe('Anhang öffnen? „Rechnung.pdf.desktop“ kann ein Programm ausführen. Trotzdem öffnen? [Öffnen]');
    expect(opened).toEqual([]);
    click('📎 r');
    await settle();
    await answer(true);
    expect(opened).toEqual([['attachment', 'f9']]);
    click('📎 fremd');
    await settle();
    expect(await answer(true)).toBe('Anhang öffnen? Dieser Anhang kann ein Programm ausführen. Trotzdem öffnen? [Öffnen]');
    expect(opened).toEqual([['attachment', 'f9'], ['attachment', 'zz']]);
  });

  it('the list of attachments asks before a file that can run and opens others at once', async () => {
    attachments = [makeAttachment('s1', 'start.SH', 'text/plain'), makeAttachment('t1', 'liesmich.txt', 'text/plain')];
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    fireEvent.click(screen.getByRole('button', { name: 'start.SH' }));
    await settle();
    expect(await answer(false)).toBe('Anhang öffnen? „start.SH“ kann ein Programm ausführen. Trotzdem öffnen? [Öffnen]');
    fireEvent.click(screen.getByRole('button', { name: 'liesmich.txt' }));
    await settle();
    expect(useDialogStore.getState().request).toBeNull();
    expect(opened).toEqual([['attachment', 't1']]);
  });

  it('follows note links in a note in the trash too', async () => {
    notes.set('a', makeNote('a', { content: LINKS, trashedAt: NOW }));
    render(<EditorPane lib={EMPTY_LIBRARY} />);
    await open('a');
    click('zu b');
    await settle();
    await settle();
    expect(useAppStore.getState().selectedId).toBe('b');
  });
});

describe('openLinkedNote', () => {
  it('reports a note that is gone and opens others, in the trash view when trashed', async () => {
    notes.set('t', makeNote('t', { trashedAt: NOW }));
    await openLinkedNote('missing');
    expect(useToastStore.getState().toasts.map((t) => [t.text, t.kind])).toEqual([[LINKED_NOTE_GONE, 'error']]);
    expect(useAppStore.getState().selectedId).toBeNull();
    await openLinkedNote('b');
    expect(useAppStore.getState().selectedId).toBe('b');
    expect(useAppStore.getState().view).toEqual({ kind: 'all' });
    await openLinkedNote('t');
    expect(useAppStore.getState().selectedId).toBe('t');
    expect(useAppStore.getState().view).toEqual({ kind: 'trash' });
  });

  it('a linked note in the trash keeps the place of the opened note', async () => {
    notes.set('t', makeNote('t', { trashedAt: NOW }));
    useAppStore.setState({ selectedId: 'b', mobileEditor: true });
    await openLinkedNote('t');
    expect(useAppStore.getState()).toMatchObject({ view: { kind: 'trash' }, selectedId: 't', mobileEditor: true });
  });
});
