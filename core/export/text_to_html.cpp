/*
 * Turns imported text into note HTML. markdown_to_html reads Markdown line by line; it tracks
 * which list kind is open and whether a code fence is open, and passes each block's text to
 * inline_markdown. inline_markdown first sets code spans and backslash escapes aside as finished
 * HTML, leaving numbered private-use markers in their place. It then escapes the rest, applies
 * regex replacements for bold, italic and links, and restores the held pieces with put_back.
 * Tables are found by looking one line ahead for a delimiter row. text_to_html builds paragraphs
 * and line breaks from plain text.
 */
#include "core/export/text_to_html.h"

#include <re2/re2.h>

#include "core/html/html.h"
#include "core/util/escapes.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

// Bold is lazy, so "**a** and **b**" gives two strong elements. Italic needs a non-star character
// or the line start before the opening star, and that character is written back. Links accept only
// http or https URLs with no white space.
struct InlinePatterns {
  RE2 bold{"\\*\\*(.+?)\\*\\*"};
  RE2 italic{"(^|[^*])\\*([^*]+)\\*"};
  RE2 link{"\\[([^\\]]+)\\]\\((https?://[^)\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]+)\\)"};
};

const InlinePatterns& inline_patterns() {
  // A function-local static, so the patterns are compiled once on first use.
  static const InlinePatterns p;
  return p;
}

enum class List { None, Bullet, Numbered, Task };

// Closing when no list is open writes nothing. The state always ends as None.
void close_list(std::string& out, List& open) {
  if (open == List::Numbered) out += "</ol>";
  if (open == List::Bullet || open == List::Task) out += "</ul>";
  open = List::None;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The ASCII punctuation ranges: "!" to "/", ":" to "@", "[" to "`", and "{" to "~".
bool ascii_punct(char c) { return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~'); }

// Stand-ins for pieces that no other mark may touch: a private-use
// character, the piece's number, another private-use character.
constexpr std::string_view kHeldOpen = "\uE000", kHeldClose = "\uE001";

// The marker holds the piece's decimal index, so the first held piece is open, "0", close.
void hold(std::string& work, std::vector<std::string>& held, std::string html) {
  work += kHeldOpen;
  work += std::to_string(held.size());
  work += kHeldClose;
  held.push_back(std::move(html));
}

// Markers are replaced in order of appearance with held[number]; the text between them is copied
// unchanged.
std::string put_back(std::string_view s, const std::vector<std::string>& held) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t at = s.find(kHeldOpen); at != std::string_view::npos; at = s.find(kHeldOpen, pos)) {
    const size_t close = s.find(kHeldClose, at);
    out.append(s.substr(pos, at - pos));
    const std::string_view number = s.substr(at + kHeldOpen.size(), close - at - kHeldOpen.size());
    out += held[static_cast<size_t>(std::stoul(std::string(number)))];
    pos = close + kHeldClose.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The cells of a table line: split at "|" not escaped, the outer ones gone.
std::vector<std::string_view> table_cells(std::string_view line) {
  // Example: "| a | b\|c |" gives "a" and "b\|c". The escaped pipe keeps its backslash for
  // inline_markdown to resolve. A line without outer pipes, such as "a|b", also splits.
  std::string_view t = trim_ws(line);
  if (starts_with(t, "|")) t.remove_prefix(1);
  if (!t.empty() && t.back() == '|' && !(t.size() >= 2 && t[t.size() - 2] == '\\')) t.remove_suffix(1);
  std::vector<std::string_view> cells;
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Skipping the character after a backslash keeps "\|" from splitting a cell.
      ++i;
    } else if (t[i] == '|') {
      cells.push_back(trim_ws(t.substr(start, i - start)));
      start = i + 1;
    }
  }
  cells.push_back(trim_ws(t.substr(start)));
  return cells;
}

// "| --- | :-: |": every cell dashes with optional colons at the ends.
bool delimiter_row(std::string_view line) {
  const std::string_view t = trim_ws(line);
  // Both a "-" and a "|" are required, so a bare "---" stays a rule.
  if (t.find('-') == std::string_view::npos || t.find('|') == std::string_view::npos) return false;
  for (std::string_view cell : table_cells(t)) {
    if (starts_with(cell, ":")) cell.remove_prefix(1);
    if (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
    // ":--" and "---:" pass; a cell that is only ":" is empty after trimming and fails.
    if (cell.empty() || cell.find_first_not_of('-') != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string inline_markdown(std::string_view text) {
  // Code spans and escaped characters are held aside first, so that no
  // other mark reads inside them.
  std::vector<std::string> held;
  std::string work;
  work.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "\*" is held as an escaped "*", so it cannot open emphasis afterwards.
    if (c == '\\' && i + 1 < text.size() && ascii_punct(text[i + 1])) {
      hold(work, held, escape_html(text.substr(i + 1, 1)));
      ++i;
    } else if (c == '`') {
      const size_t close = text.find('`', i + 1);
      // An unmatched backtick, or "``" with nothing between, stays literal text. A span ends at
      // the next backtick.
      if (close == std::string_view::npos || close == i + 1) {
        work += c;
        continue;
      }
      hold(work, held, "<code>" + escape_html(text.substr(i + 1, close - i - 1)) + "</code>");
      i = close;
    } else if (text.substr(i, kHeldOpen.size()) == kHeldOpen || text.substr(i, kHeldClose.size()) == kHeldClose) {
      hold(work, held, std::string(text.substr(i, kHeldOpen.size())));
      // Private-use characters already in the input are held as themselves so they cannot be read
      // as markers. Both markers are three UTF-8 bytes long, so this step covers either one.
      i += kHeldOpen.size() - 1;
    } else {
      work += c;
    }
  }
  const InlinePatterns& p = inline_patterns();
  std::string out = escape_html(work);
  // Escaping comes first, then bold before italic, so that "**" pairs are used up before single
  // stars are matched.
  RE2::GlobalReplace(&out, p.bold, "<strong>\\1</strong>");
  RE2::GlobalReplace(&out, p.italic, "\\1<em>\\2</em>");
  RE2::GlobalReplace(&out, p.link, "<a href=\"\\2\">\\1</a>");
  return put_back(out, held);
}

std::string unescape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && ascii_punct(text[i + 1])) {
      ++i;
    } else if (text[i] == '&') {
      // A recognised reference is decoded and skipped over whole. Any other "&" is copied as it
      // is.
      if (const auto ref = numeric_reference(text.substr(i), ReferenceRules::Markdown)) {
        utf8_append(out, ref->code);
        i += ref->length - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string markdown_to_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  List open = List::None;
  bool fence = false;
  size_t start = 0;
  // The line that begins at `from` (without its line end) and where the
  // next one begins, past the end for the last line.
  auto line_at = [&](size_t from) -> std::pair<std::string_view, size_t> {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) return {text.substr(from), text.size() + 1};
    std::string_view l = text.substr(from, end - from);
    // A CRLF line end loses its CR in the look-ahead as well.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return {l, end + 1};
  };
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;

    // A line that starts, after indentation, with three backticks toggles the fence, and the rest
    // of that line is ignored. Opening a fence closes any open list.
    if (starts_with(trim_ws_start(line), "```")) {
      if (!fence) {
        close_list(out, open);
        out += "<pre><code>";
      } else {
        out += "</code></pre>";
      }
      fence = !fence;
    } else if (fence) {
      // Inside a fence each line is escaped and kept with its newline.
      out += escape_html(line);
      out += '\n';
    } else if (line.find('|') != std::string_view::npos && !last && delimiter_row(line_at(start).first)) {
      // A table: the header line, the delimiter row, then every following
      // line that holds a "|".
      close_list(out, open);
      // The header row sets the column count: extra body cells are dropped and missing ones are
      // left empty.
      const std::vector<std::string_view> head = table_cells(line);
      auto row = [&](const std::vector<std::string_view>& cells, const char* tag) {
        out += "<tr>";
        for (size_t i = 0; i < head.size(); ++i) {
          out += std::string("<") + tag + "><p>" + (i < cells.size() ? inline_markdown(cells[i]) : "") + "</p></" +
                 tag + ">";
        }
        out += "</tr>";
      };
      out += "<table><tbody>";
      row(head, "th");
      // Skips the delimiter row.
      start = line_at(start).second;
      while (start <= text.size()) {
        const auto [next, after] = line_at(start);
        // A blank line, or a line with no "|", ends the table.
        if (trim_ws(next).empty() || next.find('|') == std::string_view::npos) break;
        row(table_cells(next), "td");
        start = after;
      }
      out += "</tbody></table>";
      // When the table reached the end of the text the loop stops. Otherwise start already points
      // past the table, so the loop continues from there.
      if (start > text.size()) break;
      continue;
    } else {
      const std::string_view t = trim_ws(line);
      const bool unchecked = starts_with(t, "- [ ] ");
      const bool checked = starts_with(t, "- [x] ") || starts_with(t, "- [X] ");
      const size_t dot = t.find(". ");
      // Example: "12. x" is numbered, but "a. x" and "1.5. x" are not, because everything before
      // the first ". " must be digits.
      bool numbered = dot != std::string_view::npos && dot > 0;
      for (size_t i = 0; numbered && i < dot; ++i) numbered = t[i] >= '0' && t[i] <= '9';
      // Task markers are checked before bullets, since "- [ ] " also starts with "- ".
      if (unchecked || checked) {
        if (open != List::Task) {
          close_list(out, open);
          out += "<ul data-type=\"taskList\">";
          open = List::Task;
        }
        out += "<li data-type=\"taskItem\" data-checked=\"";
        out += checked ? "true" : "false";
        out += "\"><p>" + inline_markdown(t.substr(6)) + "</p></li>";
      } else if (starts_with(t, "- ") || starts_with(t, "* ")) {
        if (open != List::Bullet) {
          close_list(out, open);
          out += "<ul>";
          open = List::Bullet;
        }
        out += "<li><p>" + inline_markdown(t.substr(2)) + "</p></li>";
      } else if (numbered) {
        if (open != List::Numbered) {
          close_list(out, open);
          out += "<ol>";
          open = List::Numbered;
        }
        // The source numbers are not kept; every ordered list starts at 1.
        out += "<li><p>" + inline_markdown(t.substr(dot + 2)) + "</p></li>";
      } else {
        close_list(out, open);
        size_t hashes = 0;
        while (hashes < t.size() && t[hashes] == '#') ++hashes;
        if (t.empty()) {
          // a blank line only ends the list
        } else if (hashes >= 1 && hashes <= 6 && hashes < t.size() && t[hashes] == ' ') {
          const std::string n = std::to_string(hashes);
          out += "<h" + n + ">" + inline_markdown(trim_ws(t.substr(hashes + 1))) + "</h" + n + ">";
        } else if (starts_with(t, "> ")) {
          out += "<blockquote><p>" + inline_markdown(t.substr(2)) + "</p></blockquote>";
        } else if (t == "---" || t == "***") {
          out += "<hr>";
        } else {
          out += "<p>" + inline_markdown(t) + "</p>";
        }
      }
    }
    if (last) break;
  }
  // At the end of the text, an open list is closed and an open fence is ended.
  close_list(out, open);
  if (fence) out += "</code></pre>";
  return sanitize_html(out);
}

std::string text_to_html(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // CRLF becomes one LF and a lone CR also becomes LF.
    if (text[i] == '\r') {
      normal.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal.push_back(text[i]);
    }
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    // Paragraphs split at "\n\n". "a\n\n\nb" gives "<p>a</p><p><br>b</p>", and empty input gives
    // "<p></p>".
    const size_t end = normal.find("\n\n", start);
    const std::string_view piece =
        std::string_view(normal).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string escaped = escape_html(piece);
    out += "<p>";
    for (char c : escaped) {
      if (c == '\n') {
        out += "<br>";
      } else {
        out.push_back(c);
      }
    }
    out += "</p>";
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

}  // namespace pelvarix
