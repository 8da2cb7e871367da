import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import type { Notebook, NoteQuery, Stack, Tag } from '../api/types';
import { DialogLayer, useDialogStore } from '../frame/dialogs';
import { closeMenu, useMenuStore, type MenuItem } from '../frame/menu';
import { useToastStore } from '../frame/toasts';
import { EMPTY_LIBRARY, type Library } from '../state/hooks';
import { initialState, useAppStore } from '../state/store';
import { fakeApi, fakeNotebook, fakeStack, fakeSummary, fakeTag } from '../testing/fakeApi';
import { flush } from '../testing/flush';
import { noteSaver } from '../editor/pending';
import { NOTES_MIME } from './dnd';
import { sameView } from './nav';
import { Sidebar, type SidebarProps } from './Sidebar';

const stack = (id: string, name: string): Stack => ({ id, name, createdAt: 0, updatedAt: 0, deleted: false });
const notebook = (id: string, name: string, extra: Partial<Notebook> = {}): Notebook => ({
  id, name, stackId: null, isDefault: false, spaceId: null, createdAt: 0, updatedAt: 0, deleted: false, ...extra,
});
const tag = (id: string, parentId: string | null = null): Tag => ({
  id, name: id, parentId, createdAt: 0, updatedAt: 0, deleted: false,
});

function library(extra: Partial<Library> = {}): Library {
  return {
    ...EMPTY_LIBRARY,
    stacks: [stack('s1', 'Arbeit'), stack('s2', 'Privat')],
    notebooks: [
      notebook('nb1', 'Kunden', { stackId: 's1' }),
      notebook('nb2', 'Intern', { stackId: 's1' }),
      notebook('nb3', 'Eingang', { isDefault: true }),
      notebook('nb4', 'Verwaist', { stackId: 'gelöscht' }),
      notebook('nb5', 'Team-Buch', { spaceId: 'sp1' }),
    ],
    tags: [tag('arbeit'), tag('kunde', 'arbeit'), tag('lose', 'weg')],
    counts: {
      all: 12, trash: 2, reminders: 0, pinned: 3, shared: 0,
      perNotebook: { nb1: 4, nb2: 1, nb3: 7 },
      perTag: { arbeit: 2, kunde: 5 },
    },
    loaded: true,
    ...extra,
  };
}

let calls: string[];
let listed: NoteQuery[];
let total: number;

function sidebarApi() {
  return fakeApi(
    {
      clipUrl: vi.fn(),
      listNotes: async (q) => {
        listed.push(q);
        return Array.from({ length: Math.min(total, q.limit ?? 5000) }, (_, i) => fakeSummary('n' + i));
      },
      exportInteractive: async () => 3,
      createNotebook: async (name) => fakeNotebook('nbNew', { name }),
      createStack: async (name) => fakeStack('sNew', { name }),
      createTag: async (name) => fakeTag('tNew', { name }),
    },
    {
      into: calls,
      commands: [
        'exportInteractive', 'updateNote', 'addTagToNote', 'trashNote', 'createNotebook', 'createStack',
        'moveNotebookToStack', 'createTag', 'setTagParent', 'deleteNotebook', 'deleteSavedSearch', 'syncNow',
      ],
    },
  ); // prettier-ignore
}

function show(lib: Library = library(), extra: Partial<SidebarProps> = {}) {
  const props: SidebarProps = {
    lib,
    onNewNote: vi.fn(),
    onOpenSettings: vi.fn(),
    onClip: vi.fn(),
    onImport: vi.fn(),
    onSync: vi.fn(),
    ...extra,
  };
  render(
    <>
      <Sidebar {...props} />
      <DialogLayer />
    </>,
  );
  return props;
}

const entry = (label: string) =>
  Array.from(document.querySelectorAll<HTMLElement>('.nav-item')).find(
    (e) => e.querySelector('.nav-label')!.textContent === label,
  )!;
const countOf = (label: string) => entry(label).querySelector('.nav-count')?.textContent ?? null;
const labels = () => Array.from(document.querySelectorAll('.nav-item .nav-label')).map((e) => e.textContent);
const menuLabels = () => (useMenuStore.getState().menu?.items ?? []).map((i) => ('label' in i ? i.label : '—'));
function menuItem(label: string): Extract<MenuItem, { label: string }> {
  const item = useMenuStore.getState().menu?.items.find((i) => 'label' in i && i.label === label);
  if (!item || !('label' in item)) throw new Error('no menu item ' + label);
  return item;
}
const toasts = () => useToastStore.getState().toasts.map((t) => t.text);

function drop(el: HTMLElement, payload: string | null) {
  const data: Record<string, string> = payload === null ? {} : { [NOTES_MIME]: payload };
  const dataTransfer = { types: Object.keys(data), getData: (t: string) => data[t] ?? '', dropEffect: 'none' };
  fireEvent.dragOver(el, { dataTransfer });
  const over = el.classList.contains('drop-over');
  fireEvent.drop(el, { dataTransfer });
  return over;
}

beforeEach(() => {
  localStorage.clear();
  useAppStore.setState({ ...initialState(), view: { kind: 'all' } });
  useToastStore.setState({ toasts: [] });
  useDialogStore.setState({ request: null });
  closeMenu();
  calls = [];
  listed = [];
  total = 3;
  setApiForTests(sidebarApi());
});
afterEach(() => {
  noteSaver.discard('n0');
  cleanup();
  setApiForTests(null);
});

describe('entries', () => {
  it('lists the fixed views, stacks with their notebooks, loose notebooks, tags and the trash', () => {
    show();
    expect(labels()).toEqual([
      'Startseite', 'Alle Notizen', 'Aufgaben', 'Angeheftet', 'Erinnerungen', 'Geteilt', 'Vorlagen',
      'Arbeit', 'Kunden', 'Intern', 'Privat', 'Eingang', 'Verwaist', 'Team-Buch',
      'arbeit', 'kunde', 'lose',
      'Papierkorb',
    ]);
    expect(entry('Kunden').style.paddingLeft).toBe('28px');
    expect(entry('Eingang').style.paddingLeft).toBe('12px');
    expect(entry('kunde').style.paddingLeft).toBe('28px');
  });

  it('shows counts other than 0 and sums a stack over its notebooks', () => {
    show();
    expect(countOf('Alle Notizen')).toBe('12');
    expect(countOf('Erinnerungen')).toBeNull();
    expect(countOf('Arbeit')).toBe('5');
    expect(countOf('Privat')).toBeNull();
    expect(countOf('Startseite')).toBeNull();
    expect(countOf('kunde')).toBe('5');
    expect(countOf('Papierkorb')).toBe('2');
  });

  it('marks the current view and switches views', () => {
    show();
    expect(entry('Alle Notizen').className).toBe('nav-item active');
    fireEvent.click(entry('Kunden'));
    expect(useAppStore.getState().view).toEqual({ kind: 'notebook', id: 'nb1' });
    expect(entry('Kunden').className).toBe('nav-item active');
  });

  it('leaves notebooks of known spaces out of the notebooks section', () => {
    const sectionLabels = (title: string) => {
      const head = Array.from(document.querySelectorAll('.nav-section')).find(
        (sec) => sec.querySelector('.nav-section-toggle')?.textContent === title.toUpperCase(),
      )!;
      return Array.from(head.querySelectorAll('.nav-item .nav-label')).map((e) => e.textContent);
    };
    show();
    expect(sectionLabels('Notizbücher')).toContain('Team-Buch');
    cleanup();
    useAppStore.setState({ spaces: [{ id: 'sp1', name: 'Team', role: 'owner', members: [] }] });
    show();
    expect(sectionLabels('Notizbücher')).not.toContain('Team-Buch');
    expect(sectionLabels('Notizbücher')).toContain('Eingang');
    expect(sectionLabels('Spaces')).toEqual(['Team', 'Team-Buch']);
  });

  it('shows "Noch keine Tags" and no saved searches section when there are none', () => {
    show(library({ tags: [] }));
    expect(screen.getByText('Noch keine Tags')).toBeTruthy();
    expect(screen.queryByText('GESPEICHERTE SUCHEN')).toBeNull();
  });

  it('lists saved searches and deletes one at once', async () => {
    show(library({ savedSearches: [{ id: 'ss1', name: 'Offen', query: 'todo:false', createdAt: 0, updatedAt: 0, deleted: false }] }));
    fireEvent.click(entry('Offen'));
    expect(useAppStore.getState().view).toEqual({ kind: 'saved', id: 'ss1', query: 'todo:false' });
    fireEvent.contextMenu(entry('Offen'));
    expect(menuLabels()).toEqual(['Löschen']);
    menuItem('Löschen').onClick!();
    await flush();
    expect(calls).toEqual(['deleteSavedSearch ss1']);
    expect(toasts()).toEqual([]);
  });
});

describe('sections', () => {
  it('are open unless closed, and stay closed after a restart', () => {
    show();
    const toggle = screen.getByText('TAGS').closest('button')!;
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(toggle);
    expect(localStorage.getItem('tarvellon.section.Tags')).toBe('0');
    expect(labels()).not.toContain('kunde');
    cleanup();
    show();
    expect(screen.getByText('TAGS').closest('button')!.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(screen.getByText('TAGS'));
    expect(localStorage.getItem('tarvellon.section.Tags')).toBe('1');
    expect(labels()).toContain('kunde');
  });

  it('treats any stored value but "0" as open', () => {
    localStorage.setItem('tarvellon.section.Notizbücher', 'x');
    show();
    expect(labels()).toContain('Kunden');
  });
});

describe('drops of notes', () => {
  it('moves notes to a notebook, one call per note', async () => {
    show();
    expect(drop(entry('Eingang'), '["a","b","c"]')).toBe(true);
    await flush();
    expect(calls).toEqual([
      'updateNote a {"notebookId":"nb3"}',
      'updateNote b {"notebookId":"nb3"}',
      'updateNote c {"notebookId":"nb3"}',
    ]);
    expect(toasts()).toEqual(['3 Notizen verschoben']);
    expect(entry('Eingang').classList.contains('drop-over')).toBe(false);
  });

  it('tags notes and trashes notes', async () => {
    show();
    drop(entry('kunde'), '["a"]');
    await flush();
    drop(entry('Papierkorb'), '["b"]');
    await flush();
    expect(calls).toEqual(['addTagToNote a kunde', 'trashNote b']);
    expect(toasts()).toEqual(['Tag „kunde“ hinzugefügt', 'In den Papierkorb verschoben']);
  });

  it('ignores malformed and empty payloads and other drags', async () => {
    show();
    drop(entry('Eingang'), 'kein JSON');
    drop(entry('Eingang'), '{"a":1}');
    drop(entry('Eingang'), '[]');
    expect(drop(entry('Eingang'), null)).toBe(false);
    await flush();
    expect(calls).toEqual([]);
    expect(toasts()).toEqual([]);
  });

  it('offers no drop on fixed views, stacks and detached tags', async () => {
    show();
    expect(drop(entry('Alle Notizen'), '["a"]')).toBe(false);
    expect(drop(entry('Arbeit'), '["a"]')).toBe(false);
    expect(drop(entry('lose'), '["a"]')).toBe(false);
    await flush();
    expect(calls).toEqual([]);
  });
});

describe('menus', () => {
  it('ticks the default notebook and offers no stack entries for notebooks of spaces', () => {
    show();
    fireEvent.contextMenu(entry('Eingang'));
    const items = useMenuStore.getState().menu!.items as Extract<MenuItem, { label: string }>[];
    expect(items.find((i) => i.label === 'Als Standard festlegen')!.checked).toBe(true);
    expect(menuLabels()).toEqual([
      'Neue Notiz hier', 'Umbenennen', 'Als Standard festlegen', '—',
      'Neuer Stapel mit diesem Notizbuch', 'In Stapel „Arbeit“', 'In Stapel „Privat“', '—',
      'Alle Notizen exportieren (ENEX)', '—', 'Löschen',
    ]);
    fireEvent.contextMenu(entry('Kunden'));
    expect(menuLabels()).toContain('Aus Stapel entfernen');
    expect(menuLabels()).not.toContain('In Stapel „Arbeit“');
    fireEvent.contextMenu(entry('Verwaist'));
    expect(menuLabels()).toContain('Aus Stapel entfernen');
    // Logged out, a notebook of a space is listed here, without stack entries.
    fireEvent.contextMenu(entry('Team-Buch'));
    expect(menuLabels().some((l) => l.includes('Stapel'))).toBe(false);
  });

  it('"Neue Notiz hier" makes the note in this notebook', () => {
    const props = show();
    fireEvent.contextMenu(entry('Intern'));
    menuItem('Neue Notiz hier').onClick!();
    expect(useAppStore.getState().view).toEqual({ kind: 'notebook', id: 'nb2' });
    expect(props.onNewNote).toHaveBeenCalledWith();
  });

  it('exports every note of a notebook, beyond the first 5000', async () => {
    total = 6200;
    show(library({ counts: { ...library().counts, perNotebook: { nb1: 6200 } } }));
    fireEvent.contextMenu(entry('Kunden'));
    menuItem('Alle Notizen exportieren (ENEX)').onClick!();
    await flush();
    expect(listed).toEqual([{ notebookId: 'nb1', limit: 6201 }]);
    expect(calls).toHaveLength(1);
    expect(JSON.parse(calls[0].split(' ')[1])).toHaveLength(6200);
    expect(toasts()).toEqual(['3 Notizen exportiert']);
  });

  it('sends the text just typed in the editor before exporting a notebook', async () => {
    total = 1;
    show(library({ counts: { ...library().counts, perNotebook: { nb1: 1 } } }));
    noteSaver.change('n0', 'content', '<p>eben getippt</p>');
    fireEvent.contextMenu(entry('Kunden'));
    menuItem('Alle Notizen exportieren (ENEX)').onClick!();
    await flush();
    expect(calls).toEqual(['updateNote n0 {"content":"<p>eben getippt</p>"}', 'exportInteractive ["n0"] enex']);
  });

  it('asks again with a larger limit when the count was behind', async () => {
    total = 10;
    show(library({ counts: { ...library().counts, perNotebook: { nb1: 4 } } }));
    fireEvent.contextMenu(entry('Kunden'));
    menuItem('Alle Notizen exportieren (ENEX)').onClick!();
    await flush();
    expect(listed.map((q) => q.limit)).toEqual([5, 10, 20]);
    expect(JSON.parse(calls[0].split(' ')[1])).toHaveLength(10);
  });

  it('deletes a notebook after the confirmation and switches to all notes', async () => {
    useAppStore.setState({ view: { kind: 'notebook', id: 'nb1' } });
    show();
    fireEvent.contextMenu(entry('Kunden'));
    menuItem('Löschen').onClick!();
    await flush();
    expect(useDialogStore.getState().request).toMatchObject({
      title: 'Notizbuch löschen?',
      message: '„Kunden“ wird gelöscht. Die 4 Notizen darin landen im Papierkorb.',
    });
    fireEvent.click(screen.getByRole('dialog').querySelector('.btn-danger')!);
    await flush();
    expect(calls).toEqual(['deleteNotebook nb1']);
    expect(useAppStore.getState().view).toEqual({ kind: 'all' });
    expect(toasts()).toEqual(['Notizbuch gelöscht']);
  });

  it('lists at most 12 tags to move under, never the tag itself or its parent', () => {
    const tags = [tag('p'), tag('c', 'p'), ...Array.from({ length: 20 }, (_, i) => tag('t' + String(i).padStart(2, '0')))];
    show(library({ tags }));
    fireEvent.contextMenu(entry('c'));
    const moves = menuLabels().filter((l) => l.startsWith('Verschieben unter'));
    expect(moves).toHaveLength(12);
    expect(moves[0]).toBe('Verschieben unter „t00“');
    expect(menuLabels()).toContain('Auf oberste Ebene');
    fireEvent.contextMenu(entry('p'));
    expect(menuLabels()).not.toContain('Auf oberste Ebene');
    expect(menuLabels()).toContain('Verschieben unter „c“');
  });

  it('makes a sub-tag and puts it below the tag', async () => {
    show();
    fireEvent.contextMenu(entry('arbeit'));
    menuItem('Unter-Tag anlegen').onClick!();
    await flush();
    expect(useDialogStore.getState().request).toMatchObject({ title: 'Neuer Unter-Tag', options: { label: 'unter „arbeit“' } });
    fireEvent.change(screen.getByRole('textbox', { name: 'unter „arbeit“' }), { target: { value: ' Projekt ' } });
    fireEvent.click(screen.getByText('Anlegen'));
    await flush();
    expect(calls).toEqual(['createTag  Projekt ', 'setTagParent tNew arbeit']);
  });

  it('makes a stack for a notebook', async () => {
    show();
    fireEvent.contextMenu(entry('Eingang'));
    menuItem('Neuer Stapel mit diesem Notizbuch').onClick!();
    await flush();
    fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: 'Neu' } });
    fireEvent.click(screen.getByText('Anlegen'));
    await flush();
    expect(calls).toEqual(['createStack Neu', 'moveNotebookToStack nb3 sNew']);
  });

  it('makes a notebook from the section and opens it', async () => {
    show();
    fireEvent.click(screen.getByLabelText('Notizbuch anlegen'));
    await flush();
    expect(useDialogStore.getState().request).toMatchObject({
      title: 'Neues Notizbuch',
      options: { label: 'Name', placeholder: 'z. B. Projekte', ok: 'Anlegen' },
    });
    fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: 'Reisen' } });
    fireEvent.click(screen.getByText('Anlegen'));
    await flush();
    expect(calls).toEqual(['createNotebook Reisen null null']);
    expect(useAppStore.getState().view).toEqual({ kind: 'notebook', id: 'nbNew' });
  });

  it('offers templates, clipping and import under the new-note chevron', () => {
    const props = show(library({
      templates: [{ id: 'tp1', name: 'Meeting', content: '', builtin: true, createdAt: 0, updatedAt: 0, deleted: false }],
    }));
    fireEvent.click(screen.getByLabelText('Weitere Optionen'));
    expect(menuLabels()).toEqual(['Meeting', '—', 'Webseite clippen…', 'Dateien importieren…']);
    menuItem('Meeting').onClick!();
    expect(props.onNewNote).toHaveBeenCalledWith('tp1');
  });
});

describe('search field', () => {
  it('sets the search text and empties it on Escape', () => {
    show();
    const field = document.getElementById('global-search') as HTMLInputElement;
    expect(field.placeholder).toBe('Suchen…  (Strg+K)');
    fireEvent.change(field, { target: { value: 'tag:x' } });
    expect(useAppStore.getState().search).toBe('tag:x');
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(useAppStore.getState().search).toBe('');
  });
});

describe('collapsed sidebar', () => {
  it('is a column of icon buttons without counts, sections or search', () => {
    useAppStore.setState({ sidebarCollapsed: true });
    const props = show();
    const titles = Array.from(document.querySelectorAll('.sidebar.collapsed button')).map((b) => b.getAttribute('title'));
    expect(titles).toEqual([
      'Seitenleiste einblenden', 'Neue Notiz (Strg+N)', 'Startseite', 'Alle Notizen', 'Aufgaben',
      'Erinnerungen', 'Papierkorb', 'Einstellungen',
    ]);
    expect(document.getElementById('global-search')).toBeNull();
    fireEvent.click(screen.getByTitle('Papierkorb'));
    expect(useAppStore.getState().view).toEqual({ kind: 'trash' });
    fireEvent.click(screen.getByTitle('Neue Notiz (Strg+N)'));
    expect(props.onNewNote).toHaveBeenCalledWith();
    fireEvent.click(screen.getByTitle('Seitenleiste einblenden'));
    expect(useAppStore.getState().sidebarCollapsed).toBe(false);
    expect(localStorage.getItem('tarvellon.sidebarCollapsed')).toBe('false');
    expect(document.getElementById('global-search')).not.toBeNull();
  });
});

describe('sync button', () => {
  it('shows the state and the error as tooltip', () => {
    useAppStore.setState({ syncState: 'error', syncError: 'Server nicht erreichbar' });
    const props = show();
    const button = document.querySelector('.sync-btn')!;
    expect(button.className).toBe('sync-btn sync-error');
    expect(button.textContent).toBe('Sync-Fehler');
    expect(button.getAttribute('title')).toBe('Server nicht erreichbar');
    fireEvent.click(button);
    expect(props.onSync).toHaveBeenCalled();
  });
});

describe('sameView', () => {
  it('compares kind and id, a saved search by id alone', () => {
    expect(sameView({ kind: 'all' }, { kind: 'all' })).toBe(true);
    expect(sameView({ kind: 'notebook', id: 'a' }, { kind: 'notebook', id: 'b' })).toBe(false);
    expect(sameView({ kind: 'notebook', id: 'a' }, { kind: 'stack', id: 'a' })).toBe(false);
    expect(sameView({ kind: 'saved', id: 's', query: 'x' }, { kind: 'saved', id: 's', query: 'y' })).toBe(true);
  });
});
