// Spaces: the list in the page store, the new-space flow, the space menu and
// the space entries of the notebook menu.
import { createElement } from 'react';
import { Plus, UserCog, Users } from 'lucide-react';
import { getApi } from '../api/select';
import type { Notebook, Space } from '../api/types';
import { showConfirm, showPrompt } from '../frame/dialogs';
import type { MenuItem } from '../frame/menu';
import { showError, showToast } from '../frame/toasts';
import { useAppStore } from '../state/store';
import { runAction } from '../views/actions';
import { newNotebookFlow } from '../views/sidebarActions';

export const LOGIN_FIRST = 'Für Team-Spaces melde dich zuerst unter Einstellungen → Konto & Sync an.';

const icon = (Icon: typeof Plus) => createElement(Icon, { size: 15 });

// The spaces as the server lists them now; a failure keeps the list.
export async function refreshSpaces(): Promise<void> {
  try {
    const list = await getApi().listSpaces();
    useAppStore.getState().setSpaces(list);
  } catch {
    // Silent: the previous list stays.
  }
}

// The add button of the section. Answers the new space for its dialog.
export async function newSpaceFlow(onOpenSettings: () => void): Promise<Space | null> {
  const api = getApi();
  try {
    const status = await api.accountStatus();
    if (!status.loggedIn) {
      showToast(LOGIN_FIRST, 'error');
      onOpenSettings();
      return null;
    }
  } catch (err) {
    showError(err);
    return null;
  }
  const name = await showPrompt('Neuer Space', {
    label: 'Name',
    placeholder: 'z. B. Familie oder Team Marketing',
    ok: 'Anlegen',
  });
  if (name === null) return null;
  try {
    const space = await api.createSpace(name);
    await refreshSpaces();
    return space;
  } catch (err) {
    showError(err);
    return null;
  }
}

export function spaceMenu(space: Space, openDialog: (space: Space) => void): MenuItem[] {
  return [
    { label: 'Notizbuch im Space anlegen', icon: icon(Plus), onClick: () => void newNotebookFlow(null, space.id) },
    {
      label: space.role === 'owner' ? 'Mitglieder und Einstellungen' : 'Mitglieder',
      icon: icon(UserCog),
      onClick: () => openDialog(space),
    },
  ];
}

// The notebook menu's entries for moving into and out of spaces.
export function notebookSpaceEntries(nb: Notebook, spaces: readonly Space[]): MenuItem[] {
  const api = getApi();
  const items: MenuItem[] = [];
  if (!nb.isDefault) {
    for (const space of spaces) {
      if (space.id === nb.spaceId) continue;
      items.push({
        label: `In Space „${space.name}“ verschieben`,
        icon: icon(Users),
        onClick: async () => {
          const yes = await showConfirm(
            'In den Space verschieben?',
            `„${nb.name}“ mit allen Notizen wird für alle Mitglieder von „${space.name}“ sichtbar.`,
            { ok: 'Verschieben' },
          );
          if (yes) await runAction(() => api.moveNotebookToSpace(nb.id, space.id), 'Notizbuch verschoben');
        },
      });
    }
  }
  if (nb.spaceId !== null) {
    items.push({
      label: 'Zurück zu meinen Notizbüchern',
      onClick: async () => {
        const yes = await showConfirm('Aus dem Space nehmen?', `„${nb.name}“ ist danach nur noch für dich sichtbar.`, {
          ok: 'Verschieben',
        });
        if (yes) await runAction(() => api.moveNotebookToSpace(nb.id, null), 'Notizbuch ist wieder privat');
      },
    });
  }
  return items;
}
