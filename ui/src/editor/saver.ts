// Unsent title and content changes, kept per note, sent 600 ms after the
// last change or at once by flush(). A failed save puts its fields back
// unless a newer value was set since, or the note turns out to be gone:
// then none of its changes is sent again, and the newest of them (later ones
// among them) are handed to kept(), so that they are not lost. Each save carries
// the stored values its fields started from (the base), and the title and
// tags the note is shown with; a save refused because the note moved on
// meanwhile or went is not tried again. When the refusal names the copy
// that keeps its text, every later change of the note goes into that copy,
// over the copy's own base, until the note is read again (setBase).
import type { Note, SaveBase } from '../api/types';

export type SaveField = 'title' | 'content';

export interface SavePatch {
  title?: string;
  content?: string;
}

// A value, or a function that makes it when the save goes out.
export type SaveValue = string | (() => string);

export interface SaverDeps {
  send(noteId: string, patch: SavePatch, base?: SaveBase): Promise<Note>;
  saved(note: Note): void;
  failed(error: unknown, noteId: string): void;
  // Asked after a failed save: false when the note no longer exists.
  exists?(noteId: string): Promise<boolean>;
  // Told once when a failed save found its note gone, instead of failed().
  lost?(noteId: string, error: unknown): void;
  // Told with the newest values of a note found gone, whenever one of them
  // changes: those of the failed save, those waiting or queued then, and
  // every later change. None of them is sent.
  kept?(noteId: string, values: SavePatch): void;
  // Told when the changes of a note were discarded.
  discarded?(noteId: string): void;
  // True for the failure of a save refused because the note moved on.
  isConflict?(error: unknown): boolean;
  // Told once the refused saves of a note are all answered.
  conflicted?(noteId: string): void;
  // The id of the copy a refused save's text was kept in, where it names one.
  copyOf?(error: unknown): string | undefined;
  // True when the store keeps a save into a note that is gone as a copy and
  // names it in a refusal, the same copy for the same note every time.
  keepsGoneText?(): boolean;
  // The note as stored, null when it is gone.
  read?(noteId: string): Promise<Note | null>;
  // Told when the changes of a note go into the copy from now on, with the
  // copy as stored; the views show the copy in the note's place.
  moved?(noteId: string, copy: Note): void;
  // Told after every change that was recorded, and after every answer to a
  // save (whatever it was), once the saver's own state follows it.
  changed?(noteId: string): void;
  answered?(noteId: string): void;
}

export const AUTOSAVE_MS = 600;

interface Entry {
  value: SaveValue;
  seq: number;
}

type Pending = Partial<Record<SaveField, Entry>>;

const FIELDS: readonly SaveField[] = ['title', 'content'];

// Where the changes of a note go; a note without a state is its own and
// they are sent to it.
//
//   own ---refused, naming a copy---> moved (into the copy, which has a state of its own)
//   own ---save failed, note gone---> goneKeepingText (newest values to kept(), none sent)
//   own, moved ---forget()----------> gone (nothing sent or kept)
//   goneKeepingText ---discard()----> gone
//   any ---setBase()----------------> own
type NoteState =
  | { kind: 'moved'; into: string }
  | { kind: 'goneKeepingText'; kept: Pending }
  | { kind: 'gone' };

function entries(patch: SavePatch, seqs: Partial<Record<SaveField, number>>): Pending {
  const out: Pending = {};
  for (const field of FIELDS) {
    const value = patch[field];
    const seq = seqs[field];
    if (value !== undefined && seq !== undefined) out[field] = { value, seq };
  }
  return out;
}

export class NoteSaver {
  private pending = new Map<string, Pending>();
  // The sequence number of the newest value per note and field.
  private newest = new Map<string, number>();
  // Saves handed over but not answered yet, per note.
  private sendingCount = new Map<string, number>();
  // Raised by every change, and when a save of the note starts or ends.
  private epochs = new Map<string, number>();
  // The notes that are not their own (see NoteState).
  private states = new Map<string, NoteState>();
  // The stored title and content the shown values of a note started from.
  private bases = new Map<string, SaveBase>();
  // The tags each note is shown with.
  private tags = new Map<string, string[]>();
  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private queue: Promise<void> = Promise.resolve();

  constructor(
    private readonly deps: SaverDeps,
    private readonly delay: number = AUTOSAVE_MS,
  ) {}

  // Records a change of one field of one note and restarts the timer.
  change(shownId: string, field: SaveField, value: SaveValue): void {
    const seq = ++this.seq;
    const noteId = this.target(shownId);
    if (this.isGone(noteId)) {
      this.stray(noteId, { [field]: { value, seq } });
      return;
    }
    if (noteId !== shownId) this.bump(shownId);
    this.bump(noteId);
    const entry = this.pending.get(noteId) ?? {};
    entry[field] = { value, seq };
    this.pending.set(noteId, entry);
    this.newest.set(noteId + '\n' + field, seq);
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), this.delay);
    this.report(() => this.deps.changed?.(noteId));
  }

  // True while a change of the note (of any note without an id) waits or is being sent.
  busy(noteId?: string): boolean {
    if (noteId === undefined) return this.pending.size > 0 || this.sendingCount.size > 0;
    return this.pending.has(noteId) || this.sendingCount.has(noteId);
  }

  // True while a save of the note has been handed over and not answered.
  sending(noteId: string): boolean {
    return this.sendingCount.has(noteId);
  }

  pendingFields(noteId: string): SaveField[] {
    const entry = this.pending.get(noteId);
    return entry ? FIELDS.filter((f) => entry[f] !== undefined) : [];
  }

  // The values waiting to be sent for the note.
  peek(noteId: string): SavePatch {
    const entry = this.pending.get(noteId);
    const patch: SavePatch = {};
    for (const field of FIELDS) {
      const e = entry?.[field];
      if (e) patch[field] = typeof e.value === 'function' ? e.value() : e.value;
    }
    return patch;
  }

  // Changes whenever what the store holds or will hold of the note may have
  // changed through this saver: a load begun at one epoch and answered at
  // another may predate a save.
  epoch(noteId: string): number {
    return this.epochs.get(noteId) ?? 0;
  }

  // Sets what the store held of the note when the shown values were read:
  // a note found gone before is there again (back in sight).
  // Read again, its changes go into the note itself once more.
  setBase(noteId: string, base: SaveBase): void {
    this.states.delete(noteId);
    this.bases.set(noteId, { ...this.bases.get(noteId), ...base });
  }

  // Sets the tags the note is shown with.
  setTags(noteId: string, tagIds: readonly string[]): void {
    this.tags.set(noteId, [...tagIds]);
  }

  // The note the changes of the given one go into: itself, or the copy
  // (the copy's copy) that keeps them after a refused save.
  target(noteId: string): string {
    let id = noteId;
    for (let hops = 0; hops < 64; hops++) {
      const state = this.states.get(id);
      if (state?.kind !== 'moved') break;
      id = state.into;
    }
    return id;
  }

  base(noteId: string): SaveBase | undefined {
    const base = this.bases.get(noteId);
    return base ? { ...base } : undefined;
  }

  // Resolves once no save of the note is under way.
  async settled(noteId: string): Promise<void> {
    while (this.sendingCount.has(noteId)) await this.queue;
  }

  // Forgets the changes of a note deleted on purpose.
  discard(noteId: string): void {
    this.pending.delete(noteId);
    if (this.states.get(noteId)?.kind === 'goneKeepingText') this.states.set(noteId, { kind: 'gone' });
    this.report(() => this.deps.discarded?.(noteId));
  }

  // Forgets the changes of a note known to be gone and ignores later ones.
  forget(noteId: string): void {
    this.pending.delete(noteId);
    if (this.states.get(noteId)?.kind !== 'goneKeepingText') this.states.set(noteId, { kind: 'gone' });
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
      this.sendingCount.set(noteId, (this.sendingCount.get(noteId) ?? 0) + 1);
      this.bump(noteId);
      this.queue = this.queue.then(async () => {
        await this.send(noteId, patch, seqs);
        this.report(() => this.deps.answered?.(noteId));
      });
    }
    return this.queue;
  }

  private async send(shownId: string, patch: SavePatch, seqs: Partial<Record<SaveField, number>>): Promise<void> {
    const noteId = this.target(shownId);
    if (this.isGone(noteId)) {
      this.done(shownId, noteId);
      this.stray(noteId, entries(patch, seqs));
      return;
    }
    if (noteId !== shownId) this.bump(noteId);
    let note: Note;
    const base = this.sentBase(noteId, patch);
    try {
      note = await this.deps.send(noteId, patch, base);
    } catch (err) {
      if (this.deps.isConflict?.(err)) {
        const copy = await this.copyOf(err);
        this.done(shownId, noteId);
        if (copy) {
          this.moveInto(noteId, copy);
          this.report(() => this.deps.failed(err, shownId));
          this.report(() => this.deps.moved?.(noteId, copy));
          this.report(() => this.deps.conflicted?.(shownId));
          return;
        }
        // What was typed meanwhile started from the same base: it is sent
        // (and kept) too before the note is shown as it is stored.
        if (this.pending.has(noteId)) {
          void this.flush();
          return;
        }
        this.report(() => this.deps.failed(err, shownId));
        this.report(() => this.deps.conflicted?.(shownId));
        return;
      }
      const gone = !(await this.stillExists(noteId));
      if (gone && base && (await this.resent(shownId, noteId, patch, base))) return;
      this.done(shownId, noteId);
      if (gone) {
        // What waits is newer than what failed; nothing of it is sent.
        const waiting = this.pending.get(noteId) ?? {};
        this.pending.delete(noteId);
        this.states.set(noteId, { kind: 'goneKeepingText', kept: {} });
        this.stray(noteId, { ...entries(patch, seqs), ...waiting });
        this.report(() => this.deps.lost?.(noteId, err));
        return;
      }
      this.restore(noteId, patch, seqs);
      this.report(() => this.deps.failed(err, noteId));
      return;
    }
    this.done(shownId, noteId);
    if (note.id === noteId) {
      const next: SaveBase = {};
      for (const field of FIELDS) if (patch[field] !== undefined) next[field] = note[field];
      this.setBase(noteId, next);
    }
    this.report(() => this.deps.saved(note));
  }

  // The base of the fields the patch changes, with the title and tags the
  // note is shown with (a note that is gone is kept as a copy with them).
  private sentBase(noteId: string, patch: SavePatch): SaveBase | undefined {
    const known = this.bases.get(noteId);
    if (!known) return undefined;
    const base: SaveBase = {};
    for (const field of FIELDS) if (patch[field] !== undefined && known[field] !== undefined) base[field] = known[field];
    const title = patch.title ?? known.title;
    const tagIds = this.tags.get(noteId);
    if (title !== undefined || tagIds) {
      base.shown = {};
      if (title !== undefined) base.shown.title = title;
      if (tagIds) base.shown.tagIds = [...tagIds];
    }
    return base;
  }

  // A failed save into a note found gone may have reached the store, which
  // then kept its text as a copy, and only the answer was lost: sent again,
  // it is refused naming that copy, and the changes go on there. True when
  // they do.
  private async resent(shownId: string, noteId: string, patch: SavePatch, base: SaveBase): Promise<boolean> {
    if (!this.deps.keepsGoneText?.()) return false;
    let err: unknown;
    try {
      await this.deps.send(noteId, patch, base);
      return false;
    } catch (again) {
      err = again;
    }
    if (!this.deps.isConflict?.(err)) return false;
    const copy = await this.copyOf(err);
    if (!copy) return false;
    this.done(shownId, noteId);
    this.moveInto(noteId, copy);
    this.report(() => this.deps.failed(err, shownId));
    this.report(() => this.deps.moved?.(noteId, copy));
    this.report(() => this.deps.conflicted?.(shownId));
    return true;
  }

  // The copy a refusal names, as stored; null when it names none or it
  // cannot be read.
  private async copyOf(err: unknown): Promise<Note | null> {
    const id = this.deps.copyOf?.(err);
    if (id === undefined || !this.deps.read) return null;
    try {
      return await this.deps.read(id);
    } catch {
      return null;
    }
  }

  // From now on the changes of the note go into the copy, over what the
  // copy holds; those that wait go there too.
  private moveInto(noteId: string, copy: Note): void {
    this.setBase(copy.id, { title: copy.title ?? '', content: copy.content ?? '' });
    this.tags.set(copy.id, [...(copy.tagIds ?? [])]);
    this.states.set(noteId, { kind: 'moved', into: copy.id });
    for (const field of FIELDS) {
      const seq = this.newest.get(noteId + '\n' + field);
      if (seq !== undefined && seq > (this.newest.get(copy.id + '\n' + field) ?? 0)) {
        this.newest.set(copy.id + '\n' + field, seq);
      }
    }
    const waiting = this.pending.get(noteId);
    this.pending.delete(noteId);
    if (waiting) {
      const entry = this.pending.get(copy.id) ?? {};
      for (const field of FIELDS) {
        const e = waiting[field];
        if (e && !(entry[field] && entry[field].seq > e.seq)) entry[field] = e;
      }
      this.pending.set(copy.id, entry);
      if (this.timer === null) this.timer = setTimeout(() => void this.flush(), this.delay);
    }
    this.bump(noteId);
    this.bump(copy.id);
    if (waiting) this.report(() => this.deps.changed?.(copy.id));
  }

  // A failed check counts as existing, so nothing is dropped on a guess.
  private async stillExists(noteId: string): Promise<boolean> {
    if (!this.deps.exists) return true;
    try {
      return await this.deps.exists(noteId);
    } catch {
      return true;
    }
  }

  private isGone(noteId: string): boolean {
    const kind = this.states.get(noteId)?.kind;
    return kind === 'gone' || kind === 'goneKeepingText';
  }

  // Takes the newer of each field into the kept values of a note gone
  // keeping its text.
  private stray(noteId: string, values: Pending): void {
    const state = this.states.get(noteId);
    if (state?.kind !== 'goneKeepingText') return;
    const entry = state.kept;
    let changed = false;
    for (const field of FIELDS) {
      const e = values[field];
      if (!e || (entry[field] && entry[field].seq > e.seq)) continue;
      entry[field] = { value: typeof e.value === 'function' ? e.value() : e.value, seq: e.seq };
      changed = true;
    }
    if (!changed) return;
    const out: SavePatch = {};
    for (const field of FIELDS) if (entry[field]) out[field] = entry[field].value as string;
    this.report(() => this.deps.kept?.(noteId, out));
  }

  private bump(noteId: string): void {
    this.epochs.set(noteId, this.epoch(noteId) + 1);
  }

  // A save handed over for shownId, sent to noteId, was answered.
  private done(shownId: string, noteId: string = shownId): void {
    this.bump(shownId);
    if (noteId !== shownId) this.bump(noteId);
    const left = (this.sendingCount.get(shownId) ?? 1) - 1;
    if (left > 0) this.sendingCount.set(shownId, left);
    else this.sendingCount.delete(shownId);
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
