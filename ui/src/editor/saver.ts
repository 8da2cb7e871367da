// Unsent title and content changes, kept per note, sent 600 ms after the
// last change or at once by flush(). A failed save puts its fields back
// unless a newer value was set since.
import type { Note } from '../api/types';

export type SaveField = 'title' | 'content';

export interface SavePatch {
  title?: string;
  content?: string;
}

// A value, or a function that makes it when the save goes out.
export type SaveValue = string | (() => string);

export interface SaverDeps {
  send(noteId: string, patch: SavePatch): Promise<Note>;
  saved(note: Note): void;
  failed(error: unknown): void;
}

export const AUTOSAVE_MS = 600;

interface Entry {
  value: SaveValue;
  seq: number;
}

type Pending = Partial<Record<SaveField, Entry>>;

const FIELDS: readonly SaveField[] = ['title', 'content'];

export class NoteSaver {
  private pending = new Map<string, Pending>();
  // The sequence number of the newest value per note and field.
  private newest = new Map<string, number>();
  // Saves handed over but not answered yet, per note.
  private sending = new Map<string, number>();
  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private queue: Promise<void> = Promise.resolve();

  constructor(
    private readonly deps: SaverDeps,
    private readonly delay: number = AUTOSAVE_MS,
  ) {}

  // Records a change of one field of one note and restarts the timer.
  change(noteId: string, field: SaveField, value: SaveValue): void {
    const seq = ++this.seq;
    const entry = this.pending.get(noteId) ?? {};
    entry[field] = { value, seq };
    this.pending.set(noteId, entry);
    this.newest.set(noteId + '\n' + field, seq);
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), this.delay);
  }

  // True while a change of the note (of any note without an id) waits or is being sent.
  busy(noteId?: string): boolean {
    if (noteId === undefined) return this.pending.size > 0 || this.sending.size > 0;
    return this.pending.has(noteId) || this.sending.has(noteId);
  }

  pendingFields(noteId: string): SaveField[] {
    const entry = this.pending.get(noteId);
    return entry ? FIELDS.filter((f) => entry[f] !== undefined) : [];
  }

  // Forgets the changes of a note that no longer exists.
  discard(noteId: string): void {
    this.pending.delete(noteId);
  }

  // Sends every pending change now, one save per note, after the saves
  // already under way; resolves when all of them have been answered.
  flush(): Promise<void> {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const batch = [...this.pending];
    this.pending.clear();
    for (const [noteId, entry] of batch) {
      const patch: SavePatch = {};
      const seqs: Partial<Record<SaveField, number>> = {};
      for (const field of FIELDS) {
        const e = entry[field];
        if (!e) continue;
        patch[field] = typeof e.value === 'function' ? e.value() : e.value;
        seqs[field] = e.seq;
      }
      this.sending.set(noteId, (this.sending.get(noteId) ?? 0) + 1);
      this.queue = this.queue.then(() => this.send(noteId, patch, seqs));
    }
    return this.queue;
  }

  private async send(noteId: string, patch: SavePatch, seqs: Partial<Record<SaveField, number>>): Promise<void> {
    try {
      const note = await this.deps.send(noteId, patch);
      this.done(noteId);
      this.report(() => this.deps.saved(note));
    } catch (err) {
      this.done(noteId);
      this.restore(noteId, patch, seqs);
      this.report(() => this.deps.failed(err));
    }
  }

  private done(noteId: string): void {
    const left = (this.sending.get(noteId) ?? 1) - 1;
    if (left > 0) this.sending.set(noteId, left);
    else this.sending.delete(noteId);
  }

  // Puts failed fields back for the next save, unless newer values exist.
  private restore(noteId: string, patch: SavePatch, seqs: Partial<Record<SaveField, number>>): void {
    for (const field of FIELDS) {
      const value = patch[field];
      const seq = seqs[field];
      if (value === undefined || seq === undefined) continue;
      if (this.newest.get(noteId + '\n' + field) !== seq) continue;
      const entry = this.pending.get(noteId) ?? {};
      if (entry[field]) continue;
      entry[field] = { value, seq };
      this.pending.set(noteId, entry);
    }
  }

  private report(fn: () => void): void {
    try {
      fn();
    } catch (err) {
      console.error('Speichern', err);
    }
  }
}
