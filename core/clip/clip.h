// Article extraction: the main content of a web page as note HTML.
// Pure functions; no store, no state, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelvarix::clip {

struct ClippedPage {
  std::string title;    // trimmed; may be empty
  std::string content;  // sanitised note HTML, with the source footer when an address was given
};

// Finds the element most likely to hold the article, keeps its inner HTML
// without clutter, makes image sources and link targets absolute against
// `address`, sanitises the result and appends the source footer. Never fails.
ClippedPage clip_page(std::string_view page_html, const std::optional<std::string>& address);

// A link or image address made absolute against the page address by plain
// text joining (no dot segments resolved).
std::string absolute_url(std::string_view value, const std::optional<std::string>& address);

// `<hr><p>Quelle: <a href="{address}">{address}</a></p>` with the address escaped.
std::string source_footer(std::string_view address);

namespace detail {
// clip_page without reusing parsed trees: every step on the text. The same
// result, slower; for comparison in tests.
ClippedPage clip_page_by_text(std::string_view page_html, const std::optional<std::string>& address);
}  // namespace detail

}  // namespace pelvarix::clip
