// Unicode helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace pelvarix {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// True when `a` with ASCII letters in lower case is `lower`.
bool ascii_iequal(std::string_view a, std::string_view lower);

// Removes leading and trailing Unicode White_Space from UTF-8 text.
// Bytes that are not valid UTF-8 are never treated as space.
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes one code point at `pos`; on success advances `pos` and returns true.
bool utf8_next(std::string_view s, size_t& pos, char32_t& out);

// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t c);

// True for control characters (general category Cc, C0 and C1) and
// invisible formatting characters (Cf: zero-width space and joiners, the
// byte order mark, the soft hyphen, direction marks, ...).
bool is_control_or_format(char32_t c);

// True for control and format characters and for every other code point
// that is invisible by default (Default_Ignorable_Code_Point: variation
// selectors, the combining grapheme joiner, Hangul fillers, ...); not for
// the format characters that show (the prepended concatenation marks such
// as the Arabic number sign U+0600).
bool is_invisible(char32_t c);

// The text without invisible characters (see is_invisible); invalid UTF-8
// is replaced as utf8_lossy does.
std::string without_invisible(std::string_view s);

// The one rule for names that are compared and shown as they look (tags,
// attachments, spaces): the name in NFC, characters that show nothing (see
// is_invisible) removed, white-space controls (tab, line ends) and the line
// and paragraph separators as blanks. The invisible characters that join or
// change something stay where they do: the joiner U+200D between two emoji,
// a variation selector after a character it has a variation sequence with
// (has_variation_sequence), tag characters in the flag sequence after
// U+1F3F4, U+200C right after a virama, U+200D right after a virama unless
// a letter of another script follows, U+200D between a letter and a virama
// of its script (Bengali ra with ya-phala, Sinhala touching letters),
// U+200C between two letters that join it (as IDNA's contextual rule: a
// letter of joining type L or D before it, R or D after it, marks between
// skipped), U+200D next to a letter that joins it where the letter on its
// other side would not (the letter then shows its joining form), the
// Mongolian free variation selectors after a Mongolian letter, the
// Mongolian vowel separator U+180E between a Mongolian letter and a final
// a or e, the grapheme joiner U+034F between two marks that canonical order
// would swap, and the Hangul choseong filler U+115F before a vowel jamo (a
// syllable block of its own). Invalid UTF-8 is replaced as utf8_lossy does.
// A cleaned name is left as it is.
std::string name_without_invisible(std::string_view s);

// The Unicode joining type (ArabicShaping.txt): 'D' dual, 'L' left, 'R'
// right, 'T' transparent, 'C' join causing, 'U' non-joining.
char joining_type(char32_t c);

// True for a virama (canonical combining class 9).
bool is_virama(char32_t c);

// True for an Extended_Pictographic character (emoji-data.txt of Unicode 15;
// the page has the same table in ui/src/api/pictographic.json).
bool is_pictographic(char32_t c);

// True when `base` followed by the variation selector `selector` is a
// variation sequence Unicode or the Ideographic Variation Database has (the
// page has the same table in ui/src/api/variationSequences.json).
bool has_variation_sequence(char32_t base, char32_t selector);

// The text in NFC; text that is not UTF-8 stays as it is.
std::string to_nfc(std::string_view s);

// False when the text shows nothing: only white space, invisible
// characters and U+2800 (which shows as a blank); such a name is refused
// or replaced. Invalid UTF-8 shows as U+FFFD.
bool shows_something(std::string_view s);

// The number of code points (an invalid byte counts as one).
size_t code_point_count(std::string_view s);
// The length in bytes of the first `n` code points (all of `s` when it has
// fewer); never ends inside a character.
size_t code_point_prefix(std::string_view s, size_t n);
// The length in bytes of the longest start of at most `n` code points that
// ends between two user-perceived characters: marks stay with their base,
// joined emoji and flags stay whole, an Indic consonant stays with the
// virama and consonant joined to it, Hangul jamo stay in their syllable.
// When even the first such character is longer, the first `n` code points.
size_t grapheme_prefix(std::string_view s, size_t n);

// True when the text mixes letters of scripts that do not belong together
// (Unicode's "highly restrictive" level): Common and Inherited characters
// go with any script, and Latin, Han, Hiragana and Katakana, Latin, Han and
// Bopomofo, or Latin, Han and Hangul may be used together. Invalid UTF-8
// counts as mixed.
bool mixes_scripts(std::string_view utf8);

// A form under which texts that differ only in Unicode case or in
// compatibility forms are equal: NFKC, full case folding, NFKC again, with
// the Turkic dotted and dotless i folded to "i" as well. Valid UTF-8 only.
std::string fold_key(std::string_view utf8);

// Unicode lower case in NFC; text that is not UTF-8 stays as it is.
std::string lower_nfc(std::string_view text);

// Full case folding, then NFC; text that is not UTF-8 stays as it is.
std::string folded_nfc(std::string_view text);

}  // namespace pelvarix
