// The text of a first pull for the views that show the store's notes.
import { useLayoutEffect, useRef, useState } from 'react';
import type { Library } from '../state/hooks';
import { useAppStore, useFirstPull } from '../state/store';
import { firstPullText, LOADING_NOTES } from './home';

// How long the text of a first pull stays after the round when the
// library is not read again.
const PULL_TEXT_HOLD_MS = 2000;

// The text of a first pull, due or running; it stays after the round until
// the library that holds the pulled notes is read.
export function useFirstPullText(lib: Library): string | null {
  const progress = useAppStore((s) => s.syncProgress);
  const live = useFirstPull() === true ? (firstPullText(progress) ?? LOADING_NOTES) : null;
  const last = useRef<string | null>(null);
  const [held, setHeld] = useState<{ text: string; lib: Library } | null>(null);
  useLayoutEffect(() => {
    if (live !== null) {
      last.current = live;
      return;
    }
    if (last.current === null) return;
    setHeld({ text: last.current, lib });
    last.current = null;
    const timer = setTimeout(() => setHeld(null), PULL_TEXT_HOLD_MS);
    return () => clearTimeout(timer);
    // Only the end of the pull starts the hold; the library it began with stays.
  }, [live]);
  if (live !== null) return live;
  return held !== null && held.lib === lib ? held.text : null;
}
