// The dialog of one space: rename, members, invite, delete or leave.
import { useEffect, useRef, useState } from 'react';
import { Crown, UserMinus, UserPlus } from 'lucide-react';
import { getApi } from '../api/select';
import type { Space } from '../api/types';
import { showConfirm } from '../frame/dialogs';
import { Modal } from '../frame/Modal';
import { showError, showToast } from '../frame/toasts';
import { bumpVersion, useAppStore } from '../state/store';
import { EMAIL_INVALID_TEXT, validEmail } from '../settings/formChecks';
import { refreshSpaces } from './spaceActions';
import '../styles/dialogs.css';

export const SPACE_HINT =
  'Alle Mitglieder sehen und bearbeiten die Notizbücher dieses Spaces. Änderungen erscheinen sofort bei allen. Die Person braucht ein Konto auf demselben Sync-Server.';

export interface SpaceDialogProps {
  space: Space;
  onClose: () => void;
}

export function SpaceDialog({ space: opened, onClose }: SpaceDialogProps) {
  const space = useAppStore((s) => s.spaces.find((x) => x.id === opened.id)) ?? opened;
  const owner = space.role === 'owner';
  const [me, setMe] = useState('');
  const [name, setName] = useState(opened.name);
  const [invite, setInvite] = useState('');
  const [inviteError, setInviteError] = useState(false);
  const inviteField = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    getApi()
      .accountStatus()
      .then(
        (status) => {
          if (mounted.current) setMe((status.email ?? '').toLowerCase());
        },
        () => undefined,
      );
    return () => {
      mounted.current = false;
    };
  }, []);

  // Busy, action, spaces, version, success text; answers whether it worked.
  const run = async (action: () => Promise<unknown>, success?: string): Promise<boolean> => {
    setBusy(true);
    try {
      await action();
      await refreshSpaces();
      bumpVersion();
      if (success) showToast(success, 'success');
      return true;
    } catch (err) {
      showError(err);
      return false;
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const trimmedName = name.trim();
  const rename = async () => {
    if (trimmedName === '' || trimmedName === space.name) return;
    await run(() => getApi().renameSpace(space.id, trimmedName), 'Umbenannt');
  };

  const addMember = async () => {
    const email = invite.trim();
    if (email === '') return;
    if (!validEmail(invite)) {
      setInviteError(true);
      inviteField.current?.focus();
      return;
    }
    const ok = await run(() => getApi().addSpaceMember(space.id, email), `${email} hinzugefügt`);
    if (ok && mounted.current) setInvite('');
  };

  const removeMember = async (email: string) => {
    const yes = await showConfirm('Mitglied entfernen?', `${email} verliert den Zugriff auf „${space.name}“.`, {
      ok: 'Entfernen',
      danger: true,
    });
    if (yes) await run(() => getApi().removeSpaceMember(space.id, email));
  };

  const remove = async () => {
    const yes = await showConfirm(
      'Space löschen?',
      `„${space.name}“ mit allen Notizbüchern und Notizen darin wird für alle Mitglieder gelöscht.`,
      { ok: 'Löschen', danger: true },
    );
    if (yes && (await run(() => getApi().deleteSpace(space.id), 'Space gelöscht'))) onClose();
  };

  const leave = async () => {
    const yes = await showConfirm('Space verlassen?', `Die Notizbücher aus „${space.name}“ verschwinden von deinen Geräten.`, {
      ok: 'Verlassen',
      danger: true,
    });
    if (yes && (await run(() => getApi().removeSpaceMember(space.id, me), 'Space verlassen'))) onClose();
  };

  return (
    <Modal
      title={`Space „${space.name}“`}
      onClose={onClose}
      footer={
        <>
          {owner ? (
            <button type="button" className="btn btn-danger" disabled={busy} onClick={() => void remove()}>
              Space löschen
            </button>
          ) : (
            <button type="button" className="btn btn-danger" disabled={busy || me === ''} onClick={() => void leave()}>
              Space verlassen
            </button>
          )}
          <span className="grow" />
          <button type="button" className="btn btn-primary" onClick={onClose}>
            Fertig
          </button>
        </>
      }
    >
      {owner && (
        <form
          className="form-row"
          onSubmit={(e) => {
            e.preventDefault();
            void rename();
          }}
        >
          <label className="field grow">
            <span>Name</span>
            <input className="input" value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <button type="submit" className="btn" disabled={busy || trimmedName === '' || trimmedName === space.name}>
            Umbenennen
          </button>
        </form>
      )}
      <h3 className="dialog-sub">Mitglieder</h3>
      <ul className="member-list">
        {space.members.map((m) => {
          const self = me !== '' && m.email.toLowerCase() === me;
          return (
            <li key={m.email}>
              <span className="member-email grow">
                {m.email}
                {self && ' (du)'}
              </span>
              {m.role === 'owner' ? (
                <span className="badge">
                  <Crown size={12} /> Besitzer
                </span>
              ) : (
                owner && (
                  <button
                    type="button"
                    className="icon-btn small"
                    title="Entfernen"
                    aria-label="Entfernen"
                    disabled={busy}
                    onClick={() => void removeMember(m.email)}
                  >
                    <UserMinus size={14} />
                  </button>
                )
              )}
            </li>
          );
        })}
      </ul>
      {owner && (
        <form
          className="form-row"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void addMember();
          }}
        >
          <label className="field grow">
            <span>E-Mail eines Pelvarix-Kontos</span>
            <input
              ref={inviteField}
              className="input"
              type="email"
              placeholder="name@beispiel.de"
              aria-invalid={inviteError}
              aria-describedby={inviteError ? 'invite-error' : undefined}
              value={invite}
              onChange={(e) => {
                setInvite(e.target.value);
                setInviteError(false);
              }}
            />
          </label>
          <button type="submit" className="btn btn-primary" disabled={busy || invite.trim() === ''}>
            <UserPlus size={15} />
            Einladen
          </button>
        </form>
      )}
      {owner && inviteError && (
        <p className="form-error" id="invite-error" role="alert">
          {EMAIL_INVALID_TEXT}
        </p>
      )}
      <p className="hint">{SPACE_HINT}</p>
    </Modal>
  );
}
