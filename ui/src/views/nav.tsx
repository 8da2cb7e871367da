// Sidebar building blocks: one entry per view, and collapsible sections.
import { useState, type ReactNode } from 'react';
import { ChevronDown, ChevronRight, Plus } from 'lucide-react';
import { useAppStore } from '../state/store';
import type { View } from '../state/view';
import { carriesNotes, readNotesPayload } from './dnd';
import { formatNumber } from './format';

// Same kind and same id (a view without an id counts as the id ""); a saved
// search compares by id alone, not by query.
export function sameView(a: View, b: View): boolean {
  const idA = 'id' in a ? a.id : '';
  const idB = 'id' in b ? b.id : '';
  return a.kind === b.kind && idA === idB;
}

export interface NavItemProps {
  view: View;
  icon: ReactNode;
  label: string;
  count?: number;
  // A short line under the label, such as how far a tag's notes are.
  note?: string;
  onContextMenu?: (e: React.MouseEvent) => void;
  indent?: number;
  onDropNotes?: (ids: string[]) => void;
}

export function NavItem({ view, icon, label, count, note, onContextMenu, indent = 0, onDropNotes }: NavItemProps) {
  const active = useAppStore((s) => sameView(s.view, view));
  const [over, setOver] = useState(false);
  const classes = ['nav-item'];
  if (active) classes.push('active');
  if (over) classes.push('drop-over');
  if (note) classes.push('with-note');
  const drop = onDropNotes
    ? {
        onDragOver: (e: React.DragEvent) => {
          if (!carriesNotes(e.dataTransfer)) return;
          e.preventDefault();
          e.dataTransfer.dropEffect = 'move';
          if (!over) setOver(true);
        },
        onDragLeave: (e: React.DragEvent) => {
          const to = e.relatedTarget;
          if (to instanceof Node && e.currentTarget.contains(to)) return;
          setOver(false);
        },
        onDrop: (e: React.DragEvent) => {
          if (!carriesNotes(e.dataTransfer)) return;
          e.preventDefault();
          e.stopPropagation();
          setOver(false);
          const ids = readNotesPayload(e.dataTransfer);
          if (ids.length > 0) onDropNotes(ids);
        },
      }
    : {};
  return (
    <button
      type="button"
      className={classes.join(' ')}
      style={{ paddingLeft: 12 + 16 * indent }}
      onClick={() => useAppStore.getState().setView(view)}
      onContextMenu={onContextMenu}
      {...drop}
    >
      <span className="nav-icon">{icon}</span>
      <span className="nav-label">{label}</span>
      {typeof count === 'number' && count !== 0 && <span className="nav-count">{formatNumber(count)}</span>}
      {note && (
        <span className="nav-note" role="status">
          {note}
        </span>
      )}
    </button>
  );
}

export const SECTION_PREFIX = 'tarvellon.section.';

export function readSectionOpen(title: string): boolean {
  try {
    return globalThis.localStorage?.getItem(SECTION_PREFIX + title) !== '0';
  } catch {
    return true;
  }
}

function writeSectionOpen(title: string, open: boolean): void {
  try {
    globalThis.localStorage?.setItem(SECTION_PREFIX + title, open ? '1' : '0');
  } catch {
    // The state is lost.
  }
}

export interface NavSectionProps {
  title: string;
  children?: ReactNode;
  onAdd?: () => void;
  addLabel?: string;
}

export function NavSection({ title, children, onAdd, addLabel }: NavSectionProps) {
  // Read when the section comes into view.
  const [open, setOpen] = useState(() => readSectionOpen(title));
  return (
    <div className="nav-section">
      <div className="nav-section-head">
        <button
          type="button"
          className="nav-section-toggle"
          aria-expanded={open}
          onClick={() => {
            writeSectionOpen(title, !open);
            setOpen(!open);
          }}
        >
          {open ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
          <span>{title.toUpperCase()}</span>
        </button>
        {onAdd && (
          <button type="button" className="nav-add" title={addLabel} aria-label={addLabel} onClick={onAdd}>
            <Plus size={14} />
          </button>
        )}
      </div>
      {open && <div className="nav-section-body">{children}</div>}
    </div>
  );
}
