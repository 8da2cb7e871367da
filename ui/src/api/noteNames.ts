// The rules for note titles and tag names, the same as the program's own.
import { nameWithoutInvisible, showsSomething } from './attachmentName';

export { nameWithoutInvisible };

// The longest title and tag name, in characters (code points): a thousand
// hold any title a page, mail or file gives, a hundred any tag name the
// sidebar can show, and both keep list rows, the search index and sync
// records small.
export const MAX_TITLE_CHARS = 1000;
export const MAX_TAG_NAME_CHARS = 100;
export const TAG_NAME_TOO_LONG = 'Der Tag-Name ist zu lang (höchstens 100 Zeichen)';

// The number of code points of a text.
export function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

let graphemes: Intl.Segmenter | null = null;

// The longest start of the text of at most `max` code points that ends
// between two user-perceived characters (a joined emoji, a flag or a
// conjunct stays whole); when even the first is longer, its first `max`
// code points.
export function graphemeStart(text: string, max: number): string {
  if (codePoints(text) <= max) return text;
  graphemes ??= new Intl.Segmenter('und', { granularity: 'grapheme' });
  let end = 0;
  let taken = 0;
  for (const { segment, index } of graphemes.segment(text)) {
    const n = codePoints(segment);
    if (taken + n > max) {
      if (index === 0) return Array.from(text).slice(0, max).join('');
      break;
    }
    taken += n;
    end = index + segment.length;
  }
  return text.slice(0, end);
}

// White space at either end of a text (Unicode White_Space, as the store
// trims).
const SPACE = '[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const ENDS = new RegExp(`^${SPACE}+|${SPACE}+$`, 'gu');

// True when the text starts with the "#" of a keycap: a "#" followed by
// U+FE0F (emoji style), U+FE0E (text style) or U+20E3 (the keycap mark).
// Such a "#" is part of the character shown and marks no tag.
export function keycapNumberSign(text: string): boolean {
  return /^#[\ufe0e\ufe0f\u20e3]/.test(text);
}

// The one rule of tag names, for every name a tag takes (made, renamed,
// imported, pulled, stored by an earlier version): invisible characters
// removed (a control character would be lost on the way through an ENEX
// file and make a second tag when it comes back), trimmed, leading "#"
// removed (not the one of a keycap: "#" marks a tag where a name is typed
// or read), trimmed again; '' when it shows nothing. A clean name comes out
// unchanged.
export function cleanTagName(name: string): string {
  let clean = nameWithoutInvisible(name).replace(ENDS, '');
  for (;;) {
    let rest = clean;
    while (rest.startsWith('#') && !keycapNumberSign(rest)) rest = rest.slice(1);
    if (rest === clean) break;
    // Again from the start: what follows a "#" may be blanks, another "#"
    // or a character that showed nothing only beside the "#".
    clean = nameWithoutInvisible(rest).replace(ENDS, '');
  }
  return showsSomething(clean) ? clean : '';
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&quot;'));
}

// A title cut to MAX_TITLE_CHARS, and the rest as a paragraph of note HTML
// (line breaks as <br>) for the start of the content; '' when it fits.
export function cutTitle(title: string): { title: string; rest: string } {
  let units = 0;
  let n = 0;
  for (const ch of title) {
    if (n === MAX_TITLE_CHARS) break;
    units += ch.length;
    n++;
  }
  if (units === title.length) return { title, rest: '' };
  return {
    title: title.slice(0, units),
    rest: '<p>' + escapeHtml(title.slice(units)).replace(/\n/g, '<br>') + '</p>',
  };
}

// Control characters (C0, DEL, C1) out of a text; in a title tab and line
// ends stay (an ENEX or Markdown file carries them) and the other white-space
// controls become blanks.
function withoutControls(text: string, spacesAsBlanks: boolean): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => {
    if (!spacesAsBlanks) return '';
    if (c === '\t' || c === '\n' || c === '\r') return c;
    return c === '\u000b' || c === '\u000c' || c === '\u0085' ? ' ' : '';
  });
}

// A title as it is stored (after cutTitle), the same as the program's.
export function titleWithoutControls(title: string): string {
  return withoutControls(title, true);
}

// A source address as it is stored: control characters removed.
export function urlWithoutControls(url: string): string {
  return withoutControls(url, false);
}
