// The spaces section, its menus and the space dialog against a fake adapter.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import type { AccountStatus, Notebook, Space } from '../api/types';
import { DialogLayer, useDialogStore } from '../frame/dialogs';
import { closeMenu, useMenuStore } from '../frame/menu';
import { useToastStore } from '../frame/toasts';
import { EMPTY_LIBRARY, type Library } from '../state/hooks';
import { initialState, useAppStore } from '../state/store';
import { fakeApi } from '../testing/fakeApi';
import { notebookMenu } from '../views/sidebarActions';
import { Sidebar } from '../views/Sidebar';
import { EMAIL_INVALID_TEXT } from '../settings/formChecks';
import { SpaceDialog } from './SpaceDialog';
import { LOGIN_FIRST, notebookSpaceEntries } from './spaceActions';

// Rendering is slow when the whole suite runs in parallel.
vi.setConfig({ testTimeout: 30_000 });

const nb = (id: string, name: string, extra: Partial<Notebook> = {}): Notebook => ({
  id, name, stackId: null, isDefault: false, spaceId: null, createdAt: 0, updatedAt: 0, deleted: false, ...extra,
});

const team: Space = {
  id: 'sp1',
  name: 'Team',
  role: 'owner',
  members: [
    { email: 'Ich@Example.org', role: 'owner' },
    { email: 'bea@example.org', role: 'member' },
  ],
};
const family: Space = { id: 'sp2', name: 'Familie', role: 'member', members: [{ email: 'oma@example.org', role: 'owner' }] };

let calls: string[];
let status: AccountStatus;
let failures: Record<string, string>;
let serverSpaces: Space[];

function spacesApi() {
  const cmd =
    <A extends unknown[], R>(name: string, answer: (...a: A) => R) =>
    async (...args: A): Promise<R> => {
      calls.push([name, ...args.map(String)].join(' '));
      if (failures[name]) throw failures[name];
      return answer(...args);
    };
  const done = () => undefined;
  return fakeApi({
    accountStatus: async () => status,
    listSpaces: async () => serverSpaces,
    createSpace: cmd('createSpace', (name: string) => ({ id: 'new', name, role: 'owner', members: [{ email: 'ich@example.org', role: 'owner' }] })),
    renameSpace: cmd('renameSpace', done),
    deleteSpace: cmd('deleteSpace', done),
    addSpaceMember: cmd('addSpaceMember', done),
    removeSpaceMember: cmd('removeSpaceMember', done),
    moveNotebookToSpace: cmd('moveNotebookToSpace', done),
    createNotebook: cmd('createNotebook', () => nb('nbNew', 'Neu')),
    syncNow: cmd('syncNow', done),
  });
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
};
const toasts = () => useToastStore.getState().toasts.map((t) => `${t.kind}:${t.text}`);
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
async function answerConfirm(yes: boolean) {
  await flush();
  const r = useDialogStore.getState().request;
  if (r?.type !== 'confirm') throw new Error('no confirmation');
  act(() => r.settle(yes));
  await flush();
  return { title: r.title, message: r.message, options: r.options };
}

beforeEach(() => {
  useAppStore.setState(initialState());
  useToastStore.setState({ toasts: [] });
  useDialogStore.setState({ request: null });
  closeMenu();
  calls = [];
  failures = {};
  status = { loggedIn: true, email: 'ich@example.org', server: 'https://s', lastSyncAt: null, pending: 0 };
  serverSpaces = [team, family];
  setApiForTests(spacesApi());
});
afterEach(() => {
  cleanup();
  setApiForTests(null);
});

function lib(): Library {
  return {
    ...EMPTY_LIBRARY,
    notebooks: [nb('nb1', 'Eingang', { isDefault: true }), nb('nb2', 'Projekt'), nb('nb3', 'Geteilt', { spaceId: 'sp1' })],
    loaded: true,
  };
}

function showSidebar(onOpenSettings = vi.fn()) {
  render(
    <>
      <Sidebar lib={lib()} onNewNote={vi.fn()} onOpenSettings={onOpenSettings} onClip={vi.fn()} onImport={vi.fn()} onSync={vi.fn()} />
      <DialogLayer />
    </>,
  );
  return onOpenSettings;
}

describe('the section', () => {
  it('logged out: the empty text, and "Space anlegen" tells to sign in and opens the settings', async () => {
    status = { ...status, loggedIn: false, email: null };
    const settings = showSidebar();
    expect(screen.getByText('Notizbücher gemeinsam mit anderen bearbeiten')).toBeTruthy();
    fireEvent.click(button('Space anlegen'));
    await flush();
    expect(toasts()).toEqual(['error:' + LOGIN_FIRST]);
    expect(settings).toHaveBeenCalledOnce();
    expect(useDialogStore.getState().request).toBeNull();
  });

  it('lists spaces with member count and tooltip, their notebooks, and the space menu', async () => {
    useAppStore.setState({ spaces: [team, family] });
    showSidebar();
    const items = Array.from(document.querySelectorAll<HTMLElement>('.space-item'));
    expect(items.map((i) => [i.querySelector('.nav-label')!.textContent, i.querySelector('.nav-count')!.textContent, i.title])).toEqual([
      ['Team', '2', '2 Mitglieder'],
      ['Familie', '1', '1 Mitglied'],
    ]);
    expect(items[0].parentElement!.textContent).toContain('Geteilt');
    fireEvent.contextMenu(items[1]);
    expect(useMenuStore.getState().menu!.items.map((i) => ('label' in i ? i.label : '—'))).toEqual([
      'Notizbuch im Space anlegen',
      'Mitglieder',
    ]);
    fireEvent.contextMenu(items[0]);
    expect(useMenuStore.getState().menu!.items.map((i) => ('label' in i ? i.label : '—'))[1]).toBe('Mitglieder und Einstellungen');
  });

  it('a new space is created and its dialog opens; a failure shows the error', async () => {
    showSidebar();
    fireEvent.click(button('Space anlegen'));
    await flush();
    const r = useDialogStore.getState().request!;
    expect(r.type === 'prompt' && r.options).toEqual({ label: 'Name', placeholder: 'z. B. Familie oder Team Marketing', ok: 'Anlegen' });
    serverSpaces = [team, family, { id: 'new', name: 'Neu', role: 'owner', members: [] }];
    act(() => (r as { settle: (v: string) => void }).settle('Neu'));
    await flush();
    expect(calls).toEqual(['createSpace Neu']);
    expect(useAppStore.getState().spaces).toHaveLength(3);
    expect(screen.getByRole('dialog').querySelector('.modal-title')!.textContent).toBe('Space „Neu“');

    cleanup();
    failures.createSpace = 'Server antwortet mit 400';
    showSidebar();
    fireEvent.click(button('Space anlegen'));
    await flush();
    act(() => (useDialogStore.getState().request as { settle: (v: string) => void }).settle('X'));
    await flush();
    expect(toasts()).toEqual(['error:Server antwortet mit 400']);
  });
});

describe('notebook menu', () => {
  it('the default notebook has no space entries; others move in and out', async () => {
    expect(notebookSpaceEntries(nb('nb1', 'Eingang', { isDefault: true }), [team, family])).toEqual([]);
    const own = notebookSpaceEntries(nb('nb2', 'Projekt'), [team, family]).map((i) => ('label' in i ? i.label : ''));
    expect(own).toEqual(['In Space „Team“ verschieben', 'In Space „Familie“ verschieben']);
    const shared = notebookSpaceEntries(nb('nb3', 'Geteilt', { spaceId: 'sp1' }), [team, family]).map((i) => ('label' in i ? i.label : ''));
    expect(shared).toEqual(['In Space „Familie“ verschieben', 'Zurück zu meinen Notizbüchern']);

    useAppStore.setState({ spaces: [team, family] });
    const items = notebookMenu(nb('nb2', 'Projekt'), { lib: lib(), onNewNote: vi.fn() });
    const move = items.find((i) => 'label' in i && i.label === 'In Space „Team“ verschieben')!;
    void (move as { onClick: () => void }).onClick();
    const asked = await answerConfirm(true);
    expect(asked).toEqual({
      title: 'In den Space verschieben?',
      message: '„Projekt“ mit allen Notizen wird für alle Mitglieder von „Team“ sichtbar.',
      options: { ok: 'Verschieben' },
    });
    expect(calls).toEqual(['moveNotebookToSpace nb2 sp1']);
    expect(toasts()).toEqual(['success:Notizbuch verschoben']);

    failures.moveNotebookToSpace = 'Das Standard-Notizbuch bleibt privat. Lege im Space ein neues Notizbuch an.';
    const back = notebookSpaceEntries(nb('nb3', 'Geteilt', { spaceId: 'sp1' }), [team]).pop()!;
    void (back as { onClick: () => void }).onClick();
    expect((await answerConfirm(true)).title).toBe('Aus dem Space nehmen?');
    expect(calls[1]).toBe('moveNotebookToSpace nb3 null');
    expect(toasts()[1]).toBe('error:Das Standard-Notizbuch bleibt privat. Lege im Space ein neues Notizbuch an.');
  });
});

describe('SpaceDialog', () => {
  function showDialog(space: Space) {
    const onClose = vi.fn();
    useAppStore.setState({ spaces: serverSpaces });
    render(
      <>
        <SpaceDialog space={space} onClose={onClose} />
        <DialogLayer />
      </>,
    );
    return onClose;
  }

  it('owner: rename, members with (du) and badge, remove, invite; failures keep the input', async () => {
    showDialog(team);
    await flush();
    const dialog = screen.getAllByRole('dialog')[0];
    const rows = Array.from(dialog.querySelectorAll('.member-list li')).map((li) => li.textContent);
    expect(rows).toEqual(['Ich@Example.org (du) Besitzer', 'bea@example.org']);
    expect(dialog.querySelectorAll('.member-list button')).toHaveLength(1);

    const name = dialog.querySelector('form input') as HTMLInputElement;
    expect(button('Umbenennen').disabled).toBe(true);
    fireEvent.change(name, { target: { value: '  Team  ' } });
    expect(button('Umbenennen').disabled).toBe(true);
    fireEvent.change(name, { target: { value: ' Team B ' } });
    serverSpaces = [{ ...team, name: 'Team B' }, family];
    fireEvent.submit(name.closest('form')!);
    await flush();
    expect(calls).toEqual(['renameSpace sp1 Team B']);
    expect(dialog.querySelector('.modal-title')!.textContent).toBe('Space „Team B“');

    const invite = dialog.querySelector('input[type="email"]') as HTMLInputElement;
    failures.addSpaceMember = 'Kein Konto mit dieser E-Mail-Adresse';
    fireEvent.change(invite, { target: { value: 'neu@example.org' } });
    fireEvent.submit(invite.closest('form')!);
    await flush();
    expect(invite.value).toBe('neu@example.org');
    expect(toasts()).toContain('error:Kein Konto mit dieser E-Mail-Adresse');
    delete failures.addSpaceMember;
    fireEvent.submit(invite.closest('form')!);
    await flush();
    expect(calls).toContain('addSpaceMember sp1 neu@example.org');
    expect(invite.value).toBe('');
    expect(toasts()).toContain('success:neu@example.org hinzugefügt');

    fireEvent.click(button('Entfernen'));
    const asked = await answerConfirm(true);
    expect(asked.message).toBe('bea@example.org verliert den Zugriff auf „Team B“.');
    expect(calls).toContain('removeSpaceMember sp1 bea@example.org');
  });

  it('owner: an invite to no e-mail address is named in German and not sent', async () => {
    showDialog(team);
    await flush();
    const dialog = screen.getAllByRole('dialog')[0];
    const invite = dialog.querySelector('input[type="email"]') as HTMLInputElement;
    for (const typed of ['neu', 'שרה@example.org', 'سارا@例え.jp', 'सारा@', 'neu@example..org']) {
      fireEvent.change(invite, { target: { value: typed } });
      expect(screen.queryByRole('alert')).toBeNull();
      fireEvent.click(button('Einladen'));
      await flush();
      expect(calls).toEqual([]);
      expect(screen.getByRole('alert').textContent).toBe(EMAIL_INVALID_TEXT);
      expect(document.activeElement).toBe(invite);
      expect(invite.value).toBe(typed);
    }
    fireEvent.change(invite, { target: { value: 'neu@example.org' } });
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(button('Einladen'));
    await flush();
    expect(calls).toEqual(['addSpaceMember sp1 neu@example.org']);
  });

  it('owner: deleting closes the dialog only on success', async () => {
    const onClose = showDialog(team);
    await flush();
    failures.deleteSpace = 'Nicht erlaubt';
    fireEvent.click(button('Space löschen'));
    expect((await answerConfirm(true)).message).toBe('„Team“ mit allen Notizbüchern und Notizen darin wird für alle Mitglieder gelöscht.');
    expect(onClose).not.toHaveBeenCalled();
    delete failures.deleteSpace;
    fireEvent.click(button('Space löschen'));
    await answerConfirm(true);
    expect(onClose).toHaveBeenCalledOnce();
    expect(toasts()).toEqual(['error:Nicht erlaubt', 'success:Space gelöscht']);
  });

  it('plain member: no forms, no remove buttons, leaves with the own address', async () => {
    status = { ...status, email: 'Oma@Example.org' };
    const onClose = showDialog(family);
    const dialog = screen.getAllByRole('dialog')[0];
    expect(dialog.querySelectorAll('form')).toHaveLength(0);
    expect(dialog.querySelectorAll('.member-list button')).toHaveLength(0);
    expect(screen.queryByRole('button', { name: 'Space löschen' })).toBeNull();
    expect(button('Space verlassen').disabled).toBe(true);
    await flush();
    expect(button('Space verlassen').disabled).toBe(false);
    fireEvent.click(button('Space verlassen'));
    expect((await answerConfirm(true)).message).toBe('Die Notizbücher aus „Familie“ verschwinden von deinen Geräten.');
    expect(calls).toEqual(['removeSpaceMember sp2 oma@example.org']);
    expect(toasts()).toEqual(['success:Space verlassen']);
    expect(onClose).toHaveBeenCalledOnce();
  });
});
