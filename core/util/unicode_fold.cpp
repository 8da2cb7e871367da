// The Unicode helpers that need GLib's character tables.
#include <glib.h>

#include <utility>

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
  return is_control_or_format(c);
}

std::string without_invisible(std::string_view s) {
  const std::string text = utf8_lossy(s);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    char32_t c = 0;
    utf8_next(text, pos, c);
    if (!is_invisible(c)) out.append(text, start, pos - start);
  }
  return out;
}

std::string name_without_invisible(std::string_view s) {
  const std::string text = utf8_lossy(s);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    char32_t c = 0;
    utf8_next(text, pos, c);
    const bool emoji_part = c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0020 && c <= 0xE007F) ||
                            (c >= 0xE0100 && c <= 0xE01EF);
    if (emoji_part || !is_invisible(c)) {
      out.append(text, start, pos - start);
    } else if (is_unicode_space(c)) {
      out += ' ';
    }
  }
  return out;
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

}  // namespace pelvarix
