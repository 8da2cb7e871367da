// Note HTML: sanitising, plain text, task counts, thumbnail and the two small
// text helpers. All functions are pure, never fail and are safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelvarix {

// Reduces HTML to the note allow-list of elements, attributes and URL
// schemes (no data: links), drops the style declarations that place an
// element over the page or load something, and writes it back in the
// standard serialisation.
std::string sanitize_html(std::string_view html);

// Plain text of (sanitised) note HTML: one line per block, at most one empty
// line in a row, trimmed; inline elements (b, em, a, code …) leave no blank
// where they begin or end, any other element leaves one.
std::string html_to_text(std::string_view html);

// Decodes &nbsp; (to a blank), &lt; &gt; &quot; &#39; &#x27; and &amp;, each
// exactly once; no other entity.
std::string decode_entities(std::string_view text);

// Escapes & < > and " for use in HTML text and attribute values.
std::string escape_html(std::string_view text);

// Open and done task items: li elements with data-type="taskItem", done when
// data-checked="true".
std::pair<int64_t, int64_t> count_todos(std::string_view html);

// The attachment id of the first img carrying a non-empty data-attachment-id.
std::optional<std::string> thumbnail_of(std::string_view html);

}  // namespace pelvarix
