// One sync round in the order it runs its steps: start, push and pull, the
// file phase, finish. A step that fails ends the round; what the steps
// before it stored stays.
import type { SyncConflict, SyncProgress, SyncSummary } from '../../types';
import {
  applyPulled,
  mergeStale,
  NAMED_SKIPS,
  newMergeRound,
  shownText,
  unannouncedCopies,
  type MergeRound,
} from './apply';
import {
  collectDirty,
  collectNamed,
  countChanges,
  emptyChanges,
  keepSent,
  markPushedClean,
  pushBatches,
  type Accepted,
  type ChangeSet,
} from './changes';
import type { SyncConnection } from './connection';
import { downloadFiles, planFiles, uploadFiles, type FilePlan } from './files';
import { nothingPulled } from './session';
import { inTurn } from '../noteWrites';
import { RoundErrors } from '../../roundErrors';
import { dropGoneTags } from '../goneTags';
import { cleanPulledTags } from '../tagNames';

// Records per reply of a pull; each page is applied and its rev stored
// before the next is asked for.
export const SYNC_PAGE_LIMIT = 1000;
// A reply that announces another page but brings no newer revision.
export const NO_NEW_REVISION = 'Ungültige Antwort des Servers: weitere Seite ohne neue Revision';

export { RoundErrors };

type SyncAnswer = {
  rev?: number;
  changes?: Partial<ChangeSet>;
  missingBlobs?: string[];
  more?: boolean;
  stale?: Partial<ChangeSet>;
  accepted?: Accepted;
};

// What the steps of one round share.
export interface RoundContext {
  conn: SyncConnection;
  // The revision the last stored page ended at.
  since: number;
  summary: SyncSummary;
  progress: SyncProgress;
  // Tells the listeners the progress as it stands.
  report(): void;
  // The files the server asks for, as the last page named them.
  missingBlobs: string[];
  merge: MergeRound;
  // The conflict copies the round's end names: its own and those of
  // earlier rounds that ended before naming theirs.
  copies: SyncConflict[];
}

// Where a round starts: the changes to push and the revision the last
// round ended at.
export interface RoundStart {
  batches: ChangeSet[];
  since: number;
}

// One round; its progress ends with "done" also when it fails.
// `madeCopies` hears, before a round that ends (also with RoundErrors)
// does, of the conflict copies to name: the round's own and those earlier
// rounds made and did not name.
export async function runRound(
  conn: SyncConnection,
  report: (progress: SyncProgress) => void,
  madeCopies: (copies: SyncConflict[]) => void = () => undefined,
): Promise<SyncSummary> {
  // Its first event already tells a first pull.
  const firstPull = await nothingPulled(conn).catch(() => undefined);
  const progress: SyncProgress = {
    phase: 'records', sent: 0, received: 0, receivedTotal: null, file: 0, files: 0, done: false, firstPull,
  }; // prettier-ignore
  report(progress);
  try {
    const start = await startRound(conn);
    progress.firstPull = start.since === 0;
    const round: RoundContext = {
      conn,
      since: start.since,
      summary: { pushed: 0, pulled: 0, uploaded: 0, downloaded: 0, skipped: 0, errors: [], conflicts: [] },
      progress,
      report: () => report(progress),
      missingBlobs: [],
      merge: newMergeRound(),
      copies: [],
    };
    await pushAndPull(round, start.batches);
    const plan = await planFiles(round);
    await uploadFiles(round, plan);
    await downloadFiles(round, plan);
    try {
      return await finish(round, plan);
    } finally {
      madeCopies(round.copies);
    }
  } finally {
    progress.done = true;
    report(progress);
  }
}

// Waits for the first start's records, then reads the dirty records and
// the revision.
export async function startRound(conn: SyncConnection): Promise<RoundStart> {
  await conn.core.seed;
  const batches = pushBatches(await collectDirty(conn.db));
  const since = await conn.core.getMeta<number>('syncRev', 0);
  return { batches, since };
}

// Each batch goes with the first page of a pull and is marked clean once
// that page is answered, before the next batch goes; every page is
// applied and its rev stored before the next one, so a cut round keeps
// what was acknowledged and resumes after the last stored page.
// Records the merges changed, and the conflict copies they made, go again
// in the same round.
export async function pushAndPull(round: RoundContext, batches: ChangeSet[]): Promise<void> {
  for (const batch of batches) await exchange(round, batch);
  for (;;) {
    // The tags the pulls brought go with the next pass, cleaned.
    const cleaned = await cleanPulledTags(round.conn.core);
    // Notes the pull left on a deleted tag lose it.
    const unlinked = await dropGoneTags(round.conn.core);
    const changed = cleaned
      ? ([['tags', cleaned.tags], ['notes', cleaned.notes], ['savedSearches', cleaned.savedSearches]] as const)
      : [];
    for (const [store, ids] of [...changed, ['notes', unlinked] as const]) {
      if (ids.size === 0) continue;
      const again = round.merge.again.get(store) ?? new Set<string>();
      for (const id of ids) again.add(id);
      round.merge.again.set(store, again);
    }
    const named = round.merge.again;
    round.merge.again = new Map();
    const again = await collectNamed(round.conn.db, named);
    if (countChanges(again) === 0) break;
    for (const batch of pushBatches(again)) await exchange(round, batch);
  }
  round.progress.receivedTotal = round.progress.received;
}

// Sends one batch with the first page and applies every page up to the last.
export async function exchange(round: RoundContext, batch: ChangeSet): Promise<void> {
  const { conn, summary, progress } = round;
  let outgoing = batch;
  const pushedNotes = new Set(batch.notes.map((r) => r.id as string));
  const firstSent = await keepSent(conn.db, batch);
  for (let first = true; ; first = false) {
    const answer = await conn.jsonRequest<SyncAnswer>('POST', '/api/sync', {
      since: round.since,
      changes: outgoing,
      limit: SYNC_PAGE_LIMIT,
      merge: true,
    });
    // Another page without a newer revision would be asked for without end:
    // the round ends here, with the pages before it stored.
    if (answer?.more === true && typeof answer.rev === 'number' && answer.rev <= round.since) {
      throw new Error(NO_NEW_REVISION);
    }
    // Saves made meanwhile wait until the reply is stored, and so are not
    // written over with what was read before them.
    await inTurn(conn.db, async () => {
      if (first) await markPushedClean(conn.db, batch, answer?.accepted ?? {}, answer?.stale ?? {});
      summary.pulled += await applyPulled(conn.core, answer?.changes, summary, pushedNotes, round.merge);
      summary.pulled += await mergeStale(conn.core, answer?.stale, summary, round.merge, first ? firstSent : undefined);
    });
    if (first) {
      outgoing = emptyChanges();
      summary.pushed += countChanges(batch);
      progress.sent = summary.pushed;
    }
    progress.received += answer?.changes ? countChanges(answer.changes as ChangeSet) : 0;
    if (Array.isArray(answer?.missingBlobs)) round.missingBlobs = answer.missingBlobs;
    if (typeof answer?.rev !== 'number') break;
    await conn.core.setMeta('syncRev', answer.rev);
    const more = answer.more === true;
    round.since = answer.rev;
    if (!more) break;
    round.report();
  }
}

// Names the refused files and the ids left out beyond those named, stores
// the time of the round and tells the page when anything came in. A round
// that left something undone throws RoundErrors.
export async function finish(round: RoundContext, plan: FilePlan): Promise<SyncSummary> {
  const { conn, summary } = round;
  if (plan.refused.length > 0) {
    summary.errors.push('Vom Server abgelehnt und übersprungen: ' + plan.refused.map(shownText).join(', '));
  }
  if (summary.skipped > NAMED_SKIPS) {
    const more = summary.skipped - NAMED_SKIPS;
    summary.errors.push(
      `${more.toLocaleString('de-DE')} ${more === 1 ? 'weiterer Eintrag' : 'weitere Einträge'} mit ungültiger ID übersprungen`,
    );
  }
  await conn.core.setMeta('syncLast', conn.core.now());
  round.copies = await unannouncedCopies(conn.core);
  summary.conflicts = round.copies.map((c) => c.title);
  if (summary.pulled > 0 || summary.downloaded > 0 || round.merge.merged > 0) conn.core.emitChange();
  if (summary.errors.length > 0) throw new RoundErrors(summary);
  return summary;
}
