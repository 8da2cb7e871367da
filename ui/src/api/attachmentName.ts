// The rule for attachment names, the same as the program's own: characters
// that show nothing (controls, format characters such as direction marks
// and zero-width spaces, and every other default-ignorable code point) are
// removed, so that a name cannot show one file type and be another.

const INVISIBLE = /[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}]/u;
const INVISIBLE_ALL = /[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}]/gu;
// A surrogate without its partner, as a lone code unit.
const LONE_SURROGATE = /\p{Cs}/gu;

// True for one code point that shows nothing.
export function isInvisible(char: string): boolean {
  return INVISIBLE.test(char);
}

// The text without invisible characters; a lone surrogate becomes U+FFFD.
export function withoutInvisible(text: string): string {
  return text.replace(LONE_SURROGATE, '\ufffd').replace(INVISIBLE_ALL, '');
}

// The name an attachment is stored under: cleaned, trimmed, and `fallback`
// when nothing is left.
export function attachmentName(name: string | null | undefined, fallback = 'Anhang'): string {
  return withoutInvisible(name ?? '').trim() || fallback;
}
