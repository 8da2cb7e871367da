// Saves of notes and the storing of a sync reply take turns: a save waits
// while a reply's records are read, merged and written, so neither writes
// a note over a change the other made after reading it. Pages of the same
// database (tabs) take turns too, where the browser offers locks.
import type { CompanionDb } from './db';

const chains = new WeakMap<CompanionDb, Promise<unknown>>();

export function inTurn<T>(db: CompanionDb, run: () => Promise<T>): Promise<T> {
  const locks = typeof navigator !== 'undefined' ? navigator.locks : undefined;
  if (locks) return locks.request('pelvarix-notes.' + db.name, run) as Promise<T>;
  const before = chains.get(db) ?? Promise.resolve();
  const turn = before.then(run, run);
  chains.set(db, turn.catch(() => undefined));
  return turn;
}
