// Picks a note to link to, searching by title.
import { useEffect, useRef, useState } from 'react';
import { FileText } from 'lucide-react';
import { getApi } from '../api/select';
import type { NoteQuery, NoteSummary } from '../api/types';
import { Modal } from '../frame/Modal';
import { showError } from '../frame/toasts';
import { shownTitle } from '../note/texts';
import { relativeTime } from '../views/format';

export const PICKER_DELAY_MS = 120;
export const PICKER_LIMIT = 30;

// The first query for a search text: titles first.
export function pickerQuery(text: string): NoteQuery {
  const trimmed = text.trim();
  if (trimmed === '') return { limit: PICKER_LIMIT };
  return { search: 'intitle:' + trimmed.split(/\s+/).join(' '), limit: PICKER_LIMIT };
}

export interface NoteLinkPickerProps {
  exclude: string;
  initial?: string;
  onPick: (note: NoteSummary) => void;
  onClose: () => void;
}

export function NoteLinkPicker({ exclude, initial = '', onPick, onClose }: NoteLinkPickerProps) {
  const [text, setText] = useState(initial);
  const [results, setResults] = useState<NoteSummary[] | null>(null);
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
  }, []);

  useEffect(() => {
    let stale = false;
    const timer = setTimeout(() => {
      void (async () => {
        const api = getApi();
        const trimmed = text.trim();
        try {
          let list = await api.listNotes(pickerQuery(text));
          if (stale) return;
          if (list.length === 0 && trimmed !== '') {
            list = await api.listNotes({ search: trimmed, limit: PICKER_LIMIT });
            if (stale) return;
          }
          setResults(list.filter((n) => n.id !== exclude));
          setActive(0);
        } catch (err) {
          if (!stale) showError(err);
        }
      })();
    }, PICKER_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(timer);
    };
  }, [text, exclude]);

  const list = results ?? [];
  return (
    <Modal title="Link zu einer Notiz" onClose={onClose}>
      <input
        ref={input}
        className="input link-picker-input"
        placeholder="Titel suchen…"
        aria-label="Notiz suchen"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') {
            e.preventDefault();
            setActive((i) => Math.min(i + 1, Math.max(list.length - 1, 0)));
          } else if (e.key === 'ArrowUp') {
            e.preventDefault();
            setActive((i) => Math.max(i - 1, 0));
          } else if (e.key === 'Enter') {
            e.preventDefault();
            if (list[active]) onPick(list[active]);
          }
        }}
      />
      <div className="link-picker-list" role="listbox" aria-label="Notizen">
        {results !== null && list.length === 0 && <div className="hint link-picker-empty">Keine passende Notiz</div>}
        {list.map((n, i) => (
          <div
            key={n.id}
            role="option"
            aria-selected={i === active}
            className={i === active ? 'link-picker-item active' : 'link-picker-item'}
            onMouseEnter={() => setActive(i)}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => onPick(n)}
          >
            <FileText size={15} />
            <span className="link-picker-title">{shownTitle(n.title)}</span>
            <span className="muted link-picker-time">{relativeTime(n.updatedAt)}</span>
          </div>
        ))}
      </div>
    </Modal>
  );
}
