// The Unicode helpers that need GLib's and ICU's character tables.
#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/util/unicode.h"

namespace pelvarix {

namespace {

std::string normalized(std::string_view s) {
  gchar* n = g_utf8_normalize(s.data(), static_cast<gssize>(s.size()), G_NORMALIZE_NFKC);
  if (n == nullptr) return std::string(s);
  std::string out(n);
  g_free(n);
  return out;
}

}  // namespace

bool is_control_or_format(char32_t c) {
  const GUnicodeType t = g_unichar_type(static_cast<gunichar>(c));
  return t == G_UNICODE_CONTROL || t == G_UNICODE_FORMAT;
}

bool is_invisible(char32_t c) {
  // Default_Ignorable_Code_Point (DerivedCoreProperties.txt) beyond Cc and Cf.
  static constexpr std::pair<char32_t, char32_t> kIgnorable[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& [lo, hi] : kIgnorable) {
    if (c >= lo && c <= hi) return true;
  }
  // The prepended concatenation marks (the Arabic number sign and its kin)
  // are format characters that show.
  const bool prepended = (c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F || c == 0x0890 || c == 0x0891 ||
                         c == 0x08E2 || c == 0x110BD || c == 0x110CD;
  return !prepended && is_control_or_format(c);
}

namespace {

// The text with each character appended as `put(out, c, bytes)` decides.
template <class Put>
std::string rebuilt(std::string_view s, Put&& put) {
  const std::string text = utf8_lossy(s);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    char32_t c = 0;
    utf8_next(text, pos, c);
    put(out, c, std::string_view(text).substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::string without_invisible(std::string_view s) {
  return rebuilt(s, [](std::string& out, char32_t c, std::string_view bytes) {
    if (!is_invisible(c)) out.append(bytes);
  });
}

// Extended_Pictographic (emoji-data.txt of Unicode 15): the characters an
// emoji joiner sequence is made of.
bool is_pictographic(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kPictographic[] = {
      {0x00A9, 0x00A9}, {0x00AE, 0x00AE}, {0x203C, 0x203C}, {0x2049, 0x2049}, {0x2122, 0x2122},
      {0x2139, 0x2139}, {0x2194, 0x2199}, {0x21A9, 0x21AA}, {0x231A, 0x231B}, {0x2328, 0x2328},
      {0x2388, 0x2388}, {0x23CF, 0x23CF}, {0x23E9, 0x23F3}, {0x23F8, 0x23FA}, {0x24C2, 0x24C2},
      {0x25AA, 0x25AB}, {0x25B6, 0x25B6}, {0x25C0, 0x25C0}, {0x25FB, 0x25FE}, {0x2600, 0x2605},
      {0x2607, 0x2612}, {0x2614, 0x2685}, {0x2690, 0x2705}, {0x2708, 0x2712}, {0x2714, 0x2714},
      {0x2716, 0x2716}, {0x271D, 0x271D}, {0x2721, 0x2721}, {0x2728, 0x2728}, {0x2733, 0x2734},
      {0x2744, 0x2744}, {0x2747, 0x2747}, {0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755},
      {0x2757, 0x2757}, {0x2763, 0x2767}, {0x2795, 0x2797}, {0x27A1, 0x27A1}, {0x27B0, 0x27B0},
      {0x27BF, 0x27BF}, {0x2934, 0x2935}, {0x2B05, 0x2B07}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50},
      {0x2B55, 0x2B55}, {0x3030, 0x3030}, {0x303D, 0x303D}, {0x3297, 0x3297}, {0x3299, 0x3299},
      {0x1F000, 0x1F0FF}, {0x1F10D, 0x1F10F}, {0x1F12F, 0x1F12F}, {0x1F16C, 0x1F171}, {0x1F17E, 0x1F17F},
      {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1AD, 0x1F1E5}, {0x1F201, 0x1F20F}, {0x1F21A, 0x1F21A},
      {0x1F22F, 0x1F22F}, {0x1F232, 0x1F23A}, {0x1F23C, 0x1F23F}, {0x1F249, 0x1F3FA}, {0x1F400, 0x1F53D},
      {0x1F546, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F774, 0x1F77F}, {0x1F7D5, 0x1F7FF}, {0x1F80C, 0x1F80F},
      {0x1F848, 0x1F84F}, {0x1F85A, 0x1F85F}, {0x1F888, 0x1F88F}, {0x1F8AE, 0x1F8FF}, {0x1F90C, 0x1F93A},
      {0x1F93C, 0x1F945}, {0x1F947, 0x1FAFF}, {0x1FC00, 0x1FFFD},
  };
  if (c < kPictographic[0].first) return false;
  for (const auto& [lo, hi] : kPictographic) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

namespace {

bool is_emoji_modifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }

bool is_variation_selector(char32_t c) { return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF); }

bool is_tag_character(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }

// The characters each range of selectors has variation sequences with.
struct VariationTable {
  char32_t first, last;
  const std::pair<char32_t, char32_t>* bases;
  size_t count;
};

#include "core/util/variation_sequences.inc"

}  // namespace

bool has_variation_sequence(char32_t base, char32_t selector) {
  for (const VariationTable& t : kVariationTables) {
    if (selector < t.first || selector > t.last) continue;
    const auto* end = t.bases + t.count;
    const auto* at = std::upper_bound(t.bases, end, base, [](char32_t c, const auto& r) { return c < r.first; });
    return at != t.bases && base <= (at - 1)->second;
  }
  return false;
}

char joining_type(char32_t c) {
  switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE)) {
    case U_JT_DUAL_JOINING: return 'D';
    case U_JT_LEFT_JOINING: return 'L';
    case U_JT_RIGHT_JOINING: return 'R';
    case U_JT_TRANSPARENT: return 'T';
    case U_JT_JOIN_CAUSING: return 'C';
    default: return 'U';
  }
}

bool is_virama(char32_t c) { return g_unichar_combining_class(static_cast<gunichar>(c)) == 9; }

std::string to_nfc(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);
  }
  // GLib stops at a NUL: each piece between them is normalised on its own
  // (NUL composes with nothing, so the result is the same).
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  for (;;) {
    const size_t nul = s.find('\0', at);
    const std::string_view piece = s.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at);
    gchar* n = g_utf8_normalize(piece.data(), static_cast<gssize>(piece.size()), G_NORMALIZE_NFC);
    if (n == nullptr) {
      out.append(piece);
    } else {
      out.append(n);
      g_free(n);
    }
    if (nul == std::string_view::npos) return out;
    out.push_back('\0');
    at = nul + 1;
  }
}

namespace {

bool is_mongolian_selector(char32_t c) { return (c >= 0x180B && c <= 0x180D) || c == 0x180F; }

bool is_mongolian_letter(char32_t c) {
  return g_unichar_get_script(static_cast<gunichar>(c)) == G_UNICODE_SCRIPT_MONGOLIAN &&
         g_unichar_isalpha(static_cast<gunichar>(c));
}

// Whether chars[from] is a final a or e (a Mongolian letter follows neither
// it nor its variation selectors): the vowel separator before it gives it its
// separated form.
bool final_a_or_e(const std::vector<char32_t>& chars, size_t from) {
  if (from >= chars.size() || (chars[from] != 0x1820 && chars[from] != 0x1821)) return false;
  size_t k = from + 1;
  while (k < chars.size() && is_mongolian_selector(chars[k])) ++k;
  return k == chars.size() || !is_mongolian_letter(chars[k]);
}

bool is_vowel_jamo(char32_t c) { return (c >= 0x1161 && c <= 0x11A7) || (c >= 0xD7B0 && c <= 0xD7C6); }

// A letter of the virama's script: a joiner between them asks for another
// form of the conjunct (Bengali ra with ya-phala, Sinhala touching letters).
bool is_consonant_of(char32_t letter, char32_t virama) {
  if (!g_unichar_isalpha(static_cast<gunichar>(letter))) return false;
  UErrorCode e = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(virama), &e);
  return U_SUCCESS(e) && script > USCRIPT_INHERITED && uscript_getScript(static_cast<UChar32>(letter), &e) == script;
}

std::string nfd(std::string_view s) {
  gchar* n = g_utf8_normalize(s.data(), static_cast<gssize>(s.size()), G_NORMALIZE_NFD);
  std::string out(n ? n : "");
  g_free(n);
  return out;
}

// Whether canonical order puts b before a: the grapheme joiner between them
// keeps the order written (Hebrew points).
bool reordered(char32_t a, char32_t b) {
  std::string sa, sb;
  utf8_append(sa, a);
  utf8_append(sb, b);
  return nfd(sa + sb) != nfd(sa) + nfd(sb);
}

// Whether a non-joiner between these joins something (IDNA's rule): a letter
// that joins the next one before it, one that joins the one before after it,
// with only transparent characters (marks) between.
bool joins_before(const std::vector<char32_t>& written) {
  for (size_t k = written.size(); k > 0; --k) {
    const char t = joining_type(written[k - 1]);
    if (t != 'T') return t == 'L' || t == 'D';
  }
  return false;
}

bool joins_after(const std::vector<char32_t>& chars, size_t from) {
  for (size_t k = from; k < chars.size(); ++k) {
    const char t = joining_type(chars[k]);
    if (t != 'T') return t == 'R' || t == 'D';
  }
  return false;
}

// One pass of the rule over NFC text.
std::string cleaned(const std::string& text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    utf8_next(text, pos, c);
    chars.push_back(c);
  }
  std::string out;
  out.reserve(text.size());
  std::vector<char32_t> written;
  written.reserve(chars.size());
  bool emoji = false;  // the last character written is part of an emoji (a pictograph with its modifier or selector)
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    const char32_t last = written.empty() ? 0 : written.back();
    const char32_t next = i + 1 < chars.size() ? chars[i + 1] : 0;
    bool keep = false;
    if (c == 0x200D) {
      // After a virama it asks for a half form or chillu, unless text of
      // another script follows; between letters it shows the joining form of
      // the one that joins it when the other would not.
      const bool other_script =
          next != 0 && g_unichar_isalpha(static_cast<gunichar>(next)) && !is_consonant_of(next, last);
      keep = (last != 0 && is_virama(last) && !other_script) ||
             (next != 0 && is_virama(next) && is_consonant_of(last, next)) ||
             (emoji && last != 0x200D && next != 0 && is_pictographic(next)) ||
             (last != 0x200D && joins_before(written) != joins_after(chars, i + 1));
    } else if (c == 0x200C) {
      keep = (last != 0 && is_virama(last)) || (joins_before(written) && joins_after(chars, i + 1));
    } else if (is_mongolian_selector(c)) {
      keep = last != 0 && is_mongolian_letter(last);
    } else if (c == 0x180E) {
      // The vowel separator before a final a or e gives it its separated form.
      keep = last != 0 && (is_mongolian_letter(last) || is_mongolian_selector(last)) && final_a_or_e(chars, i + 1);
    } else if (c == 0x034F) {
      keep = last != 0 && next != 0 && reordered(last, next);
    } else if (c == 0x2028 || c == 0x2029) {
      // Line and paragraph separators break a line as a line end does.
      out += ' ';
      written.push_back(' ');
      emoji = false;
      continue;
    } else if (is_variation_selector(c)) {
      keep = has_variation_sequence(last, c);
    } else if (c == 0x115F) {
      // The choseong filler before a vowel makes a syllable block of it.
      keep = is_vowel_jamo(next);
    } else if (is_tag_character(c)) {
      keep = last == 0x1F3F4 || (is_tag_character(last) && last != 0xE007F);
    } else if (!is_invisible(c)) {
      emoji = is_pictographic(c) || (emoji && is_emoji_modifier(c));
      keep = true;
    } else if (is_unicode_space(c)) {
      out += ' ';
      written.push_back(' ');
      emoji = false;
      continue;
    }
    if (keep) {
      utf8_append(out, c);
      written.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string name_without_invisible(std::string_view s) {
  std::string text = to_nfc(utf8_lossy(s));
  for (;;) {
    // Removing a character can bring characters together that NFC reorders
    // or composes, or that a joiner between them joins anyway; the rule then
    // looks at the text once more.
    std::string clean = to_nfc(cleaned(text));
    if (clean == text) return clean;
    text = std::move(clean);
  }
}

bool shows_something(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    if (!utf8_next(s, pos, c)) return true;
    // U+2800 (the empty Braille pattern) shows as a blank.
    if (!is_invisible(c) && !is_unicode_space(c) && c != 0x2800) return true;
  }
  return false;
}

size_t code_point_count(std::string_view s) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    if (!utf8_next(s, pos, c)) ++pos;
    ++n;
  }
  return n;
}

size_t code_point_prefix(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    char32_t c = 0;
    if (!utf8_next(s, pos, c)) ++pos;
  }
  return pos;
}

namespace {

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Characters that stay with the one before them (Grapheme_Extend and
// SpacingMark, and the joiners).
bool extends(char32_t c) {
  if (c == 0x200C || c == 0x200D || is_emoji_modifier(c) || is_tag_character(c) || c == 0xFF9E || c == 0xFF9F)
    return true;
  return g_unichar_ismark(static_cast<gunichar>(c)) != 0;
}

// Characters that stay with the one after them.
bool prepends(char32_t c) {
  return (c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F || c == 0x0890 || c == 0x0891 || c == 0x08E2 ||
         c == 0x0D4E || c == 0x110BD || c == 0x110CD;
}

enum class Jamo { None, L, V, T, LV, LVT };

Jamo jamo(char32_t c) {
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0xA960 && c <= 0xA97C)) return Jamo::L;
  if ((c >= 0x1160 && c <= 0x11A7) || (c >= 0xD7B0 && c <= 0xD7C6)) return Jamo::V;
  if ((c >= 0x11A8 && c <= 0x11FF) || (c >= 0xD7CB && c <= 0xD7FB)) return Jamo::T;
  if (c >= 0xAC00 && c <= 0xD7A3) return (c - 0xAC00) % 28 == 0 ? Jamo::LV : Jamo::LVT;
  return Jamo::None;
}

// Whether a user-perceived character ends between chars[i - 1] and chars[i].
bool boundary_before(const std::vector<char32_t>& chars, size_t i) {
  const char32_t a = chars[i - 1], b = chars[i];
  if (a == '\r' && b == '\n') return false;
  if (extends(b) || prepends(a) || a == 0x200D) return false;
  // A virama joins the consonants around it into one conjunct.
  if (g_unichar_combining_class(static_cast<gunichar>(a)) == 9 && g_unichar_isalpha(static_cast<gunichar>(b)))
    return false;
  const Jamo ja = jamo(a), jb = jamo(b);
  if (ja == Jamo::L && (jb == Jamo::L || jb == Jamo::V || jb == Jamo::LV || jb == Jamo::LVT)) return false;
  if ((ja == Jamo::LV || ja == Jamo::V) && (jb == Jamo::V || jb == Jamo::T)) return false;
  if ((ja == Jamo::LVT || ja == Jamo::T) && jb == Jamo::T) return false;
  if (is_regional_indicator(a) && is_regional_indicator(b)) {
    // Flags are pairs: a boundary after an even run of indicators.
    size_t run = 0;
    for (size_t k = i; k > 0 && is_regional_indicator(chars[k - 1]); --k) ++run;
    return run % 2 == 0;
  }
  return true;
}

}  // namespace

size_t grapheme_prefix(std::string_view s, size_t n) {
  if (n == 0) return 0;
  std::vector<char32_t> chars;
  std::vector<size_t> ends;  // the byte offset after each code point
  size_t pos = 0;
  while (pos < s.size() && chars.size() <= n) {
    char32_t c = 0;
    if (!utf8_next(s, pos, c)) {
      ++pos;
      c = 0xFFFD;
    }
    chars.push_back(c);
    ends.push_back(pos);
  }
  if (chars.size() <= n) return s.size();
  for (size_t k = n; k > 0; --k) {
    if (boundary_before(chars, k)) return ends[k - 1];
  }
  return ends[n - 1];
}

bool mixes_scripts(std::string_view utf8) {
  // The scripts seen, as bits of the combinations allowed together.
  enum : unsigned { kLatin = 1, kHan = 2, kKana = 4, kBopomofo = 8, kHangul = 16, kOther = 32 };
  unsigned seen = 0;
  GUnicodeScript other = G_UNICODE_SCRIPT_COMMON;
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = 0;
    if (!utf8_next(utf8, pos, c)) return true;
    const GUnicodeScript script = g_unichar_get_script(static_cast<gunichar>(c));
    switch (script) {
      case G_UNICODE_SCRIPT_COMMON:
      case G_UNICODE_SCRIPT_INHERITED:
        break;
      case G_UNICODE_SCRIPT_LATIN: seen |= kLatin; break;
      case G_UNICODE_SCRIPT_HAN: seen |= kHan; break;
      case G_UNICODE_SCRIPT_HIRAGANA:
      case G_UNICODE_SCRIPT_KATAKANA: seen |= kKana; break;
      case G_UNICODE_SCRIPT_BOPOMOFO: seen |= kBopomofo; break;
      case G_UNICODE_SCRIPT_HANGUL: seen |= kHangul; break;
      default:
        if ((seen & kOther) != 0 && script != other) return true;
        seen |= kOther;
        other = script;
        break;
    }
  }
  if ((seen & kOther) != 0) return seen != kOther;
  // Kana, Bopomofo and Hangul each go with Latin and Han, not with each other.
  const unsigned east = seen & (kKana | kBopomofo | kHangul);
  return (east & (east - 1)) != 0;
}

std::string fold_key(std::string_view utf8) {
  const std::string nfkc = normalized(utf8);
  gchar* f = g_utf8_casefold(nfkc.data(), static_cast<gssize>(nfkc.size()));
  std::string folded = f ? std::string(f) : nfkc;
  g_free(f);
  folded = normalized(folded);
  // "İ" folds to "i" with a combining dot above; "ı" stays as it is.
  std::string out;
  out.reserve(folded.size());
  size_t pos = 0;
  while (pos < folded.size()) {
    char32_t c = 0;
    if (!utf8_next(folded, pos, c)) {
      out.push_back(folded[pos++]);
      continue;
    }
    if (c == 0x0131) c = U'i';
    if (c == 0x0307 && !out.empty() && out.back() == 'i') continue;
    utf8_append(out, c);
  }
  return out;
}

namespace {

// GLib's answer `g` (freed here) in NFC.
std::string nfc_of(gchar* g) {
  gchar* n = g_utf8_normalize(g, -1, G_NORMALIZE_NFC);
  std::string out(n ? n : g);
  g_free(n);
  g_free(g);
  return out;
}

}  // namespace

std::string lower_nfc(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  if (!is_valid_utf8(text)) return std::string(text);
  return nfc_of(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
}

std::string folded_nfc(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string(text);
  return nfc_of(g_utf8_casefold(text.data(), static_cast<gssize>(text.size())));
}

}  // namespace pelvarix
