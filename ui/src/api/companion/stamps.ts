// The last millisecond a record's stamp may carry, 9999-12-31T23:59:59.999Z.
export const LAST_STAMP = 253402300799999;

// The stamp of a change at `now` to a record stamped `old`: later than
// `old`, and never past LAST_STAMP.
export const nextStamp = (old: number, now: number): number => Math.min(Math.max(now, old + 1), LAST_STAMP);
