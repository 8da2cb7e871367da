// The editor pane against a fake adapter whose answers the tests hold back,
// reorder or fail: saves around note switches, notes gone elsewhere, tag
// changes in quick succession, the way from the title into the text, and
// the header and action-menu flows.
import type { Editor } from '@tiptap/core';
import { GapCursor } from '@tiptap/pm/gapcursor';
import { NodeSelection } from '@tiptap/pm/state';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import { SaveConflict, type Note, type Tag } from '../api/types';
import { useDialogStore } from '../frame/dialogs';
import { closeMenu, useMenuStore } from '../frame/menu';
import { useToastStore } from '../frame/toasts';
import { EMPTY_LIBRARY, type Library } from '../state/hooks';
import { bumpVersion, initialState, useAppStore } from '../state/store';
import { deferred, fakeApi, fakeNote, SIGNED_OUT, type Deferred } from '../testing/fakeApi';
import { EditorPane } from './EditorPane';
import { GONE_NOTE_TEXT, noteSaver } from './pending';
import { saveCopy, UNSENT_PREFIX, UnsentCopies } from './unsent';

const NOW = new Date(2026, 2, 1, 12, 0).getTime();

// A note as the pane's tests use it: titled by its id, with one line of text.
const makeNote = (id: string, fields: Partial<Note> = {}): Note =>
  fakeNote(id, { notebookId: 'nb1', title: id.toUpperCase(), content: `<p>${id} text</p>`, text: `${id} text`, createdAt: NOW, updatedAt: NOW, ...fields }); // prettier-ignore

const tag = (id: string, name = id): Tag => ({ id, name, parentId: null, createdAt: 0, updatedAt: 0, deleted: false });

const LIB: Library = {
  ...EMPTY_LIBRARY,
  notebooks: [
    { id: 'nb1', name: 'Eins', stackId: null, isDefault: true, spaceId: null, createdAt: 0, updatedAt: 0, deleted: false },
    { id: 'nb2', name: 'Zwei', stackId: null, isDefault: false, spaceId: null, createdAt: 0, updatedAt: 0, deleted: false },
  ],
  tags: [tag('t1', 'Eins'), tag('t2', 'Zwei'), tag('t3', 'Drei')],
  loaded: true,
};

type Gate = Deferred<void>;
// Every gate is opened after each test, so a failed test leaves no save hanging.
const gates: Gate[] = [];
function gate(): Gate {
  const g = deferred();
  gates.push(g);
  return g;
}

// How the program handles the next update_note: `late` holds the work and
// the answer back (applied when the gate opens); `answerLate` applies at
// once and holds only the answer; `fail` answers with that error.
interface SaveStep {
  late?: Gate;
  answerLate?: Gate;
  fail?: string;
}

let notes: Map<string, Note>;
let log: string[];
let saveSteps: SaveStep[];
// Reads the note when asked and holds the answer until the gate opens.
let lateGet: Map<string, Gate>;
let slowTagAnswers: Gate | null;
let exportAnswer: number | null;
// Whether a save with a base for a note that is gone keeps its text as a new note.
let keepsGone: boolean;
// Whether that note is the copy a sync round made, which the round names.
let goneCopyByRound: boolean;

const arg = (a: unknown) => (typeof a === 'string' ? a : JSON.stringify(a));

function paneApi() {
  const stored = (id: string) => {
    const n = notes.get(id);
    if (!n) throw 'Nicht gefunden: ' + id;
    return n;
  };
  const write = (id: string, patch: Partial<Note>) => {
    const n = { ...stored(id), ...patch, updatedAt: Date.now() };
    notes.set(id, n);
    return { ...n };
  };
  return fakeApi({
    getNote: async (id) => {
      log.push('getNote ' + id);
      const n = notes.get(id);
      const copy = n ? { ...n } : null;
      const held = lateGet.get(id);
      if (held) {
        lateGet.delete(id);
        await held.promise;
      }
      return copy;
    },
    updateNote: async (id, patch, base) => {
      log.push(`updateNote ${id} ${arg(patch)}`);
      const step = saveSteps.shift() ?? {};
      if (step.late) await step.late.promise;
      if (step.fail) throw step.fail;
      if (!notes.has(id) && base && keepsGone) {
        const made = makeNote('kopie', { title: 'KOPIE', content: patch.content ?? '' });
        notes.set(made.id, made);
        const copy = { id: made.id, title: made.title, noteTitle: 'WEG' };
        throw new SaveConflict([goneCopyByRound ? { ...copy, byRound: true } : copy]);
      }
      const answer = write(id, patch as Partial<Note>);
      if (step.answerLate) await step.answerLate.promise;
      return answer;
    },
    addTagToNote: async (id, name) => {
      log.push(`addTagToNote ${id} ${name}`);
      const tagId = 'tag-' + name;
      const n = stored(id);
      const answer = n.tagIds.includes(tagId) ? { ...n } : write(id, { tagIds: [...n.tagIds, tagId] });
      if (slowTagAnswers) await slowTagAnswers.promise;
      return answer;
    },
    createNote: async (n) => {
      log.push(`createNote ${arg(n)}`);
      const made = makeNote('neu', { title: n.title, content: n.content });
      notes.set(made.id, made);
      return { ...made };
    },
    duplicateNote: async (id) => {
      log.push('duplicateNote ' + id);
      const copy = { ...stored(id), id: id + '-kopie', title: stored(id).title + ' (Kopie)' };
      notes.set(copy.id, copy);
      return { ...copy };
    },
    trashNote: async (id) => {
      log.push('trashNote ' + id);
      // The trash takes the pin, as the store does.
      write(id, { trashedAt: NOW, pinned: false });
    },
    restoreNote: async (id) => {
      log.push('restoreNote ' + id);
      write(id, { trashedAt: null });
    },
    deleteNoteForever: async (id) => {
      log.push('deleteNoteForever ' + id);
      notes.delete(id);
    },
    createTemplate: async (name, content) => {
      log.push(`createTemplate ${name} ${content}`);
    },
    exportInteractive: async (ids, format) => {
      log.push(`exportInteractive ${arg(ids)} ${format}`);
      return exportAnswer;
    },
    accountStatus: async () => SIGNED_OUT,
  });
}

// jsdom measures no text; the editor scrolls its cursor into view.
const noRect = { left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => noRect;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  useAppStore.setState({ ...initialState(), view: { kind: 'all' }, selectedId: null });
  useToastStore.setState({ toasts: [] });
  useDialogStore.setState({ request: null });
  closeMenu();
  notes = new Map(['a', 'b'].map((id) => [id, makeNote(id)]));
  log = [];
  saveSteps = [];
  lateGet = new Map();
  slowTagAnswers = null;
  exportAnswer = 1;
  keepsGone = true;
  goneCopyByRound = false;
  localStorage.clear();
  setApiForTests(paneApi());
});
afterEach(async () => {
  for (const g of gates.splice(0)) g.resolve();
  await act(async () => {
    await noteSaver.flush();
  });
  // Nothing a failed test left waiting reaches the next one.
  for (const id of ['a', 'b', 'm', 'weg', 'kopie']) noteSaver.discard(id);
  cleanup();
  vi.useRealTimers();
  setApiForTests(null);
});

const settle = async () => {
  for (let i = 0; i < 4; i++) await act(async () => vi.advanceTimersByTimeAsync(0));
};
const wait = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));

function editor(): Editor {
  return (document.querySelector('.ProseMirror') as unknown as { editor: Editor }).editor;
}
const text = () => editor().getText();
const titleField = () => document.getElementById('note-title') as HTMLInputElement;
const shownId = () => document.querySelector('.editor-content')?.getAttribute('data-note-id');
const toasts = () => useToastStore.getState().toasts.map((t) => t.text);
const saves = () => log.filter((l) => l.startsWith('updateNote'));

async function open(id: string | null) {
  act(() => useAppStore.getState().select(id));
  await settle();
}

function typeAtEnd(s: string) {
  act(() => {
    const e = editor();
    e.chain().setTextSelection(e.state.doc.content.size - 1).insertContent(s).run();
  });
}

function show(lib: Library = EMPTY_LIBRARY) {
  return render(<EditorPane lib={lib} />);
}

describe('a note is never loaded over a save of it', () => {
  // The save of "x" is under way while the user goes to b and comes back.
  const cases: { name: string; step: () => SaveStep & { read?: Gate }; release: (s: SaveStep & { read?: Gate }) => Promise<void> }[] = [
    {
      name: 'a slow save',
      step: () => ({ late: gate() }),
      release: async (s) => {
        s.late!.resolve();
        await settle();
      },
    },
    {
      name: 'a save answered after the reading of the note',
      // The program reads before it writes and the read is answered first.
      step: () => {
        const read = gate();
        lateGet.set('a', read);
        return { late: gate(), read };
      },
      release: async (s) => {
        s.late!.resolve();
        await settle();
        s.read!.resolve();
        await settle();
      },
    },
  ];

  it.each(cases)('$name: the editor shows the saved text and the next key keeps it', async ({ step, release }) => {
    show();
    await open('a');
    typeAtEnd('x');
    const s = step();
    saveSteps.push(s);
    await open('b');
    expect(shownId()).toBe('b');
    await open('a');
    // Whatever the editor shows now, b's text was never replaced by a's save.
    expect(text()).not.toBe('a text');
    await release(s);
    expect(shownId()).toBe('a');
    expect(text()).toBe('a textx');
    typeAtEnd('y');
    await wait(600);
    expect(notes.get('a')!.content).toBe('<p>a textxy</p>');
    expect(notes.get('b')!.content).toBe('<p>b text</p>');
  });

  it('shows and keeps the text of a failed save when the note is opened again', async () => {
    show();
    await open('a');
    typeAtEnd('x');
    act(() => {
      fireEvent.change(titleField(), { target: { value: 'A neu' } });
    });
    saveSteps.push({ fail: 'Datenbankfehler: voll' }, { fail: 'Datenbankfehler: voll' });
    await open('b');
    expect(toasts()).toEqual(['Datenbankfehler: voll']);
    // Going back sends the change again; it fails again and stays waiting.
    await open('a');
    expect(toasts()).toEqual(['Datenbankfehler: voll', 'Datenbankfehler: voll']);
    expect(shownId()).toBe('a');
    expect(text()).toBe('a textx');
    expect(titleField().value).toBe('A neu');
    typeAtEnd('y');
    await wait(600);
    expect(notes.get('a')).toMatchObject({ title: 'A neu', content: '<p>a textxy</p>' });
  });

  it('keeps the state of the open note when an answer for another note arrives', async () => {
    show();
    await open('a');
    typeAtEnd('x');
    const s: SaveStep = { answerLate: gate() };
    saveSteps.push(s);
    await open('b');
    expect(shownId()).toBe('b');
    s.answerLate!.resolve();
    await settle();
    expect(shownId()).toBe('b');
    expect(text()).toBe('b text');
    expect(titleField().value).toBe('B');
    expect(screen.getByText('Erstellt', { exact: false })).toBeTruthy();
    typeAtEnd('!');
    await wait(600);
    expect(notes.get('b')!.content).toBe('<p>b text!</p>');
    expect(notes.get('a')!.content).toBe('<p>a textx</p>');
  });
});

describe('a note deleted elsewhere while its text waits', () => {
  const copiesLeft = () =>
    Object.keys(localStorage)
      .filter((k) => k.startsWith(UNSENT_PREFIX))
      .map((k) => JSON.parse(localStorage.getItem(k)!) as { noteId: string; content?: string });
  const cases = [
    { store: 'keeps it as a new note', keeps: true, pulled: false, byRound: false },
    { store: 'keeps it as a new note', keeps: true, pulled: true, byRound: false },
    { store: 'keeps it in the copy a sync round made', keeps: true, pulled: false, byRound: true },
    { store: 'keeps it in the copy a sync round made', keeps: true, pulled: true, byRound: true },
    { store: 'refuses it', keeps: false, pulled: false, byRound: false },
    { store: 'refuses it', keeps: false, pulled: true, byRound: false },
  ];
  it.each(cases)('the store $store, the deletion pulled before the save: $pulled', async ({ keeps, pulled, byRound }) => {
    keepsGone = keeps;
    goneCopyByRound = byRound;
    notes.set('weg', makeNote('weg'));
    show();
    await open('weg');
    typeAtEnd('x');
    notes.delete('weg');
    // A pull reloads the open note before the save goes out.
    if (pulled) act(() => bumpVersion());
    await wait(600);
    await settle();
    // A failed save into the gone note goes out once more: its answer may
    // have been lost after the store kept the text.
    expect(saves()).toEqual(Array(keeps ? 1 : 2).fill('updateNote weg {"content":"<p>weg textx</p>"}'));
    if (keeps) {
      // The pane goes on in the copy, with the text as typed.
      expect(useAppStore.getState().selectedId).toBe('kopie');
      expect(shownId()).toBe('kopie');
      expect(titleField().value).toBe('KOPIE');
      expect(notes.get('kopie')?.content).toBe('<p>weg textx</p>');
      // The round that made the copy names it; the save says nothing more.
      expect(toasts()).toEqual(
        byRound ? [] : ['„WEG“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „KOPIE“.'],
      );
      typeAtEnd('y');
      await wait(600);
      await settle();
      expect(saves().at(-1)).toBe('updateNote kopie {"content":"<p>weg textxy</p>"}');
      expect(notes.get('kopie')?.content).toBe('<p>weg textxy</p>');
      expect(copiesLeft()).toEqual([]);
    } else {
      // The pane lets go of the note.
      expect(useAppStore.getState().selectedId).toBeNull();
      expect(toasts()).toEqual([GONE_NOTE_TEXT]);
      // Kept on this device; the next start makes it a note.
      expect(copiesLeft()).toMatchObject([{ noteId: 'weg', content: '<p>weg textx</p>' }]);
      const next = new UnsentCopies({ storage: () => localStorage, locks: () => null, save: (c) => saveCopy(paneApi(), c), recovered: () => undefined }, 'next'); // prettier-ignore
      await act(() => next.recover());
      expect(notes.get('neu')?.content).toBe('<p>weg textx</p>');
      expect(copiesLeft()).toEqual([]);
    }
    // Other notes save as before, and nothing more is said.
    const said = toasts();
    await open('b');
    typeAtEnd('!');
    await wait(600);
    expect(notes.get('b')!.content).toBe('<p>b text!</p>');
    expect(toasts()).toEqual(said);
  });
});

describe('a note taken away while its save is under way', () => {
  it('the keys typed meanwhile and after it go into the copy the store keeps', async () => {
    notes.set('weg', makeNote('weg', { content: '<p>weg שלום سلام नमस्ते 你好</p>' }));
    show();
    await open('weg');
    typeAtEnd('x');
    const s: SaveStep = { late: gate() };
    saveSteps.push(s);
    await wait(600);
    // A pull takes the note away and reloads it while its save is held.
    notes.delete('weg');
    act(() => bumpVersion());
    await settle();
    typeAtEnd('y');
    s.late!.resolve();
    await settle();
    typeAtEnd('z');
    await wait(600);
    await settle();
    expect(shownId()).toBe('kopie');
    expect(text()).toBe('weg שלום سلام नमस्ते 你好xyz');
    expect(notes.get('kopie')?.content).toBe('<p>weg שלום سلام नमस्ते 你好xyz</p>');
    expect(saves()).toEqual([
      'updateNote weg {"content":"<p>weg שלום سلام नमस्ते 你好x</p>"}',
      'updateNote kopie {"content":"<p>weg שלום سلام नमस्ते 你好xyz</p>"}',
    ]);
  });
});

describe('the title field', () => {
  const starts = [
    { name: 'an image', html: '<img src="att:i1" data-attachment-id="i1"><p>danach</p>', tag: 'img' },
    { name: 'an audio element', html: '<audio src="att:s1" data-attachment-id="s1"></audio><p>danach</p>', tag: 'audio' },
    { name: 'a rule', html: '<hr><p>danach</p>', tag: 'hr' },
  ];
  const keys = [{ key: 'Enter' }, { key: 'ArrowDown' }];

  for (const start of starts) {
    it.each(keys)(`$key before ${start.name} puts the cursor before it, and typing keeps it`, async ({ key }) => {
      notes.set('m', makeNote('m', { content: start.html }));
      show();
      await open('m');
      const down = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
      act(() => {
        titleField().dispatchEvent(down);
      });
      expect(down.defaultPrevented).toBe(true);
      const sel = editor().state.selection;
      expect(sel).not.toBeInstanceOf(NodeSelection);
      expect(sel).toBeInstanceOf(GapCursor);
      expect(sel.from).toBe(0);
      // Moving the cursor changes nothing.
      expect(noteSaver.busy('m')).toBe(false);
      // A typed character, as the editor handles it at a place that is no text.
      act(() => {
        fireEvent.keyPress(editor().view.dom, { key: 'Z', charCode: 90 });
      });
      expect(text().startsWith('Z')).toBe(true);
      expect(document.querySelectorAll(`.ProseMirror ${start.tag}`)).toHaveLength(1);
      await wait(600);
      const content = notes.get('m')!.content!;
      expect(content.startsWith('<p>Z</p><' + start.tag)).toBe(true);
      expect(content.endsWith('<p>danach</p>')).toBe(true);
    });
  }

  it('moves the focus into the text at once, so the next key never reaches the title', async () => {
    show();
    await open('a');
    act(() => titleField().focus());
    for (const key of ['Enter', 'ArrowDown']) {
      act(() => titleField().focus());
      act(() => {
        fireEvent.keyDown(titleField(), { key });
      });
      // No frame has passed.
      expect(document.activeElement).toBe(editor().view.dom);
      expect(editor().state.selection.from).toBe(1);
    }
    // Shift+Down stays in the title.
    act(() => titleField().focus());
    act(() => {
      fireEvent.keyDown(titleField(), { key: 'ArrowDown', shiftKey: true });
    });
    expect(document.activeElement).toBe(titleField());
  });
});

describe('tag changes', () => {
  const chips = () => Array.from(document.querySelectorAll('.tag-chip')).map((c) => c.textContent);
  const input = () => screen.getByRole('textbox', { name: 'Tag hinzufügen' });

  it.each([
    { name: 'answers at once', slow: false },
    { name: 'slow answers', slow: true },
  ])('a typed tag and a removed chip both take effect ($name)', async ({ slow }) => {
    notes.set('a', makeNote('a', { tagIds: ['t1', 't2'] }));
    if (slow) slowTagAnswers = gate();
    show(LIB);
    await open('a');
    expect(chips()).toEqual(['Eins', 'Zwei']);
    act(() => {
      fireEvent.change(input(), { target: { value: 'Reise' } });
    });
    // Pressing the chip's button leaves the input first, which commits the text.
    act(() => {
      fireEvent.blur(input());
    });
    act(() => {
      fireEvent.click(screen.getByRole('button', { name: 'Tag Eins entfernen' }));
    });
    await settle();
    slowTagAnswers?.resolve();
    await settle();
    expect(notes.get('a')!.tagIds).toEqual(['t2', 'tag-Reise']);
  });

  it('two chips removed one right after the other are both removed', async () => {
    notes.set('a', makeNote('a', { tagIds: ['t1', 't2', 't3'] }));
    const first = gate();
    saveSteps.push({ answerLate: first });
    show(LIB);
    await open('a');
    act(() => {
      fireEvent.click(screen.getByRole('button', { name: 'Tag Eins entfernen' }));
    });
    act(() => {
      fireEvent.click(screen.getByRole('button', { name: 'Tag Drei entfernen' }));
    });
    await settle();
    first.resolve();
    await settle();
    expect(notes.get('a')!.tagIds).toEqual(['t2']);
  });

  it('sends the typed text before a tag is added', async () => {
    show(LIB);
    await open('a');
    typeAtEnd('!');
    act(() => {
      fireEvent.change(input(), { target: { value: 'Neu,' } });
    });
    await settle();
    expect(log.filter((l) => !l.startsWith('getNote'))).toEqual(['updateNote a {"content":"<p>a text!</p>"}', 'addTagToNote a Neu']);
  });
});

describe('header and action menu', () => {
  const SAVE = 'updateNote a {"content":"<p>a text!</p>"}';
  const button = (name: string) => screen.getByRole('button', { name });
  const commands = () => log.filter((l) => !l.startsWith('getNote'));

  function menuItem(label: string) {
    const item = useMenuStore.getState().menu?.items.find((i) => 'label' in i && i.label === label);
    if (!item || !('label' in item)) throw new Error('no menu item ' + label);
    return item;
  }
  function fromMenu(label: string) {
    return () => {
      act(() => {
        fireEvent.click(button('Weitere Aktionen'));
      });
      act(() => menuItem(label).onClick!());
    };
  }

  interface Flow {
    name: string;
    run: () => void;
    // Commands after the save of the typed text.
    then: string[];
    toast?: string;
    check?: () => void;
    before?: () => void;
  }

  const flows: Flow[] = [
    {
      name: 'notebook picker',
      run: () => fireEvent.change(screen.getByRole('combobox', { name: 'Notizbuch' }), { target: { value: 'nb2' } }),
      then: ['updateNote a {"notebookId":"nb2"}'],
      toast: 'Notiz verschoben',
    },
    { name: 'Anheften', run: () => fireEvent.click(button('Anheften')), then: ['updateNote a {"pinned":true}'], toast: 'Angeheftet' },
    {
      name: 'Lösen',
      before: () => notes.set('a', makeNote('a', { pinned: true })),
      run: () => fireEvent.click(button('Lösen')),
      then: ['updateNote a {"pinned":false}'],
      toast: 'Gelöst',
    },
    { name: 'Erinnerung', run: () => fireEvent.click(button('Erinnerung')), then: [] },
    { name: 'Teilen', run: () => fireEvent.click(button('Teilen')), then: [] },
    {
      name: 'Fokusmodus',
      run: () => fireEvent.click(button('Fokusmodus')),
      then: [],
      check: () => expect(useAppStore.getState().focusMode).toBe(true),
    },
    {
      name: 'Zurück zur Liste',
      before: () => useAppStore.setState({ mobileEditor: true }),
      run: () => fireEvent.click(button('Zurück zur Liste')),
      then: [],
      check: () => expect(useAppStore.getState().mobileEditor).toBe(false),
    },
    {
      name: 'Duplizieren',
      run: fromMenu('Duplizieren'),
      then: ['duplicateNote a'],
      toast: 'Notiz dupliziert',
      check: () => {
        expect(useAppStore.getState().selectedId).toBe('a-kopie');
        expect(notes.get('a-kopie')!.content).toBe('<p>a text!</p>');
      },
    },
    { name: 'Versionsverlauf', run: fromMenu('Versionsverlauf'), then: [] },
    {
      name: 'Als Vorlage speichern',
      run: () => {
        fromMenu('Als Vorlage speichern')();
      },
      then: ['createTemplate Meine Vorlage <p>a text!</p>'],
      toast: 'Vorlage gespeichert',
    },
    ...(['enex', 'markdown', 'html'] as const).map((format) => ({
      name: 'Exportieren als ' + { enex: 'ENEX', markdown: 'Markdown', html: 'HTML' }[format],
      run: fromMenu('Exportieren als ' + { enex: 'ENEX', markdown: 'Markdown', html: 'HTML' }[format]),
      then: [`exportInteractive ["a"] ${format}`],
      toast: 'Exportiert',
    })),
    { name: 'Drucken / als PDF', run: fromMenu('Drucken / als PDF'), then: [], check: () => expect(window.print).toHaveBeenCalledTimes(1) },
    { name: 'Notizinfo', run: fromMenu('Notizinfo'), then: [] },
    {
      name: 'In den Papierkorb',
      run: fromMenu('In den Papierkorb'),
      then: ['trashNote a'],
      toast: 'Notiz im Papierkorb',
      check: () => {
        expect(useAppStore.getState().selectedId).toBeNull();
        expect(notes.get('a')!.trashedAt).toBe(NOW);
      },
    },
  ];

  it.each(flows)('$name sends the typed text first, then acts', async (flow) => {
    flow.before?.();
    window.print = vi.fn();
    show(LIB);
    await open('a');
    typeAtEnd('!');
    const version = useAppStore.getState().version;
    flow.run();
    // Only "Als Vorlage speichern" asks; it gets a name.
    await settle();
    const prompt = useDialogStore.getState().request;
    if (prompt?.type === 'prompt') {
      expect(prompt.title).toBe('Als Vorlage speichern');
      expect(prompt.options).toEqual({ label: 'Name der Vorlage', value: 'A', ok: 'Speichern' });
      act(() => prompt.settle('Meine Vorlage'));
      await settle();
    }
    expect(commands()).toEqual([SAVE, ...flow.then]);
    expect(toasts()).toEqual(flow.toast ? [flow.toast] : []);
    if (flow.then.length > 0 && !flow.name.startsWith('Exportieren')) {
      expect(useAppStore.getState().version).toBeGreaterThan(version + 1);
    }
    flow.check?.();
  });

  it.each([false, true])('trashing from the menu can be undone, the pin kept (pinned: %s)', async (pinned) => {
    notes.set('a', makeNote('a', { pinned }));
    show(LIB);
    await open('a');
    fromMenu('In den Papierkorb')();
    await settle();
    expect(notes.get('a')!.trashedAt).toBe(NOW);
    const toast = useToastStore.getState().toasts.at(-1)!;
    expect([toast.text, toast.action?.label]).toEqual(['Notiz im Papierkorb', 'Rückgängig']);
    log.length = 0;
    act(() => toast.action!.run());
    await settle();
    expect(commands()).toEqual(pinned ? ['restoreNote a', 'updateNote a {"pinned":true}'] : ['restoreNote a']);
    expect(notes.get('a')).toMatchObject({ trashedAt: null, pinned });
  });

  it('a cancelled export shows nothing', async () => {
    exportAnswer = null;
    show(LIB);
    await open('a');
    typeAtEnd('!');
    fromMenu('Exportieren als HTML')();
    await settle();
    expect(commands()).toEqual([SAVE, 'exportInteractive ["a"] html']);
    expect(toasts()).toEqual([]);
  });

  it('the trash banner restores after the pending change, and deleting for good drops it', async () => {
    show(LIB);
    await open('a');
    typeAtEnd('!');
    notes.set('a', { ...notes.get('a')!, trashedAt: NOW });
    act(() => bumpVersion());
    await settle();
    expect(screen.getByText('Diese Notiz liegt im Papierkorb.')).toBeTruthy();
    fireEvent.click(button('Wiederherstellen'));
    await settle();
    expect(commands()).toEqual([SAVE, 'restoreNote a']);
    expect(toasts()).toEqual(['Wiederhergestellt']);

    typeAtEnd('?');
    notes.set('a', { ...notes.get('a')!, trashedAt: NOW });
    act(() => bumpVersion());
    await settle();
    fireEvent.click(button('Endgültig löschen'));
    await settle();
    act(() => {
      const request = useDialogStore.getState().request;
      if (request?.type === 'confirm') request.settle(true);
    });
    await wait(1000);
    expect(commands()).toEqual([SAVE, 'restoreNote a', 'deleteNoteForever a']);
    expect(useAppStore.getState().selectedId).toBeNull();
    expect(toasts()).toEqual(['Wiederhergestellt']);
  });
});

describe('a pull changing the open note', () => {
  // The page shows a key that the editor has not read yet: the editor set
  // the change aside while it redrew, to read it a moment later.
  function keyNotReadYet(key: string) {
    act(() => {
      const shown = document.querySelector('.ProseMirror p')!.firstChild as Text;
      shown.appendData(key);
      const observer = (editor().view as unknown as { domObserver: { stop(): void; start(): void } }).domObserver;
      observer.stop();
      observer.start();
    });
  }

  it('keeps a key the editor shows but has not read yet, and saves it', async () => {
    show();
    await open('a');
    keyNotReadYet('r');
    notes.set('a', makeNote('a', { content: '<p>von dort שלום سلام नमस्ते 你好</p>', text: 'von dort', updatedAt: NOW + 1 }));
    act(() => bumpVersion());
    await settle();
    expect(text()).toBe('a textr');
    await wait(600);
    expect(saves()).toEqual(['updateNote a {"content":"<p>a textr</p>"}']);
  });
});
