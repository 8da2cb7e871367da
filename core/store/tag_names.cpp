#include "core/store/tag_names.h"

#include "core/util/unicode.h"

namespace pelvarix {

std::string clean_tag_name(std::string_view name) {
  std::string visible = name_without_invisible(name);
  for (;;) {
    std::string_view t = trim_ws(visible);
    // The "#" of a keycap stays.
    const size_t before = t.size();
    while (!t.empty() && t.front() == '#' && !keycap_number_sign(t)) t.remove_prefix(1);
    if (t.size() == before) {
      visible = std::string(t);
      break;
    }
    // Again from the start: what follows a "#" may be blanks, another "#"
    // or a character that showed nothing only beside the "#".
    visible = name_without_invisible(t);
  }
  return shows_something(visible) ? visible : std::string();
}

bool keycap_number_sign(std::string_view text) {
  if (!text.starts_with('#')) return false;
  text.remove_prefix(1);
  return text.starts_with("\uFE0F") || text.starts_with("\uFE0E") || text.starts_with("\u20E3");
}

std::string cut_tag_name_start(std::string_view clean, size_t max_chars) {
  for (size_t pos = 0; pos < clean.size();) {
    const size_t start = pos;
    char32_t c = 0;
    if (!utf8_next(clean, pos, c)) ++pos;
    if (shows_something(clean.substr(start, pos - start))) {
      clean.remove_prefix(start);
      break;
    }
  }
  return std::string(trim_ws_end(clean.substr(0, grapheme_prefix(clean, max_chars))));
}

}  // namespace pelvarix
