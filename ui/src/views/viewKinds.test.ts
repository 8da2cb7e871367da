import { describe, expect, it } from 'vitest';
import { EMPTY_LIBRARY, type Library } from '../state/hooks';
import { buildNoteQuery } from '../state/query';
import { unhandledView, type View } from '../state/view';
import { fakeNotebook, fakeSavedSearch, fakeStack, fakeTag } from '../testing/fakeApi';
import { countedTotal } from './listTotal';
import { listTitle } from './NoteList';

type Kind = View['kind'];
type OfKind<K extends Kind> = Extract<View, { kind: K }>;

// One row per view kind: a kind missing here fails to compile.
const KINDS = {
  home: { view: { kind: 'home' }, title: 'Alle Notizen', total: null },
  all: { view: { kind: 'all' }, title: 'Alle Notizen', total: 40 },
  tasks: { view: { kind: 'tasks' }, title: 'Alle Notizen', total: null },
  pinned: { view: { kind: 'pinned' }, title: 'Angeheftet', total: 3 },
  reminders: { view: { kind: 'reminders' }, title: 'Erinnerungen', total: null },
  shared: { view: { kind: 'shared' }, title: 'Geteilt', total: 4 },
  templates: { view: { kind: 'templates' }, title: 'Vorlagen', total: null },
  trash: { view: { kind: 'trash' }, title: 'Papierkorb', total: 5 },
  notebook: { view: { kind: 'notebook', id: 'nb1' }, title: 'Eingang', total: 7 },
  stack: { view: { kind: 'stack', id: 'st1' }, title: 'Arbeit', total: 7 },
  tag: { view: { kind: 'tag', id: 'tg1' }, title: '#rot', total: 9 },
  saved: { view: { kind: 'saved', id: 'sv1', query: 'den' }, title: 'Offen', total: null },
} satisfies { [K in Kind]: { view: OfKind<K>; title: string; total: number | null } };

const lib: Library = {
  ...EMPTY_LIBRARY,
  stacks: [fakeStack('st1', { name: 'Arbeit' })],
  notebooks: [fakeNotebook('nb1', { name: 'Eingang', stackId: 'st1' })],
  tags: [fakeTag('tg1', { name: 'rot' })],
  savedSearches: [fakeSavedSearch('sv1', { name: 'Offen', query: 'den' })],
  counts: { all: 40, trash: 5, reminders: 2, pinned: 3, shared: 4, perNotebook: { nb1: 7 }, perTag: { tg1: 9 } },
  loaded: true,
};

// A switch that leaves out kinds: the call at its end does not compile.
function homeOnly(view: View): string {
  switch (view.kind) {
    case 'home':
      return 'Startseite';
    default:
      // @ts-expect-error the kinds left out reach the end
      return unhandledView(view);
  }
}

describe('view kinds', () => {
  it.each(Object.entries(KINDS))('%s: the list title, the known total and a query', (_kind, row) => {
    expect(listTitle(row.view, lib)).toBe(row.title);
    expect(countedTotal(row.view, '', lib)).toBe(row.total);
    expect(() => buildNoteQuery(row.view, 'den', 'updatedDesc')).not.toThrow();
  });

  it('a switch that leaves out a kind throws when that kind reaches its end', () => {
    expect(homeOnly({ kind: 'home' })).toBe('Startseite');
    expect(() => homeOnly({ kind: 'all' })).toThrow('unknown view {"kind":"all"}');
  });
});
