#include <re2/re2.h>

#include <vector>

#include "core/html/dom.h"
#include "core/html/html.h"
#include "core/util/unicode.h"

namespace pelvarix {

std::string decode_entities(std::string_view text) {
  // One pass is the same as the seven replacements in order: every entity
  // starts with the only '&' it contains, and no replacement produces a
  // character of an entity name.
  struct Entity {
    std::string_view from, to;
  };
  static constexpr Entity kEntities[] = {{"&nbsp;", " "}, {"&lt;", "<"},   {"&gt;", ">"},
                                         {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"},
                                         {"&amp;", "&"}};
  std::string out;
  out.reserve(text.size());
  size_t plain = 0;
  for (size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp)) {
    const Entity* hit = nullptr;
    for (const auto& e : kEntities) {
      if (text.compare(amp, e.from.size(), e.from) == 0) {
        hit = &e;
        break;
      }
    }
    if (hit == nullptr) {
      ++amp;
      continue;
    }
    out.append(text.substr(plain, amp - plain));
    out.append(hit->to);
    amp += hit->from.size();
    plain = amp;
  }
  out.append(text.substr(plain));
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  // RE2's \s is ASCII only; [\t\n\x0B\f\r\x{85}\p{Z}] is Unicode White_Space.
  static const RE2 kScriptStyle("(?is)<(script|style)[^>]*>.*?</(script|style)>");
  static const RE2 kLineBreak(
      "(?i)</(p|div|li|h[1-6]|tr|blockquote|pre|table)>|<br[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]*/?>");
  // Inline elements leave nothing where they begin or end ("mit <b>fett</b>."
  // reads "mit fett."); any other tag leaves a blank.
  static const RE2 kInlineTag(
      "(?i)</?(a|b|code|del|em|i|label|mark|s|span|strong|sub|sup|u)([\\t\\n\\f\\r /][^>]*)?>");
  static const RE2 kTag("(?s)<[^>]*>");
  static const RE2 kBlanks("[ \\t\\x{a0}]+");
  static const RE2 kEmptyLines(
      "\\n[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]*\\n[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]*\\n+");

  std::string text = is_valid_utf8(html) ? std::string(html) : utf8_lossy(html);
  RE2::GlobalReplace(&text, kScriptStyle, "");
  RE2::GlobalReplace(&text, kLineBreak, "\n");
  RE2::GlobalReplace(&text, kInlineTag, "");
  RE2::GlobalReplace(&text, kTag, " ");
  text = decode_entities(text);
  RE2::GlobalReplace(&text, kBlanks, " ");

  std::string joined;
  joined.reserve(text.size());
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) joined += '\n';
    joined += trim_ws(line);
    first = false;
  }

  RE2::GlobalReplace(&joined, kEmptyLines, "\n\n");
  return std::string(trim_ws(joined));
}

std::pair<int64_t, int64_t> count_todos(std::string_view html) {
  // A task item carries the attribute value taskItem, written out or with
  // numeric character references (no named reference gives one of its
  // letters); without either the parse can find none.
  if (html.find("taskItem") == std::string_view::npos && html.find("&#") == std::string_view::npos) {
    return {0, 0};
  }
  const html::Node tree = html::parse_fragment(html);
  int64_t items = 0;
  int64_t done = 0;
  std::vector<const html::Node*> stack{&tree};
  while (!stack.empty()) {
    const html::Node* node = stack.back();
    stack.pop_back();
    if (node->is_html("li")) {
      const std::string* type = node->attribute("data-type");
      if (type != nullptr && *type == "taskItem") {
        ++items;
        const std::string* checked = node->attribute("data-checked");
        if (checked != nullptr && *checked == "true") ++done;
      }
    }
    for (const auto& child : node->children) {
      if (child.is_element()) stack.push_back(&child);
    }
  }
  return {items - done, done};
}

std::optional<std::string> thumbnail_of(std::string_view html) {
  static const RE2 kImageAttachment("<img[^>]*data-attachment-id=\"([^\"]+)\"");
  std::string id;
  if (RE2::PartialMatch(html, kImageAttachment, &id)) return id;
  return std::nullopt;
}

}  // namespace pelvarix
