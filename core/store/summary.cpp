#include "core/store/summary.h"

#include <algorithm>

#include "core/util/unicode.h"

namespace pelvarix {

namespace {

// The snippet of text that is valid UTF-8 up to its cut; false when an
// invalid sequence comes first (what follows the cut is never read).
bool snippet_of(std::string_view text, std::string& joined) {
  constexpr size_t kMaxChars = 160;
  joined.reserve(std::min(text.size(), 4 * kMaxChars + 4));
  bool gap = false;
  size_t chars = 0;
  size_t cut = std::string::npos;  // byte length after the 160th character
  const auto ascii_space = [](unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); };
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    char32_t c = static_cast<unsigned char>(text[i]);
    bool space;
    if (c < 0x80) {
      ++i;  // ASCII needs no decoding
      space = ascii_space(static_cast<unsigned char>(c));
    } else {
      if (!utf8_next(text, i, c)) return false;
      space = is_unicode_space(c);
    }
    if (space) {
      gap = !joined.empty();
      continue;
    }
    // The 161st character decides the cut; nothing after it matters.
    if (gap) {
      if (++chars == kMaxChars + 1) {
        cut = joined.size();
        break;
      }
      joined.push_back(' ');
      gap = false;
    }
    if (++chars == kMaxChars + 1) {
      cut = joined.size();
      break;
    }
    // The ASCII characters up to the next blank go in one piece.
    while (i < text.size() && chars < kMaxChars) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0x80 || ascii_space(b)) break;
      ++i;
      ++chars;
    }
    joined.append(text.data() + start, i - start);
  }
  if (cut == std::string::npos) return true;

  joined.resize(cut);
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  joined += "\u2026";
  return true;
}

}  // namespace

std::string make_snippet(std::string_view text) {
  std::string out;
  if (snippet_of(text, out)) return out;
  // Invalid bytes before the cut: the snippet of the lossy decoding.
  out.clear();
  snippet_of(utf8_lossy(text), out);
  return out;
}

}  // namespace pelvarix
