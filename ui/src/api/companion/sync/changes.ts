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
    out[store] = rows.map((r) => publicRecord(r));
    // A name stored before names were cleaned goes out clean: the server
    // refuses invisible characters in it.
    if (store === 'attachments') for (const r of out[store]) r.name = attachmentName(r.name as string);
  }
  return out;
}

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

// A record edited again since it was sent stays dirty.
export async function markPushedClean(db: CompanionDb, sent: ChangeSet): Promise<void> {
  for (const store of SYNCED_STORES) {
    for (const rec of sent[store]) {
      const local = (await db.get(store, rec.id as string)) as Record<string, unknown> | undefined;
      if (local && local.updatedAt === rec.updatedAt && local.dirty !== 0) {
        await db.put(store, { ...local, dirty: 0 } as never);
      }
    }
  }
}
