import { beforeEach, describe, expect, it, vi } from 'vitest';
import { readSetting, writeSetting } from './settings';
import { initialState, PRESENCE_MAX_AGE_MS, useAppStore } from './store';

beforeEach(() => {
  localStorage.clear();
  useAppStore.setState(initialState());
});

describe('settings in local storage', () => {
  it('reads JSON under the "tarvellon." prefix, with fallbacks', () => {
    expect(readSetting('theme', 'system')).toBe('system');
    localStorage.setItem('tarvellon.theme', '"dark"');
    expect(readSetting('theme', 'system')).toBe('dark');
    localStorage.setItem('tarvellon.theme', '');
    expect(readSetting('theme', 'system')).toBe('system');
    localStorage.setItem('tarvellon.theme', 'dark');
    expect(readSetting('theme', 'system')).toBe('system');
  });

  it('writes JSON and ignores storage failures', () => {
    writeSetting('sort', 'titleAsc');
    expect(localStorage.getItem('tarvellon.sort')).toBe('"titleAsc"');
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('voll');
    });
    expect(() => writeSetting('sort', 'titleDesc')).not.toThrow();
    spy.mockRestore();
    expect(localStorage.getItem('tarvellon.sort')).toBe('"titleAsc"');
  });

  it('falls back when storage cannot be read', () => {
    const spy = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('gesperrt');
    });
    expect(readSetting('listMode', 'cards')).toBe('cards');
    expect(initialState().view).toEqual({ kind: 'home' });
    spy.mockRestore();
  });
});

describe('page store', () => {
  it('starts from the defaults', () => {
    const s = initialState();
    expect(s).toMatchObject({
      view: { kind: 'home' },
      search: '',
      sort: 'updatedDesc',
      selectedId: null,
      selectedIds: [],
      version: 0,
      theme: 'system',
      listMode: 'cards',
      sidebarCollapsed: false,
      focusMode: false,
      mobileEditor: false,
      syncState: 'idle',
      syncError: null,
      spaces: [],
    });
  });

  it('restores the persisted fields', () => {
    localStorage.setItem('tarvellon.view', JSON.stringify({ kind: 'notebook', id: 'nb' }));
    localStorage.setItem('tarvellon.sort', '"titleAsc"');
    localStorage.setItem('tarvellon.selected', '"n1"');
    localStorage.setItem('tarvellon.theme', '"dark"');
    localStorage.setItem('tarvellon.listMode', '"compact"');
    localStorage.setItem('tarvellon.sidebarCollapsed', 'true');
    expect(initialState()).toMatchObject({
      view: { kind: 'notebook', id: 'nb' },
      sort: 'titleAsc',
      selectedId: 'n1',
      mobileEditor: true,
      theme: 'dark',
      listMode: 'compact',
      sidebarCollapsed: true,
    });
  });

  it('falls back for values that are not valid JSON or not of the right form', () => {
    localStorage.setItem('tarvellon.view', '{kaputt');
    localStorage.setItem('tarvellon.sort', '"sideways"');
    localStorage.setItem('tarvellon.theme', '42');
    localStorage.setItem('tarvellon.selected', '{}');
    localStorage.setItem('tarvellon.sidebarCollapsed', '"ja"');
    expect(initialState()).toMatchObject({
      view: { kind: 'home' },
      sort: 'updatedDesc',
      theme: 'system',
      selectedId: null,
      mobileEditor: false,
      sidebarCollapsed: false,
    });
  });

  it('setView persists the view but never a saved search, and resets search, multi-selection and navigation', () => {
    const s = useAppStore.getState();
    s.select('n1');
    s.setSearch('abc');
    s.setSelectedIds(['n1', 'n2']);
    s.setMobileNav(true);
    s.setView({ kind: 'all' });
    expect(localStorage.getItem('tarvellon.view')).toBe('{"kind":"all"}');
    expect(useAppStore.getState()).toMatchObject({ search: '', selectedIds: [], mobileNav: false, selectedId: 'n1' });
    useAppStore.getState().setView({ kind: 'saved', id: 's', query: 'tag:x' });
    expect(localStorage.getItem('tarvellon.view')).toBe('{"kind":"all"}');
    expect(useAppStore.getState().view.kind).toBe('saved');
    expect(initialState().view).toEqual({ kind: 'all' });
  });

  it('select stores the id or JSON null', () => {
    useAppStore.getState().select('n1');
    expect(localStorage.getItem('tarvellon.selected')).toBe('"n1"');
    expect(useAppStore.getState().selectedIds).toEqual(['n1']);
    useAppStore.getState().select(null);
    expect(localStorage.getItem('tarvellon.selected')).toBe('null');
    expect(useAppStore.getState().selectedIds).toEqual([]);
  });

  it('persists sort, theme, list mode and the collapsed sidebar', () => {
    const s = useAppStore.getState();
    s.setSort('createdAsc');
    s.setTheme('light');
    s.setListMode('compact');
    s.toggleSidebar();
    expect(localStorage.getItem('tarvellon.sort')).toBe('"createdAsc"');
    expect(localStorage.getItem('tarvellon.theme')).toBe('"light"');
    expect(localStorage.getItem('tarvellon.listMode')).toBe('"compact"');
    expect(localStorage.getItem('tarvellon.sidebarCollapsed')).toBe('true');
    useAppStore.getState().toggleSidebar();
    expect(localStorage.getItem('tarvellon.sidebarCollapsed')).toBe('false');
  });

  it('bump raises the version; setSync defaults the error to null', () => {
    useAppStore.getState().bump();
    useAppStore.getState().bump();
    expect(useAppStore.getState().version).toBe(2);
    useAppStore.getState().setSync('error', 'kaputt');
    expect(useAppStore.getState().syncError).toBe('kaputt');
    useAppStore.getState().setSync('idle');
    expect(useAppStore.getState().syncError).toBeNull();
  });

  it('keeps presence entries of others younger than a minute', () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
    const s = useAppStore.getState();
    s.setPresence('n', 'a@x', true);
    s.setPresence('n', 'b@x', true);
    vi.setSystemTime(1_000_000 + PRESENCE_MAX_AGE_MS);
    useAppStore.getState().setPresence('n', 'c@x', true);
    expect(useAppStore.getState().presence.n.map((e) => e.email)).toEqual(['c@x']);
    useAppStore.getState().setPresence('n', 'c@x', false);
    expect(useAppStore.getState().presence.n).toEqual([]);
    vi.useRealTimers();
  });
});

describe('an opened note in a narrow window', () => {
  // Where an opened note takes the list's place, choosing a view, typing a
  // search or following a link to a trashed note decides what shows.
  const cases: { what: string; run: () => void | Promise<void>; open: boolean }[] = [
    { what: 'a view shows its list', run: () => useAppStore.getState().setView({ kind: 'pinned' }), open: false },
    { what: 'a search shows its list', run: () => useAppStore.getState().setSearch('Reise'), open: false },
    { what: 'clearing the search keeps the note', run: () => useAppStore.getState().setSearch(''), open: true },
    { what: 'a selection keeps the note', run: () => useAppStore.getState().select('n2'), open: true },
  ];
  it.each(cases)('$what', async ({ run, open }) => {
    useAppStore.setState({ view: { kind: 'all' }, selectedId: 'n1', mobileEditor: true });
    await run();
    expect(useAppStore.getState().mobileEditor).toBe(open);
  });
});
