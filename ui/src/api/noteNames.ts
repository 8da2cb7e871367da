// The rules for note titles and tag names, the same as the program's own.
import { isInvisible } from './attachmentName';

// The longest title and tag name, in characters (code points): a thousand
// hold any title a page, mail or file gives, a hundred any tag name the
// sidebar can show, and both keep list rows, the search index and sync
// records small.
export const MAX_TITLE_CHARS = 1000;
export const MAX_TAG_NAME_CHARS = 100;
export const TAG_NAME_TOO_LONG = 'Der Tag-Name ist zu lang (höchstens 100 Zeichen)';

// The joiner, the variation selectors and the tag characters build emoji
// sequences; they stay although they show nothing on their own.
const EMOJI_PART = /^[\u200d\ufe00-\ufe0f\u{e0020}-\u{e007f}\u{e0100}-\u{e01ef}]$/u;

// The number of code points of a text.
export function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

// A name without the characters that show nothing: white-space controls
// (tab, line ends) become blanks, emoji parts stay, a lone surrogate
// becomes U+FFFD.
export function nameWithoutInvisible(name: string): string {
  let out = '';
  for (const ch of name) {
    if (ch.length === 1 && ch >= '\ud800' && ch <= '\udfff') out += '\ufffd';
    else if (EMOJI_PART.test(ch) || !isInvisible(ch)) out += ch;
    else if (/^[\t\n\v\f\r\u0085]$/.test(ch)) out += ' ';
  }
  return out;
}

// A tag name as a tag is made with it: invisible characters removed (a
// control character would be lost on the way through an ENEX file and make
// a second tag when it comes back), trimmed, leading "#" removed, trimmed
// again.
export function cleanTagName(name: string): string {
  return nameWithoutInvisible(name).trim().replace(/^#+/, '').trim();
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
