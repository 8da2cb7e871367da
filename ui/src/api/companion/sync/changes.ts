// The local changes a round pushes: the dirty records, cut into batches,
// and marked clean once the server has them.
import { attachmentName } from '../../attachmentName';
import { SYNCED_STORES, publicRecord, type CompanionDb, type SyncedStoreName } from '../db';

export type ChangeSet = Record<SyncedStoreName, Record<string, unknown>[]>;

// One push request carries at most this many records or about this many
// bytes of them, as the program's own sync does.
export const PUSH_BATCH_RECORDS = 2000;
export const PUSH_BATCH_BYTES = 16 * 1024 * 1024;

export async function collectDirty(db: CompanionDb): Promise<ChangeSet> {
  const out = {} as ChangeSet;
  for (const store of SYNCED_STORES) {
    let rows = (await db.getAllFromIndex(store, 'dirty', 1)) as unknown as Record<string, unknown>[];
    if (store === 'templates') rows = rows.filter((r) => !r.builtin);
    out[store] = rows.map(pushForm);
    // A name stored before names were cleaned goes out clean: the server
    // refuses invisible characters in it.
    if (store === 'attachments') for (const r of out[store]) r.name = attachmentName(r.name as string);
  }
  return out;
}

// The record as pushed: its wire form, with the rev it was based on when
// this device keeps that base, else 0: the server never confirmed it to
// this device (it refuses it as stale when it holds the record already, or
// when the record changed there since).
export function pushForm(stored: Record<string, unknown>): Record<string, unknown> {
  const rec = publicRecord(stored) as Record<string, unknown>;
  const based = typeof stored.baseRev === 'number' && stored.base && typeof stored.base === 'object';
  rec.baseRev = based ? stored.baseRev : 0;
  return rec;
}

// Keeps, on each record of a batch about to go out, the form sent, until a
// reply answers it: the server may store the push and the reply never
// come, also when the page is closed meanwhile. Answers the records, as
// "store/id", whose form goes out for the first time: a stale answer to
// it shows that the server held the record already, not in that form.
export async function keepSent(db: CompanionDb, batch: ChangeSet): Promise<Set<string>> {
  const first = new Set<string>();
  for (const store of SYNCED_STORES) {
    if (batch[store].length === 0) continue;
    const tx = db.transaction(store, 'readwrite');
    for (const rec of batch[store]) {
      const local = (await tx.store.get(rec.id as string)) as Record<string, unknown> | undefined;
      if (!local) continue;
      const form = { ...rec };
      delete form.baseRev;
      const kept = Array.isArray(local.sent) ? (local.sent as Record<string, unknown>[]) : [];
      if (!kept.some((f) => f.updatedAt === form.updatedAt)) first.add(`${store}/${rec.id as string}`);
      const sent = [form, ...kept.filter((f) => f.updatedAt !== form.updatedAt)];
      await tx.store.put({ ...local, sent } as never);
    }
    await tx.done;
  }
  return first;
}

// The records named, as they stand now, those still dirty; in the order
// collectDirty answers them.
export async function collectNamed(db: CompanionDb, ids: Map<SyncedStoreName, Set<string>>): Promise<ChangeSet> {
  const out = emptyChanges();
  for (const store of SYNCED_STORES) {
    for (const id of Array.from(ids.get(store) ?? []).sort()) {
      const rec = (await db.get(store, id)) as Record<string, unknown> | undefined;
      if (rec && rec.dirty === 1) out[store].push(pushForm(rec));
    }
  }
  return out;
}

// The revs the server stored pushed records under, by kind and id.
export type Accepted = Partial<Record<SyncedStoreName, Record<string, number>>>;

export const emptyChanges = () => Object.fromEntries(SYNCED_STORES.map((s) => [s, []])) as unknown as ChangeSet;

export const countChanges = (c: ChangeSet) => SYNCED_STORES.reduce((sum, s) => sum + (c[s]?.length ?? 0), 0);

const utf8 = new TextEncoder();

// The changes in batches of at most PUSH_BATCH_RECORDS records and about
// PUSH_BATCH_BYTES bytes, table by table, parents before children; a
// record larger than the byte limit goes alone. Always at least one batch,
// so a round without changes still pulls.
export function pushBatches(changes: ChangeSet): ChangeSet[] {
  const batches: ChangeSet[] = [emptyChanges()];
  let records = 0;
  let bytes = 0;
  for (const store of SYNCED_STORES) {
    for (const rec of changes[store]) {
      const size = utf8.encode(JSON.stringify(rec)).length + 1;
      if (records > 0 && (records + 1 > PUSH_BATCH_RECORDS || bytes + size > PUSH_BATCH_BYTES)) {
        batches.push(emptyChanges());
        records = 0;
        bytes = 0;
      }
      batches[batches.length - 1][store].push(rec);
      records += 1;
      bytes += size;
    }
  }
  return batches;
}

// A record edited again since it was sent stays dirty. A record the
// server stored takes the rev it was stored under as its base rev; one
// edited since keeps what was sent as its base. Records the server refused
// as stale stay as they are, for the merge.
export async function markPushedClean(
  db: CompanionDb,
  sent: ChangeSet,
  accepted: Accepted = {},
  stale: Partial<ChangeSet> = {},
): Promise<void> {
  for (const store of SYNCED_STORES) {
    const refused = new Set((Array.isArray(stale[store]) ? stale[store] : []).map((r) => r?.id));
    const revs = accepted[store] && typeof accepted[store] === 'object' ? accepted[store] : {};
    for (const rec of sent[store]) {
      const id = rec.id as string;
      if (refused.has(id)) continue;
      const local = (await db.get(store, id)) as Record<string, unknown> | undefined;
      if (!local) continue;
      const rev = Object.prototype.hasOwnProperty.call(revs, id) ? revs[id] : undefined;
      const unchanged = local.updatedAt === rec.updatedAt;
      // Answered: what went out is no longer pending.
      if (local.sent !== undefined) {
        const answered: Record<string, unknown> = { ...local };
        delete answered.sent;
        await db.put(store, answered as never);
        delete local.sent;
      }
      if (typeof rev === 'number') {
        const next: Record<string, unknown> = { ...local, baseRev: rev };
        if (unchanged) {
          next.dirty = 0;
          delete next.base;
        } else {
          const base = { ...rec };
          delete base.baseRev;
          next.base = base;
        }
        await db.put(store, next as never);
      } else if (unchanged && local.dirty !== 0) {
        const next: Record<string, unknown> = { ...local, dirty: 0 };
        delete next.base;
        await db.put(store, next as never);
      }
    }
  }
}
