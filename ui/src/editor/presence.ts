// Which presence entries of a note are still shown, and when the list must
// be drawn again because the oldest of them expires.
import { PRESENCE_MAX_AGE_MS, type PresenceEntry } from '../state/store';

// The entries younger than the presence age.
export function freshPresence(entries: readonly PresenceEntry[], now: number): PresenceEntry[] {
  return entries.filter((e) => now - e.at < PRESENCE_MAX_AGE_MS);
}

// Milliseconds until the first of the shown entries is too old (and one
// more, so it is gone by then); null when nothing is shown.
export function presenceRedrawDelay(shown: readonly PresenceEntry[], now: number): number | null {
  if (shown.length === 0) return null;
  const next = Math.min(...shown.map((e) => e.at + PRESENCE_MAX_AGE_MS)) - now;
  return Math.max(0, next) + 1;
}
