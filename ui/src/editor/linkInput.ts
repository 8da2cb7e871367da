// Typing a note link: which "[" opens the note link picker and over which
// range, the text the picker starts with, and the link that goes in.
import type { JSONContent } from '@tiptap/core';
import { shownTitle } from '../note/texts';

export const PICKER_INITIAL_MAX = 60;

export interface LinkRange {
  from: number;
  to: number;
}

export interface LinkTrigger {
  // The range of the two brackets the picked link replaces.
  range: LinkRange;
  // Text to put in first, without the second bracket; null when the
  // typed text goes in no further.
  insert: string | null;
}

// Text input between from and to that ends a "[[": a second "[" typed
// after one in the text (read by `before`), or both in one input.
export function linkTrigger(text: string, from: number, to: number, before: () => string): LinkTrigger | null {
  if (!text.endsWith('[')) return null;
  if (text.length === 1) {
    if (from < 1 || before() !== '[') return null;
    return { range: { from: from - 1, to }, insert: null };
  }
  if (!text.endsWith('[[')) return null;
  const end = from + text.length - 1;
  return { range: { from: end - 1, to: end }, insert: text.slice(0, -1) };
}

// The picker's first search: the given text on one line, cut short.
export function pickerInitial(text: string): string {
  return text.replace(/\s+/g, ' ').slice(0, PICKER_INITIAL_MAX);
}

export function noteHref(id: string): string {
  return 'note:' + id;
}

// A link to the picked note under its title, and a blank after it.
export function noteLinkContent(picked: { id: string; title: string }): JSONContent[] {
  const href = noteHref(picked.id);
  return [
    { type: 'text', text: shownTitle(picked.title), marks: [{ type: 'link', attrs: { href } }] },
    { type: 'text', text: ' ' },
  ];
}
