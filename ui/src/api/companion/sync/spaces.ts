// The shared spaces of the account and their members.
import type { Space } from '../../types';
import { seg, type SyncContext } from './connection';

// Meta key of the spaces list last read from the server.
export const KNOWN_SPACES = 'knownSpaces';

// The last list the server gave is kept, so the spaces stay grouped while
// the server cannot be asked.
export async function listSpaces(ctx: SyncContext): Promise<Space[]> {
  if (!(await ctx.token())) return [];
  let list: Space[];
  try {
    list = (await ctx.jsonRequest<Space[]>('GET', '/api/spaces')) ?? [];
  } catch (err) {
    const known = await ctx.core.getMeta<Space[] | null>(KNOWN_SPACES, null);
    if (Array.isArray(known) && (await ctx.token())) return known;
    throw err;
  }
  await ctx.core.setMeta(KNOWN_SPACES, list);
  return list;
}

export function createSpace(ctx: SyncContext, name: string): Promise<Space> {
  return ctx.jsonRequest<Space>('POST', '/api/spaces', { name });
}

export async function renameSpace(ctx: SyncContext, id: string, name: string): Promise<void> {
  await ctx.jsonRequest('PATCH', '/api/spaces/' + seg(id), { name });
}

// The space's records go with the next round.
export async function deleteSpace(ctx: SyncContext, id: string): Promise<void> {
  await ctx.jsonRequest('DELETE', '/api/spaces/' + seg(id));
  await ctx.syncNow().catch(() => undefined);
}

export async function addSpaceMember(ctx: SyncContext, id: string, email: string): Promise<void> {
  await ctx.jsonRequest('POST', '/api/spaces/' + seg(id) + '/members', { email });
}

// Leaving a space drops its records here.
export async function removeSpaceMember(ctx: SyncContext, id: string, email: string): Promise<void> {
  await ctx.jsonRequest('DELETE', '/api/spaces/' + seg(id) + '/members/' + seg(email));
  const own = await ctx.core.getMeta<string | null>('syncEmail', null);
  if (own && own.toLowerCase() === email.toLowerCase()) await ctx.core.dropSpaceData(id);
}
