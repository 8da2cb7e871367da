// The note list numbers its requests: the number rises with each new
// selection (view and search), and the program stops reading for a lower
// number once a higher one has arrived; the hooks drop that answer as
// stale. The numbers follow the clock so that they keep rising past a
// reload of the page.
import type { View } from './view';

let last = { key: '', ticket: 0 };

export function listTicket(view: View, search: string): number {
  const key = JSON.stringify(view) + '|' + search.trim();
  if (key !== last.key) last = { key, ticket: Math.max(last.ticket + 1, Date.now()) };
  return last.ticket;
}
