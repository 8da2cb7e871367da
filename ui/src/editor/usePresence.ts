// Presence on the open note: the others' fresh entries, drawn again when
// the oldest expires, and the user's own, announced while the note is open.
import { useEffect, useState } from 'react';
import { announcePresence, PRESENCE_REPEAT_MS } from '../live/channel';
import { useAppStore, type PresenceEntry } from '../state/store';
import { freshPresence, presenceRedrawDelay } from './presence';

const NO_PRESENCE: PresenceEntry[] = [];

export function usePresence(noteId: string | null): PresenceEntry[] {
  const stored = useAppStore((s) => (noteId ? s.presence[noteId] : undefined)) ?? NO_PRESENCE;
  const [, tick] = useState(0);
  const now = Date.now();
  const shown = freshPresence(stored, now);
  useEffect(() => {
    const delay = presenceRedrawDelay(shown, now);
    if (delay === null) return;
    const timer = setTimeout(() => tick((n) => n + 1), delay);
    return () => clearTimeout(timer);
  });

  // At once, then every 25 s; idle on leaving the note.
  useEffect(() => {
    if (!noteId) return;
    announcePresence(noteId, true);
    const repeat = setInterval(() => announcePresence(noteId, true), PRESENCE_REPEAT_MS);
    return () => {
      clearInterval(repeat);
      announcePresence(noteId, false);
    };
  }, [noteId]);

  return shown;
}
