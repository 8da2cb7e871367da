// Links handed out by the server: a note's public page and the calendar
// of reminders.
import type { Note } from '../../types';
import { RoundErrors } from './round';
import { seg, type SyncContext } from './connection';

// Said when the note to share was deleted on another device.
export const NOTE_DELETED_ELSEWHERE = 'Die Notiz wurde auf einem anderen Gerät gelöscht.';

const live = async (ctx: SyncContext, id: string) => {
  const note = (await ctx.db.get('notes', id)) as Note | undefined;
  return !!note && !note.deleted;
};

export async function shareNote(ctx: SyncContext, id: string): Promise<string> {
  const held = await live(ctx, id);
  // The note must be on the server; what else the round left undone
  // does not stand in the way.
  await ctx.syncNow().catch((err) => {
    if (!(err instanceof RoundErrors)) throw err;
  });
  // The round brought its deletion from another device.
  if (held && !(await live(ctx, id))) throw new Error(NOTE_DELETED_ELSEWHERE);
  const answer = await ctx.jsonRequest<{ token: string; url: string }>('POST', '/api/shares', { noteId: id });
  await ctx.core.patchNote(id, { shareToken: answer.token });
  void ctx.syncNow().catch(() => undefined);
  return answer.url;
}

export async function unshareNote(ctx: SyncContext, id: string): Promise<void> {
  const note = (await ctx.db.get('notes', id)) as Note | undefined;
  if (note?.shareToken) await ctx.authorisedFetch('/api/shares/' + seg(note.shareToken), { method: 'DELETE' });
  await ctx.core.patchNote(id, { shareToken: null });
  void ctx.syncNow().catch(() => undefined);
}

// `reset`: the old link stops working and a new one is made.
export async function calendarUrl(ctx: SyncContext, reset: boolean): Promise<string> {
  const answer = reset
    ? await ctx.jsonRequest<{ url: string }>('POST', '/api/calendar/reset')
    : await ctx.jsonRequest<{ url: string }>('GET', '/api/calendar');
  return answer.url;
}
