// The due date of one task item: a day, optionally with a time. A save that
// fails keeps the dialog open with the error and the input.
import { useState } from 'react';
import { isoDay } from '../editor/due';
import { Modal } from '../frame/Modal';
import { DialogError, trySave, useMounted } from './common';
import '../styles/dialogs.css';

export interface TaskDueDialogProps {
  due: string | null;
  onSave: (due: string | null) => unknown;
  onClose: () => void;
}

export function TaskDueDialog({ due, onSave, onClose }: TaskDueDialogProps) {
  const [date, setDate] = useState(() => (due ? due.slice(0, 10) : isoDay(new Date())));
  const [time, setTime] = useState(() => (due && due.length > 10 ? due.slice(11, 16) : ''));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const mounted = useMounted();

  const save = async (value: string | null) => {
    setBusy(true);
    await trySave(() => onSave(value), (t) => mounted.current && setError(t));
    if (mounted.current) setBusy(false);
  };
  const quick = (days: number) => {
    const d = new Date();
    d.setDate(d.getDate() + days);
    setDate(isoDay(d));
  };

  return (
    <Modal
      title="Fälligkeit der Aufgabe"
      onClose={onClose}
      footer={
        <>
          {due !== null && (
            <button type="button" className="btn btn-danger" disabled={busy} onClick={() => void save(null)}>
              Entfernen
            </button>
          )}
          <span className="grow" />
          <button type="button" className="btn" onClick={onClose}>
            Abbrechen
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={date === '' || busy}
            onClick={() => void save(time ? `${date}T${time}` : date)}
          >
            Übernehmen
          </button>
        </>
      }
    >
      <div className="form-row quick-row">
        <button type="button" className="btn small" onClick={() => quick(0)}>
          Heute
        </button>
        <button type="button" className="btn small" onClick={() => quick(1)}>
          Morgen
        </button>
        <button type="button" className="btn small" onClick={() => quick(7)}>
          In einer Woche
        </button>
      </div>
      <label className="field">
        <span>Datum</span>
        <input type="date" className="input" value={date} onChange={(e) => setDate(e.target.value)} />
      </label>
      <label className="field">
        <span>Uhrzeit (optional)</span>
        <input type="time" className="input" value={time} onChange={(e) => setTime(e.target.value)} />
      </label>
      <DialogError text={error} />
    </Modal>
  );
}
