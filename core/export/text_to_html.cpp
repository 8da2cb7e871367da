#include "core/export/text_to_html.h"

#include <re2/re2.h>

#include "core/html/html.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

struct InlinePatterns {
  RE2 code{"`([^`]+)`"};
  RE2 bold{"\\*\\*(.+?)\\*\\*"};
  RE2 italic{"(^|[^*])\\*([^*]+)\\*"};
  RE2 link{"\\[([^\\]]+)\\]\\((https?://[^)\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]+)\\)"};
};

const InlinePatterns& inline_patterns() {
  static const InlinePatterns p;
  return p;
}

enum class List { None, Bullet, Numbered, Task };

void close_list(std::string& out, List& open) {
  if (open == List::Numbered) out += "</ol>";
  if (open == List::Bullet || open == List::Task) out += "</ul>";
  open = List::None;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string inline_markdown(std::string_view text) {
  const InlinePatterns& p = inline_patterns();
  std::string out = escape_html(text);
  RE2::GlobalReplace(&out, p.code, "<code>\\1</code>");
  RE2::GlobalReplace(&out, p.bold, "<strong>\\1</strong>");
  RE2::GlobalReplace(&out, p.italic, "\\1<em>\\2</em>");
  RE2::GlobalReplace(&out, p.link, "<a href=\"\\2\">\\1</a>");
  return out;
}

std::string markdown_to_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  List open = List::None;
  bool fence = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;

    if (starts_with(trim_ws_start(line), "```")) {
      if (!fence) {
        close_list(out, open);
        out += "<pre><code>";
      } else {
        out += "</code></pre>";
      }
      fence = !fence;
    } else if (fence) {
      out += escape_html(line);
      out += '\n';
    } else {
      const std::string_view t = trim_ws(line);
      const bool unchecked = starts_with(t, "- [ ] ");
      const bool checked = starts_with(t, "- [x] ") || starts_with(t, "- [X] ");
      const size_t dot = t.find(". ");
      bool numbered = dot != std::string_view::npos && dot > 0;
      for (size_t i = 0; numbered && i < dot; ++i) numbered = t[i] >= '0' && t[i] <= '9';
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
  close_list(out, open);
  if (fence) out += "</code></pre>";
  return sanitize_html(out);
}

std::string text_to_html(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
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
