import type { NoteSort } from '../api/types';
import { NOTE_SORTS } from '../api/types';

export type View =
  | { kind: 'home' }
  | { kind: 'all' }
  | { kind: 'tasks' }
  | { kind: 'pinned' }
  | { kind: 'reminders' }
  | { kind: 'shared' }
  | { kind: 'templates' }
  | { kind: 'trash' }
  | { kind: 'notebook'; id: string }
  | { kind: 'stack'; id: string }
  | { kind: 'tag'; id: string }
  | { kind: 'saved'; id: string; query: string };

// The end of a switch over the view kinds: a kind left out fails to compile.
export function unhandledView(view: never): never {
  throw new Error(`unknown view ${JSON.stringify(view)}`);
}

const PLAIN_KINDS = ['home', 'all', 'tasks', 'pinned', 'reminders', 'shared', 'templates', 'trash'];
const ID_KINDS = ['notebook', 'stack', 'tag'];

// A stored view read back; anything that is not a view counts as absent.
export function asView(value: unknown): View | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.kind !== 'string') return null;
  if (PLAIN_KINDS.includes(v.kind)) return { kind: v.kind } as View;
  if (ID_KINDS.includes(v.kind) && typeof v.id === 'string') return { kind: v.kind, id: v.id } as View;
  return null;
}

export function asSort(value: unknown): NoteSort | null {
  return typeof value === 'string' && (NOTE_SORTS as readonly string[]).includes(value) ? (value as NoteSort) : null;
}

export function sameView(a: View, b: View): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}
