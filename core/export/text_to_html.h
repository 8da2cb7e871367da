// Markdown and plain text to note HTML, for imported text files.
#pragma once

#include <string>
#include <string_view>

namespace pelvarix {

// One block's text: escaped, then code spans, bold, italic and web links.
// A backslash before ASCII punctuation stands for that character as text.
std::string inline_markdown(std::string_view text);
// Plain text as Markdown reads it: backslash escapes undone ("\_" is "_")
// and numeric character references decoded ("&#9;" and "&#x9;" are a tab).
std::string unescape_markdown(std::string_view text);
// A line-based Markdown converter: headings, fenced code, quotes, bullet,
// numbered and task lists, tables with a delimiter row, rules and one
// paragraph per line; the answer is sanitised.
std::string markdown_to_html(std::string_view text);
// Paragraphs at blank lines, line breaks within them; CRLF and CR line ends
// count as LF. The caller sanitises the answer.
std::string text_to_html(std::string_view text);

}  // namespace pelvarix
