// Bounds the markup of HTML before it reaches the parser.
//
// The parser's work grows with the square of the nesting depth, with the
// number of formatting elements that it has to reopen after each block, and
// with the square of the number of attributes of one tag. All three are
// capped: start tags (with their end tags) that would exceed the depth or
// formatting limits are dropped, and so are attributes beyond the limit.
//
// The depth follows a simplified model of the HTML tree builder: implied end
// tags of p, li, dd, dt, headings, options and table parts, scope rules of
// end tags, and formatting elements (b, i, a, font, ...) that stay active
// after their block closes and come back with the next text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelvarix::html {

struct MarkupLimits {
  // Open elements, counting the formatting elements the parser will reopen.
  std::size_t max_depth = 512;
  // Active formatting elements at the top level or inside one table cell.
  std::size_t max_formatting = 16;
  // Attributes of one tag.
  std::size_t max_attributes = 256;
};

// The input with the tags and attributes beyond the limits removed, or
// nothing when the input stays within them (the usual case, which copies
// nothing).
std::optional<std::string> limit_markup(std::string_view html, const MarkupLimits& limits = {});

// The start tags of HTML up to a number, read as the parser reads them
// (not inside comments, raw text or attribute values): `end` is the offset
// of the first start tag beyond `max_elements`, so that the text before it
// holds every earlier tag whole, or the size when all fit; `elements` is how
// many start tags lie before `end`.
struct ElementBudget {
  std::size_t end = 0;
  std::size_t elements = 0;
};
ElementBudget element_budget(std::string_view html, std::size_t max_elements);

}  // namespace pelvarix::html
