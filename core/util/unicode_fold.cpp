// The Unicode helpers that need GLib's character tables.
#include <glib.h>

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
