// The due date of one task item: a day, optionally with a time.
import { useState } from 'react';
import { isoDay } from '../editor/due';
import { Modal } from '../frame/Modal';

export interface TaskDueDialogProps {
  due: string | null;
  onSave: (due: string | null) => void;
  onClose: () => void;
}

function dayFromToday(days: number): string {
  const d = new Date();
  d.setDate(d.getDate() + days);
  return isoDay(d);
}

const QUICK: readonly [string, number][] = [
  ['Heute', 0],
  ['Morgen', 1],
  ['In einer Woche', 7],
];

export function TaskDueDialog({ due, onSave, onClose }: TaskDueDialogProps) {
  const [date, setDate] = useState(due ? due.slice(0, 10) : isoDay(new Date()));
  const [time, setTime] = useState(due && due.length > 10 ? due.slice(11, 16) : '');
  return (
    <Modal
      title="Fälligkeit der Aufgabe"
      onClose={onClose}
      footer={
        <>
          {due && (
            <button type="button" className="btn btn-danger-ghost" onClick={() => onSave(null)}>
              Entfernen
            </button>
          )}
          <span className="spacer" />
          <button type="button" className="btn" onClick={onClose}>
            Abbrechen
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={date === ''}
            onClick={() => onSave(time ? `${date}T${time}` : date)}
          >
            Übernehmen
          </button>
        </>
      }
    >
      <div className="quick-row">
        {QUICK.map(([label, days]) => (
          <button key={label} type="button" className="btn small" onClick={() => setDate(dayFromToday(days))}>
            {label}
          </button>
        ))}
      </div>
      <label className="field">
        <span>Datum</span>
        <input type="date" value={date} onChange={(e) => setDate(e.target.value)} />
      </label>
      <label className="field">
        <span>Uhrzeit (optional)</span>
        <input type="time" value={time} onChange={(e) => setTime(e.target.value)} />
      </label>
    </Modal>
  );
}
