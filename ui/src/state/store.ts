// The page store: state that more than one view needs, with the fields
// that survive a restart read from local storage when the store is made.
import { create } from 'zustand';
import type { NoteSort, Space, SyncProgress } from '../api/types';
import { readSetting, writeSetting } from './settings';
import { asSort, asView, type View } from './view';

export type Theme = 'system' | 'light' | 'dark';
export type ListMode = 'cards' | 'compact';
export type SyncState = 'idle' | 'syncing' | 'error' | 'offline';

export interface PresenceEntry {
  email: string;
  at: number;
}

export interface AppState {
  view: View;
  spaces: Space[];
  presence: Record<string, PresenceEntry[]>;
  search: string;
  sort: NoteSort;
  selectedId: string | null;
  selectedIds: string[];
  version: number;
  theme: Theme;
  listMode: ListMode;
  sidebarCollapsed: boolean;
  focusMode: boolean;
  mobileEditor: boolean;
  mobileNav: boolean;
  syncState: SyncState;
  syncError: string | null;
  // The running round's progress; null when none runs.
  syncProgress: SyncProgress | null;
  // What the account status last said of a first pull (signed in, the
  // store holds none of the account yet); null until it has answered.
  // Views read firstPullOf(), which joins it with the running round.
  firstPullDue: boolean | null;
}

export interface AppActions {
  setView(view: View): void;
  setSearch(text: string): void;
  setSort(sort: NoteSort): void;
  select(id: string | null): void;
  setSelectedIds(ids: string[]): void;
  bump(): void;
  setTheme(theme: Theme): void;
  setListMode(mode: ListMode): void;
  toggleSidebar(): void;
  setFocusMode(on: boolean): void;
  setMobileNav(on: boolean): void;
  setMobileEditor(on: boolean): void;
  setSync(state: SyncState, error?: string | null): void;
  setSyncProgress(progress: SyncProgress | null): void;
  setFirstPullDue(due: boolean): void;
  setSpaces(list: Space[]): void;
  setPresence(noteId: string, email: string, editing: boolean): void;
}

export type AppStore = AppState & AppActions;

export const PRESENCE_MAX_AGE_MS = 60_000;

function oneOf<T extends string>(value: unknown, options: readonly T[], fallback: T): T {
  return typeof value === 'string' && (options as readonly string[]).includes(value) ? (value as T) : fallback;
}

// The initial state, with the persisted fields read now.
export function initialState(): AppState {
  const selected = readSetting<unknown>('selected', null);
  const collapsed = readSetting<unknown>('sidebarCollapsed', false);
  return {
    view: asView(readSetting<unknown>('view', null)) ?? { kind: 'home' },
    spaces: [],
    presence: {},
    search: '',
    sort: asSort(readSetting<unknown>('sort', 'updatedDesc')) ?? 'updatedDesc',
    selectedId: typeof selected === 'string' ? selected : null,
    selectedIds: [],
    version: 0,
    theme: oneOf(readSetting<unknown>('theme', 'system'), ['system', 'light', 'dark'], 'system'),
    listMode: oneOf(readSetting<unknown>('listMode', 'cards'), ['cards', 'compact'], 'cards'),
    sidebarCollapsed: typeof collapsed === 'boolean' ? collapsed : false,
    focusMode: false,
    // The note open when the page was left is open again, in a narrow
    // window in the list's place.
    mobileEditor: typeof selected === 'string',
    mobileNav: false,
    syncState: 'idle',
    syncError: null,
    syncProgress: null,
    firstPullDue: null,
  };
}

export const useAppStore = create<AppStore>()((set, get) => ({
  ...initialState(),

  setView: (view) => {
    if (view.kind !== 'saved') writeSetting('view', view);
    set({ view, search: '', selectedIds: [], mobileNav: false, mobileEditor: false });
  },
  // A search shows its list, also where an open note takes the list's place.
  setSearch: (search) => set(search === '' ? { search } : { search, mobileEditor: false }),
  setSort: (sort) => {
    writeSetting('sort', sort);
    set({ sort });
  },
  select: (id) => {
    writeSetting('selected', id);
    set({ selectedId: id, selectedIds: id === null ? [] : [id] });
  },
  setSelectedIds: (selectedIds) => set({ selectedIds }),
  bump: () => set({ version: get().version + 1 }),
  setTheme: (theme) => {
    writeSetting('theme', theme);
    set({ theme });
  },
  setListMode: (listMode) => {
    writeSetting('listMode', listMode);
    set({ listMode });
  },
  toggleSidebar: () => {
    const sidebarCollapsed = !get().sidebarCollapsed;
    writeSetting('sidebarCollapsed', sidebarCollapsed);
    set({ sidebarCollapsed });
  },
  setFocusMode: (focusMode) => set({ focusMode }),
  setMobileNav: (mobileNav) => set({ mobileNav }),
  setMobileEditor: (mobileEditor) => set({ mobileEditor }),
  setSync: (syncState, syncError = null) => set({ syncState, syncError }),
  setSyncProgress: (p) => set({ syncProgress: p && !p.done ? p : null }),
  setFirstPullDue: (firstPullDue) => set({ firstPullDue }),
  setSpaces: (spaces) => set({ spaces }),
  setPresence: (noteId, email, editing) => {
    const now = Date.now();
    const kept = (get().presence[noteId] ?? []).filter(
      (e) => e.email !== email && now - e.at < PRESENCE_MAX_AGE_MS,
    );
    if (editing) kept.push({ email, at: now });
    set({ presence: { ...get().presence, [noteId]: kept } });
  },
}));

// Whether the store is still to receive the signed-in account, its first
// pull due or running: true while it is, when an empty store says nothing of
// the account; null while the page does not know yet. The running round
// tells first, else the account status.
export function firstPullOf(s: Pick<AppState, 'syncProgress' | 'firstPullDue'>): boolean | null {
  const running = s.syncProgress?.firstPull;
  if (running === true || running === false) return running;
  return s.firstPullDue;
}

export function useFirstPull(): boolean | null {
  return useAppStore(firstPullOf);
}

export function bumpVersion(): void {
  useAppStore.getState().bump();
}
