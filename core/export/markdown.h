// Note HTML to Markdown (CommonMark with the GFM table, task list and
// strikethrough extensions).
#pragma once

#include <string>
#include <string_view>

namespace pelvarix::exporting {

// Headings, paragraphs, lists (nested, numbered with their start), task
// items ("- [x] " / "- [ ] ", both attribute orders, with or without the
// editor's checkbox markup), tables, block quotes, code blocks, rules,
// links, images, emphasis, strikethrough and code spans. Text is escaped so
// that it reads back as the same text; white space runs collapse as in
// HTML. The result has no leading or trailing white space. Never fails.
std::string html_to_markdown(std::string_view html);

// The Markdown file of a note: "# {title}\n\n{markdown}\n", the title
// "Ohne Titel" when it shows nothing.
std::string markdown_file(std::string_view title, std::string_view note_html);

}  // namespace pelvarix::exporting
