// A sync round that finished but left something undone (a file the server
// refused, one whose bytes were not its record's, an id unsafe as a file
// name): the round's summary, with the undone lines as the message. Both
// adapters answer syncNow so; the page shows the lines and still counts the
// round as done.
import type { SyncSummary } from './types';

export class RoundErrors extends Error {
  constructor(readonly summary: SyncSummary) {
    super(summary.errors.join('\n'));
    this.name = 'RoundErrors';
  }
}
