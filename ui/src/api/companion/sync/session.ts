// The account the companion syncs with: its status, sign-in and sign-out,
// and the address of its live channel.
import { LOGIN_CANCELLED, type AccountStatus, type LoginOptions } from '../../types';
import type { IDBPTransaction } from 'idb';
import { publicRecord, SYNCED_STORES, type CompanionSchema, type SyncedStoreName } from '../db';
import { BAD_ADDRESS, completeServerAddress, isLoopbackHost, PLAIN_HTTP_REFUSED, unreachableAtLogin } from './address';
import { collectDirty, countChanges } from './changes';
import { limitedText, readJson, SESSION_ENDED, signInFailureText, type SyncConnection, type SyncContext } from './connection';
import { KNOWN_SPACES } from './spaces';

const WELCOME_TITLES = ['Willkommen bei Pelvarix', 'Willkommen bei Tarvellon'];

// The store has stored no page of the account it syncs with: a sign-in to
// another account starts it again from revision 0.
export async function nothingPulled(conn: SyncConnection): Promise<boolean> {
  return (await conn.core.getMeta<number>('syncRev', 0)) === 0;
}

export async function accountStatus(conn: SyncConnection): Promise<AccountStatus> {
  const loggedIn = !!(await conn.token());
  const status: AccountStatus = {
    loggedIn,
    email: await conn.core.getMeta<string | null>('syncEmail', null),
    server: await conn.serverAddress(),
    lastSyncAt: await conn.core.getMeta<number | null>('syncLast', null),
    pending: countChanges(await collectDirty(conn.db)),
    firstPull: loggedIn && (await nothingPulled(conn)),
  };
  if (!loggedIn && (await conn.core.getMeta<boolean>(SESSION_ENDED, false))) status.sessionEnded = true;
  return status;
}

type Raw = Record<string, unknown>;
type Tx = IDBPTransaction<CompanionSchema, ('meta' | 'versions' | SyncedStoreName)[], 'readwrite'>;

// The revision a record had at an account's server, and the record as that
// server holds it there (none: the record was dirty without a base).
interface KeptBase {
  baseRev: number;
  base?: Raw;
}
type KeptBases = Partial<Record<SyncedStoreName, Record<string, KeptBase>>>;

// The meta key of the bases kept of an account left, by its server and address.
const keptBasesKey = (server: string, email: string) => `accountBases\n${server}\n${email}`;

// Nothing but what the first start put there, untouched.
async function onlyFirstRunContent(tx: Tx): Promise<boolean> {
  const notes = (await tx.objectStore('notes').getAll()).filter((n) => !n.deleted);
  if (notes.length > 1) return false;
  if (notes.some((n) => n.updatedAt !== n.createdAt || !WELCOME_TITLES.includes(n.title))) return false;
  if ((await tx.objectStore('notebooks').getAll()).filter((n) => !n.deleted).length > 1) return false;
  for (const store of ['stacks', 'tags', 'attachments', 'savedSearches'] as const) {
    if ((await tx.objectStore(store).count()) > 0) return false;
  }
  return true;
}

// The revision of a record its server gave it, with the record as that
// server holds it: a clean record is that form, a dirty one keeps it as its
// base.
function keptBase(rec: Raw): KeptBase | null {
  if (typeof rec.baseRev !== 'number' || rec.baseRev <= 0) return null;
  if (rec.dirty === 0) return { baseRev: rec.baseRev, base: publicRecord(rec) };
  const base = rec.base && typeof rec.base === 'object' ? (rec.base as Raw) : undefined;
  return base ? { baseRev: rec.baseRev, base } : { baseRev: rec.baseRev };
}

// Another account or server, in one transaction: the first start's content
// goes, everything else is pushed to the new one in full. The revisions of
// the account left (`from`) are kept for a sign-in to it again, and those
// kept of the account signed in to (`to`) come back, so that its server's
// changes since merge against them. `from` is null when never signed in.
async function switchAccount(tx: Tx, from: string | null, to: string): Promise<void> {
  const meta = tx.objectStore('meta');
  if (await onlyFirstRunContent(tx)) {
    await tx.objectStore('notes').clear();
    await tx.objectStore('notebooks').clear();
    await tx.objectStore('versions').clear();
  }
  const back = ((await meta.get(to))?.value ?? {}) as KeptBases;
  const kept: KeptBases = {};
  for (const store of SYNCED_STORES) {
    const os = tx.objectStore(store);
    for (const rec of (await os.getAll()) as unknown as Raw[]) {
      if (store === 'templates' && rec.builtin) continue;
      const id = rec.id as string;
      const keep = keptBase(rec);
      if (keep) (kept[store] ??= {})[id] = keep;
      // Revs of the other server mean nothing to this one. After an earlier
      // sign-in rev 0 tells these records from those made here: the new
      // server may hold them already, in a form this device never sent it.
      const next: Raw = { ...rec, dirty: 1 };
      delete next.baseRev;
      delete next.base;
      delete next.sent;
      const again = back[store]?.[id];
      if (again) {
        next.baseRev = again.baseRev;
        if (again.base) next.base = again.base;
      } else if (from !== null) {
        next.baseRev = 0;
      }
      if (store === 'attachments') {
        next.uploaded = 0;
        delete next.uploadRefused;
      }
      await os.put(next as never);
    }
  }
  if (from !== null) await meta.put({ key: from, value: kept });
  await meta.delete(to);
  await meta.put({ key: 'syncRev', value: 0 });
  await meta.put({ key: KNOWN_SPACES, value: null });
}

// Signs in (or registers) and runs the first round; the round's failure
// does not fail the sign-in. The signal cancels it until the account is
// stored.
export async function login(
  ctx: SyncContext,
  server: string,
  email: string,
  password: string,
  register: boolean,
  options: LoginOptions = {},
): Promise<AccountStatus> {
  const { signal, onSent } = options;
  const stopIfCancelled = () => {
    if (signal?.aborted) throw new Error(LOGIN_CANCELLED);
  };
  stopIfCancelled();
  const { core } = ctx;
  const address = completeServerAddress(server, ctx.fallbackServer());
  let host: string;
  try {
    host = new URL(address).hostname;
  } catch {
    throw new Error(BAD_ADDRESS);
  }
  if (address.toLowerCase().startsWith('http://') && !isLoopbackHost(host)) throw new Error(PLAIN_HTTP_REFUSED);
  let res: Response;
  try {
    const sent = ctx.fetch(address + '/api/auth/' + (register ? 'register' : 'login'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password }),
      redirect: 'error',
      signal,
    });
    // The browser tells no more of the way: the answer is awaited.
    onSent?.();
    res = await sent;
  } catch {
    stopIfCancelled();
    throw new Error(unreachableAtLogin(address));
  }
  const ok = res.status >= 200 && res.status <= 299;
  if (!ok) {
    let text: string;
    try {
      text = await signInFailureText(res, register);
    } finally {
      stopIfCancelled();
    }
    throw new Error(text);
  }
  let body: { token?: unknown; email?: unknown } = {};
  let reply: string;
  try {
    reply = await limitedText(res);
  } finally {
    stopIfCancelled();
  }
  const parsed = readJson(reply);
  if (parsed && typeof parsed === 'object') body = parsed;
  if (typeof body.token !== 'string' || !body.token) {
    throw new Error('Server antwortet ohne Anmeldung (kein Token)');
  }
  const accountEmail = typeof body.email === 'string' ? body.email : email.trim();
  const token = body.token;
  stopIfCancelled();
  // All or nothing, with the account stored.
  const tx = core.db.transaction(['meta', 'versions', ...SYNCED_STORES], 'readwrite');
  try {
    const meta = tx.objectStore('meta');
    const storedEmail = ((await meta.get('syncEmail'))?.value ?? null) as string | null;
    const storedServer = ((await meta.get('syncServer'))?.value ?? null) as string | null;
    if (accountEmail !== storedEmail || address !== storedServer) {
      // Like the server in use, a server never stored is the page's own.
      const from = storedEmail === null ? null : keptBasesKey(storedServer ?? ctx.fallbackServer(), storedEmail);
      await switchAccount(tx, from, keptBasesKey(address, accountEmail));
    }
    await meta.put({ key: 'syncServer', value: address });
    await meta.put({ key: 'syncToken', value: token });
    await meta.put({ key: 'syncEmail', value: accountEmail });
    await meta.put({ key: SESSION_ENDED, value: null });
  } catch (err) {
    // Nothing of a failed step stays.
    try {
      tx.abort();
    } catch {
      // Aborted already.
    }
    await tx.done.catch(() => undefined);
    throw err;
  }
  await tx.done;
  await ctx.syncNow().catch(() => undefined);
  return accountStatus(ctx);
}

// The records stay; the next sign-in to the same account goes on from them.
export async function logout(conn: SyncConnection): Promise<void> {
  await conn.core.setMeta('syncToken', null);
  await conn.core.setMeta(SESSION_ENDED, null);
  await conn.core.setMeta(KNOWN_SPACES, null);
}

export async function liveUrl(conn: SyncConnection): Promise<string | null> {
  const token = await conn.token();
  if (!token) return null;
  return (await conn.serverAddress()).replace(/^http/, 'ws') + '/api/live?token=' + encodeURIComponent(token);
}
