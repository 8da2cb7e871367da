// The account the companion syncs with: its status, sign-in and sign-out,
// and the address of its live channel.
import type { AccountStatus } from '../../types';
import { SYNCED_STORES } from '../db';
import { BAD_ADDRESS, completeServerAddress, isLoopbackHost, PLAIN_HTTP_REFUSED, unreachableAtLogin } from './address';
import { collectDirty, countChanges } from './changes';
import { errorText, readJson, SESSION_ENDED, type SyncConnection, type SyncContext } from './connection';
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

// Nothing but what the first start put there, untouched.
async function onlyFirstRunContent(conn: SyncConnection): Promise<boolean> {
  const { db } = conn;
  const notes = (await db.getAll('notes')).filter((n) => !n.deleted);
  if (notes.length > 1) return false;
  if (notes.some((n) => n.updatedAt !== n.createdAt || !WELCOME_TITLES.includes(n.title))) return false;
  if ((await db.getAll('notebooks')).filter((n) => !n.deleted).length > 1) return false;
  for (const store of ['stacks', 'tags', 'attachments', 'savedSearches'] as const) {
    if ((await db.count(store)) > 0) return false;
  }
  return true;
}

// Another account or server: the first start's content goes, everything
// else is pushed to the new one in full. `signedInBefore`: the records
// may have been on a server already.
async function switchAccount(conn: SyncConnection, signedInBefore: boolean): Promise<void> {
  const { db } = conn;
  if (await onlyFirstRunContent(conn)) {
    await db.clear('notes');
    await db.clear('notebooks');
    await db.clear('versions');
  }
  for (const store of SYNCED_STORES) {
    for (const rec of (await db.getAll(store)) as unknown as Record<string, unknown>[]) {
      if (store === 'templates' && rec.builtin) continue;
      // Revs of the other server mean nothing to this one. After an earlier
      // sign-in rev 0 tells these records from those made here: the new
      // server may hold them already, in a form this device never sent it.
      const next: Record<string, unknown> = { ...rec, dirty: 1 };
      if (signedInBefore) next.baseRev = 0;
      else delete next.baseRev;
      delete next.base;
      delete next.sent;
      if (store === 'attachments') {
        next.uploaded = 0;
        delete next.uploadRefused;
      }
      await db.put(store, next as never);
    }
  }
  await conn.core.setMeta('syncRev', 0);
  await conn.core.setMeta(KNOWN_SPACES, null);
}

// Signs in (or registers) and runs the first round; the round's failure
// does not fail the sign-in.
export async function login(
  ctx: SyncContext,
  server: string,
  email: string,
  password: string,
  register: boolean,
): Promise<AccountStatus> {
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
    res = await ctx.fetch(address + '/api/auth/' + (register ? 'register' : 'login'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password }),
      redirect: 'error',
    });
  } catch {
    throw new Error(unreachableAtLogin(address));
  }
  const ok = res.status >= 200 && res.status <= 299;
  if (!ok) throw new Error(await errorText(res));
  let body: { token?: unknown; email?: unknown } = {};
  const parsed = readJson(await res.text());
  if (parsed && typeof parsed === 'object') body = parsed;
  if (typeof body.token !== 'string' || !body.token) {
    throw new Error('Server antwortet ohne Anmeldung (kein Token)');
  }
  const accountEmail = typeof body.email === 'string' ? body.email : email.trim();
  const storedEmail = await core.getMeta<string | null>('syncEmail', null);
  const storedServer = await core.getMeta<string | null>('syncServer', null);
  if (accountEmail !== storedEmail || address !== storedServer) await switchAccount(ctx, storedEmail !== null);
  await core.setMeta('syncServer', address);
  await core.setMeta('syncToken', body.token);
  await core.setMeta('syncEmail', accountEmail);
  await core.setMeta(SESSION_ENDED, null);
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
