// The rule for attachment and tag names, the same as the program's own:
// characters that show nothing (controls, format characters such as
// direction marks and zero-width spaces, and every other default-ignorable
// code point) are removed, so that a name cannot show one file type and be
// another, nor two tags look the same.
import joining from './joiningTypes.json';
import pictographic from './pictographic.json';
import variationSequences from './variationSequences.json';

const INVISIBLE = /[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}]/u;
const INVISIBLE_ALL = /[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}]/gu;
// A surrogate without its partner, as a lone code unit.
const LONE_SURROGATE = /\p{Cs}/gu;

// The prepended concatenation marks (the Arabic number sign and its kin):
// format characters that show.
const PREPENDED = /^[\u0600-\u0605\u06dd\u070f\u0890\u0891\u08e2\u{110bd}\u{110cd}]$/u;

// True for one code point that shows nothing.
export function isInvisible(char: string): boolean {
  return INVISIBLE.test(char) && !PREPENDED.test(char);
}

// The text without invisible characters; a lone surrogate becomes U+FFFD.
export function withoutInvisible(text: string): string {
  return text.replace(LONE_SURROGATE, '\ufffd').replace(INVISIBLE_ALL, (c) => (PREPENDED.test(c) ? c : ''));
}

const EMOJI_MODIFIER = /^[\u{1f3fb}-\u{1f3ff}]$/u;
const VARIATION_SELECTOR = /^[\ufe00-\ufe0f\u{e0100}-\u{e01ef}]$/u;
const TAG_CHARACTER = /^[\u{e0020}-\u{e007f}]$/u;
const SPACE = /^\p{White_Space}$/u;

// The code points of a list of hexadecimal ranges ("620 62A-62E").
function rangeSet(list: string): (c: number) => boolean {
  const bounds: number[] = [];
  for (const item of list.split(' ')) {
    const [lo, hi] = item.split('-');
    bounds.push(parseInt(lo, 16), parseInt(hi ?? lo, 16));
  }
  return (c) => {
    let a = 0;
    let b = bounds.length / 2;
    while (a < b) {
      const m = (a + b) >> 1;
      if (c < bounds[2 * m]) b = m;
      else if (c > bounds[2 * m + 1]) a = m + 1;
      else return true;
    }
    return false;
  };
}

// The code points of a list of ranges, each its distance from the end of
// the one before and, after a '+', how many more, in base 36.
function deltaSet(list: string): (c: number) => boolean {
  const items: string[] = [];
  let end = 0;
  for (const item of list.split(' ')) {
    const [gap, more] = item.split('+');
    const lo = end + parseInt(gap, 36);
    end = lo + (more === undefined ? 0 : parseInt(more, 36));
    items.push(lo === end ? lo.toString(16) : `${lo.toString(16)}-${end.toString(16)}`);
  }
  return rangeSet(items.join(' '));
}

// The variation sequences that exist, the table the program has: for each
// range of selectors the characters they change.
const VARIATION_TABLES = Object.entries(variationSequences)
  .filter(([key]) => key !== 'about')
  .map(([key, list]) => {
    const [lo, hi] = key.split('-').map((h) => parseInt(h, 16));
    return { lo, hi: hi ?? lo, bases: deltaSet(list) };
  });

// True when `base` and the variation selector after it are a variation
// sequence Unicode or the Ideographic Variation Database has.
export function hasVariationSequence(base: string, selector: string): boolean {
  const s = selector.codePointAt(0) ?? 0;
  const table = VARIATION_TABLES.find((t) => s >= t.lo && s <= t.hi);
  return table !== undefined && base !== '' && table.bases(base.codePointAt(0) ?? 0);
}

// Extended_Pictographic, the table the program has: the characters an emoji
// joiner sequence is made of; tested one character at a time.
const IN_PICTOGRAPHIC = rangeSet(pictographic.ranges);
const PICTOGRAPHIC = { test: (c: string): boolean => IN_PICTOGRAPHIC(c.codePointAt(0) ?? -1) };

const DUAL = rangeSet(joining.dual);
const LEFT = rangeSet(joining.left);
const RIGHT = rangeSet(joining.right);
const OPAQUE_MARK = rangeSet(joining.opaqueMarks);
const TRANSPARENT_OTHER = rangeSet(joining.transparentOthers);
const VIRAMA = rangeSet(joining.virama);
const MARK_OR_FORMAT = /^[\p{Mn}\p{Me}\p{Cf}]$/u;

// The Unicode joining type the program has: 'D' dual, 'L' left, 'R' right,
// 'T' transparent, 'U' the others.
export function joiningType(char: string): string {
  const c = char.codePointAt(0) ?? 0;
  if (TRANSPARENT_OTHER(c) || (MARK_OR_FORMAT.test(char) && !OPAQUE_MARK(c))) return 'T';
  if (DUAL(c)) return 'D';
  if (LEFT(c)) return 'L';
  return RIGHT(c) ? 'R' : 'U';
}

// True for a virama (canonical combining class 9).
export function isVirama(char: string): boolean {
  return VIRAMA(char.codePointAt(0) ?? 0);
}

// The scripts that have a virama (canonical combining class 9).
export const VIRAMA_SCRIPTS = [
  'Ahom', 'Balinese', 'Batak', 'Bengali', 'Bhaiksuki', 'Brahmi', 'Chakma', 'Devanagari', 'Dives_Akuru', 'Dogra',
  'Grantha', 'Gujarati', 'Gunjala_Gondi', 'Gurmukhi', 'Hanunoo', 'Javanese', 'Kaithi', 'Kannada', 'Kawi',
  'Kharoshthi', 'Khmer', 'Khojki', 'Khudawadi', 'Lao', 'Malayalam', 'Masaram_Gondi', 'Meetei_Mayek', 'Modi',
  'Myanmar', 'Nandinagari', 'Newa', 'Oriya', 'Rejang', 'Saurashtra', 'Sharada', 'Siddham', 'Sinhala', 'Soyombo',
  'Sundanese', 'Syloti_Nagri', 'Tagalog', 'Tai_Tham', 'Takri', 'Tamil', 'Telugu', 'Thai', 'Tibetan', 'Tifinagh',
  'Tirhuta', 'Zanabazar_Square',
].map((name) => new RegExp(`^\\p{Script=${name}}$`, 'u'));

// A letter of the virama's script: a joiner between them asks for another
// form of the conjunct (Bengali ra with ya-phala, Sinhala touching letters).
function isConsonantOf(letter: string, virama: string): boolean {
  if (!LETTER.test(letter)) return false;
  const script = VIRAMA_SCRIPTS.find((s) => s.test(virama));
  return script !== undefined && script.test(letter);
}

// Whether canonical order puts b before a: the grapheme joiner between them
// keeps the order written (Hebrew points).
function reordered(a: string, b: string): boolean {
  return (a + b).normalize('NFD') !== a.normalize('NFD') + b.normalize('NFD');
}

const MONGOLIAN_SELECTOR = /^[\u180b-\u180d\u180f]$/;
const MONGOLIAN = /^\p{Script=Mongolian}$/u;
const LETTER = /^\p{L}$/u;
const VOWEL_JAMO = /^[\u1161-\u11a7\ud7b0-\ud7c6]$/;

function isMongolianLetter(c: string): boolean {
  return MONGOLIAN.test(c) && LETTER.test(c);
}

// Whether chars[from] is a final a or e (a Mongolian letter follows neither
// it nor its variation selectors): the vowel separator before it gives it
// its separated form.
function finalAOrE(chars: string[], from: number): boolean {
  if (chars[from] !== '\u1820' && chars[from] !== '\u1821') return false;
  let k = from + 1;
  while (k < chars.length && MONGOLIAN_SELECTOR.test(chars[k])) k++;
  return k === chars.length || !isMongolianLetter(chars[k]);
}

// Whether a non-joiner between these joins something (IDNA's rule): a
// letter that joins the next one before it, one that joins the one before
// after it, with only transparent characters (marks) between.
function joinsBefore(written: string[]): boolean {
  for (let k = written.length - 1; k >= 0; k--) {
    const t = joiningType(written[k]);
    if (t !== 'T') return t === 'L' || t === 'D';
  }
  return false;
}

function joinsAfter(chars: string[], from: number): boolean {
  for (let k = from; k < chars.length; k++) {
    const t = joiningType(chars[k]);
    if (t !== 'T') return t === 'R' || t === 'D';
  }
  return false;
}

// One pass of the rule over NFC text.
function cleaned(text: string): string {
  const chars = Array.from(text);
  const written: string[] = [];
  let emoji = false; // the last character written is part of an emoji (a pictograph with its modifier or selector)
  for (const [i, c] of chars.entries()) {
    const last = written.length > 0 ? written[written.length - 1] : '';
    const next = i + 1 < chars.length ? chars[i + 1] : '';
    let keep = false;
    if (c === '\u200d') {
      // After a virama it asks for a half form or chillu, unless text of
      // another script follows; between letters it shows the joining form
      // of the one that joins it when the other would not.
      const otherScript = next !== '' && LETTER.test(next) && !isConsonantOf(next, last);
      keep =
        (last !== '' && isVirama(last) && !otherScript) ||
        (next !== '' && isVirama(next) && isConsonantOf(last, next)) ||
        (emoji && last !== '\u200d' && next !== '' && PICTOGRAPHIC.test(next)) ||
        (last !== '\u200d' && joinsBefore(written) !== joinsAfter(chars, i + 1));
    } else if (c === '\u200c') {
      keep = (last !== '' && isVirama(last)) || (joinsBefore(written) && joinsAfter(chars, i + 1));
    } else if (MONGOLIAN_SELECTOR.test(c)) {
      keep = isMongolianLetter(last);
    } else if (c === '\u180e') {
      // The vowel separator before a final a or e gives it its separated form.
      keep = (isMongolianLetter(last) || MONGOLIAN_SELECTOR.test(last)) && finalAOrE(chars, i + 1);
    } else if (c === '\u034f') {
      keep = last !== '' && next !== '' && reordered(last, next);
    } else if (c === '\u2028' || c === '\u2029') {
      // Line and paragraph separators break a line as a line end does.
      written.push(' ');
      emoji = false;
      continue;
    } else if (VARIATION_SELECTOR.test(c)) {
      keep = hasVariationSequence(last, c);
    } else if (c === '\u115f') {
      // The choseong filler before a vowel makes a syllable block of it.
      keep = VOWEL_JAMO.test(next);
    } else if (TAG_CHARACTER.test(c)) {
      keep = last === '\u{1f3f4}' || (TAG_CHARACTER.test(last) && last !== '\u{e007f}');
    } else if (!isInvisible(c)) {
      emoji = PICTOGRAPHIC.test(c) || (emoji && EMOJI_MODIFIER.test(c));
      keep = true;
    } else if (SPACE.test(c)) {
      written.push(' ');
      emoji = false;
      continue;
    }
    if (keep) written.push(c);
  }
  return written.join('');
}

// The one rule for names that are compared and shown as they look (tags,
// attachments, spaces), the same as the program's own: the name in NFC,
// characters that show nothing removed, white-space controls (tab, line
// ends, the line and paragraph separators) as blanks. The invisible
// characters that join or change something stay where they do: the joiner
// U+200D between two emoji, a variation selector after a character it has a
// variation sequence with (hasVariationSequence), tag characters in the flag
// sequence after U+1F3F4, U+200C right after a virama, U+200D right after a
// virama unless a letter of another script follows, U+200D between a letter
// and a virama of its script, U+200C between two letters that join it (as
// IDNA's contextual rule: a letter of joining type L or D before it, R or D
// after it, marks between skipped), U+200D next to a letter that joins it
// where the letter on its other side would not (the letter then shows its
// joining form), the Mongolian free variation selectors after a Mongolian
// letter, the Mongolian vowel separator U+180E between a Mongolian letter
// and a final a or e, the grapheme joiner U+034F between two marks that
// canonical order would swap, and the Hangul choseong filler U+115F before
// a vowel jamo (a syllable block of its own). A lone surrogate becomes
// U+FFFD.
export function nameWithoutInvisible(name: string): string {
  let text = name.replace(LONE_SURROGATE, '\ufffd').normalize('NFC');
  for (;;) {
    // Removing a character can bring characters together that NFC reorders
    // or composes, or that a joiner between them joins anyway; the rule then
    // looks at the text once more.
    const clean = cleaned(text).normalize('NFC');
    if (clean === text) return clean;
    text = clean;
  }
}

// False when the text shows nothing: only white space, invisible
// characters and U+2800 (which shows as a blank); such a name is refused
// or replaced.
export function showsSomething(text: string): boolean {
  for (const c of text) {
    if (!isInvisible(c) && !SPACE.test(c) && c !== '\u2800') return true;
  }
  return false;
}

// The name an attachment is stored under: cleaned, trimmed, and `fallback`
// when it shows nothing.
export function attachmentName(name: string | null | undefined, fallback = 'Anhang'): string {
  const clean = nameWithoutInvisible(name ?? '').trim();
  return showsSomething(clean) ? clean : fallback;
}
