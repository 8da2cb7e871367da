#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/html/dom.h"
#include "core/html/html.h"
#include "core/util/escapes.h"

namespace pelvarix {
namespace {

using html::Namespace;
using html::Node;
using html::NodeType;

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::array<std::string_view, 41> kElements = {
    "a",  "audio", "b",   "blockquote", "br",    "code",  "col",   "colgroup", "del",
    "div", "em",   "h1",  "h2",         "h3",    "h4",    "h5",    "h6",       "hr",
    "i",  "img",   "input", "label",    "li",    "mark",  "ol",    "p",        "pre",
    "s",  "span",  "strong", "sub",     "sup",   "table", "tbody", "td",       "tfoot",
    "th", "thead", "tr",  "u",          "ul"};

constexpr std::array<std::string_view, 13> kCommonAttributes = {
    "data-type", "data-checked", "data-attachment-id", "data-due", "data-priority",
    "data-note-id", "data-name", "data-mime", "data-size", "style", "colspan", "rowspan", "class"};

constexpr std::array<std::string_view, 7> kSchemes = {"http", "https", "mailto", "att",
                                                      "note", "data", "tel"};

bool element_attribute(std::string_view element, std::string_view attr) {
  auto one_of = [attr](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), attr) != names.end();
  };
  if (element == "a") return one_of({"href", "hreflang", "target"});
  if (element == "audio") return one_of({"src", "controls"});
  if (element == "blockquote") return attr == "cite";
  if (element == "col" || element == "colgroup") {
    return one_of({"align", "char", "charoff", "span"});
  }
  if (element == "del") return one_of({"cite", "datetime"});
  if (element == "hr") return one_of({"align", "size", "width"});
  if (element == "img") return one_of({"align", "alt", "height", "src", "title", "width"});
  if (element == "input") return one_of({"type", "checked", "disabled"});
  if (element == "ol") return one_of({"start", "type"});
  if (element == "table") return one_of({"align", "char", "charoff", "summary"});
  if (element == "tbody" || element == "tfoot" || element == "thead" || element == "tr") {
    return one_of({"align", "char", "charoff"});
  }
  if (element == "td") {
    return one_of({"align", "char", "charoff", "colspan", "headers", "rowspan", "colwidth"});
  }
  if (element == "th") {
    return one_of(
        {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope", "colwidth"});
  }
  return false;
}

bool is_url_attribute(std::string_view element, std::string_view attr) {
  return (element == "a" && attr == "href") ||
         ((element == "img" || element == "audio") && attr == "src");
}

// The scheme of a URL as a browser reads it: leading and trailing C0
// controls and spaces stripped, tabs and line breaks removed, then an ASCII
// letter followed by letters, digits, '+', '-' or '.' up to a ':'. Returns
// false when the value has no scheme (a relative URL).
bool url_scheme(std::string_view value, std::string& scheme) {
  size_t begin = 0;
  size_t end = value.size();
  while (begin < end && static_cast<unsigned char>(value[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(value[end - 1]) <= 0x20) --end;
  scheme.clear();
  for (size_t i = begin; i < end; ++i) {
    char c = value[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return !scheme.empty();
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(more && !scheme.empty())) return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme.push_back(c);
  }
  return false;
}

// Links never lead to data: documents; images and audio may use data:.
bool url_allowed(std::string_view element, std::string_view value) {
  std::string scheme;
  if (!url_scheme(value, scheme)) return true;
  return contains(kSchemes, scheme) && !(element == "a" && scheme == "data");
}

// ---- Inline styles ----
//
// A style attribute keeps its declarations except those that take an
// element out of the note's flow (position, z-index, the inset properties),
// those that call a CSS function outside a short list of harmless ones
// (colours, arithmetic, custom properties, gradients; so never url(),
// image-set(), image(), element(), src()), and those whose property name is
// not a plain identifier. The attribute is split the way a CSS parser reads
// it: comments removed, at ";" outside strings, escapes and blocks.

bool css_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool css_space(char c) { return c == ' ' || c == '\t' || css_newline(c); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view css_trim(std::string_view s) {
  while (!s.empty() && css_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && css_space(s.back())) s.remove_suffix(1);
  return s;
}

// The declarations of a style attribute without comments; a "}" outside
// any block ends a declaration too.
std::vector<std::string> css_declarations(std::string_view s) {
  std::vector<std::string> out(1);
  std::vector<char> closers;
  size_t i = 0;
  while (i < s.size()) {
    std::string& cur = out.back();
    const char c = s[i];
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == '\\') {
      cur.push_back(s[i++]);
      if (i < s.size() && !css_newline(s[i])) cur.push_back(s[i++]);
    } else if (c == '"' || c == '\'') {
      // A string ends at its quote, at a line break or at the end.
      cur.push_back(s[i++]);
      while (i < s.size() && s[i] != c && !css_newline(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) cur.push_back(s[i++]);
        cur.push_back(s[i++]);
      }
      if (i < s.size() && s[i] == c) cur.push_back(s[i++]);
    } else if (closers.empty() && (c == ';' || c == '}')) {
      out.emplace_back();
      ++i;
    } else {
      if (c == '(') closers.push_back(')');
      if (c == '[') closers.push_back(']');
      if (c == '{') closers.push_back('}');
      if (!closers.empty() && c == closers.back()) closers.pop_back();
      cur.push_back(s[i++]);
    }
  }
  return out;
}

// A declaration value with its escapes decoded and ASCII letters lower-cased;
// an escape of a character outside ASCII gives the byte 0x80.
std::string css_value_folded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      out.push_back(ascii_lower(s[i++]));
      continue;
    }
    ++i;
    if (i == s.size()) break;
    if (hex_value(s[i]) < 0) {
      out.push_back(ascii_lower(s[i++]));
      continue;
    }
    const CodePointDigits digits = read_code_point_digits(s.substr(i), 16, 6);
    const char32_t code = code_point_or_replacement(digits.value);
    i += digits.length;
    if (i < s.size() && css_space(s[i])) {
      ++i;
      if (s[i - 1] == '\r' && i < s.size() && s[i] == '\n') ++i;
    }
    out.push_back(code > 0 && code < 0x80 ? ascii_lower(static_cast<char>(code)) : '\x80');
  }
  return out;
}

constexpr std::array<std::string_view, 22> kCssFunctions = {
    "rgb", "rgba", "hsl", "hsla", "hwb", "lab", "lch", "oklab", "oklch", "color", "color-mix", "calc", "min", "max",
    "clamp", "var", "linear-gradient", "radial-gradient", "conic-gradient", "repeating-linear-gradient",
    "repeating-radial-gradient", "repeating-conic-gradient",
};

bool css_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// True when every function in a folded value is one of kCssFunctions; a
// "(" after anything but a name opens a plain block.
bool css_functions_allowed(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '(') continue;
    size_t start = i;
    while (start > 0 && css_name_char(value[start - 1])) --start;
    if (start < i && !contains(kCssFunctions, value.substr(start, i - start))) return false;
  }
  return true;
}

bool css_declaration_allowed(std::string_view decl) {
  const size_t colon = decl.find(':');
  const std::string_view raw_name = css_trim(decl.substr(0, colon));
  if (raw_name.empty()) return false;
  std::string name;
  for (char c : raw_name) {
    c = ascii_lower(c);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    name.push_back(c);
  }
  constexpr std::array<std::string_view, 7> kPlacing = {"position", "z-index", "top", "right",
                                                        "bottom", "left", "inset"};
  if (contains(kPlacing, name) || name.starts_with("inset-")) return false;
  if (colon == std::string_view::npos) return true;
  return css_functions_allowed(css_value_folded(decl.substr(colon + 1)));
}

// The style attribute as kept: unchanged when every declaration stays,
// otherwise the kept declarations joined with "; "; nullopt when none stays.
std::optional<std::string> clean_style(const std::string& value) {
  std::string kept;
  bool dropped = false;
  for (const std::string& d : css_declarations(value)) {
    const std::string_view decl = css_trim(d);
    if (decl.empty()) continue;
    if (!css_declaration_allowed(decl)) {
      dropped = true;
      continue;
    }
    if (!kept.empty()) kept += "; ";
    kept += decl;
  }
  if (!dropped) return value;
  if (kept.empty()) return std::nullopt;
  return kept;
}

Node clean_element(Node& src) {
  Node el = Node::element(std::move(src.name));
  for (auto& a : src.attributes) {
    if (!contains(kCommonAttributes, a.name) && !element_attribute(el.name, a.name)) continue;
    if (is_url_attribute(el.name, a.name) && !url_allowed(el.name, a.value)) continue;
    if (a.name == "style") {
      std::optional<std::string> style = clean_style(a.value);
      if (!style) continue;
      a.value = std::move(*style);
    }
    el.attributes.push_back(std::move(a));
  }
  if (el.name == "a") el.attributes.push_back({"rel", "noopener noreferrer"});
  return el;
}

void append_text(Node& parent, std::string text) {
  if (text.empty()) return;
  if (!parent.children.empty() && parent.children.back().type == NodeType::Text) {
    parent.children.back().data += text;
    return;
  }
  // The parser drops a line feed right after <pre>; a text that starts with
  // one gets a second so that the first survives the next parse.
  if (parent.children.empty() && parent.is_html("pre") && text.front() == '\n') {
    text.insert(text.begin(), '\n');
  }
  parent.children.push_back(Node::text(std::move(text)));
}

// Builds the allowed part of `src` (consumed).
//
// A link inside a link (outside a table cell) is unwrapped: the parser
// splits such links only a few levels per parse, so the result would not
// read back the same.
Node clean(Node src, const html::SkipNode& skip = nullptr) {
  Node out = Node::fragment();
  out.children.reserve(src.children.size());
  struct Frame {
    Node* src;
    size_t next;
    Node* dst;
    bool in_link;
  };
  std::vector<Frame> stack{{&src, 0, &out, false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.src->children.size()) {
      // What is taken from it is no longer held twice.
      std::vector<Node>().swap(top.src->children);
      stack.pop_back();
      continue;
    }
    Node& child = top.src->children[top.next++];
    if (skip && skip(child)) continue;
    Node* dst = top.dst;
    const bool in_link = top.in_link;
    switch (child.type) {
      case NodeType::Text:
        append_text(*dst, std::move(child.data));
        break;
      case NodeType::Comment:
      case NodeType::Fragment:
        break;
      case NodeType::Element: {
        if (child.name == "script" || child.name == "style") break;  // with their content
        const bool allowed = child.ns == Namespace::Html && contains(kElements, child.name) &&
                             !(in_link && child.name == "a");
        if (!allowed) {
          stack.push_back({&child, 0, dst, in_link});
          break;
        }
        const bool link =
            child.name == "a" || (in_link && child.name != "td" && child.name != "th");
        dst->children.push_back(clean_element(child));
        dst->children.back().children.reserve(child.children.size());
        stack.push_back({&child, 0, &dst->children.back(), link});
        break;
      }
    }
  }
  return out;
}

// The serialised clean tree, parsed and cleaned again until it reads back
// to itself.
std::string settle(std::string_view input, Node cleaned) {
  std::string out = html::serialize_children(cleaned);
  cleaned = Node();
  if (out == input) return out;  // already in final form
  // The parser's repairs of misnested markup and the unwrapping can leave
  // nesting that the serialised text does not parse back to (a div inside a
  // p, a link inside a link). Parsing the result again settles it, so that
  // sanitising the output changes nothing.
  for (int round = 0; round < 4; ++round) {
    std::string next = html::serialize_children(clean(html::parse_fragment(out)));
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

}  // namespace

std::string sanitize_html(std::string_view input) { return settle(input, clean(html::parse_fragment(input))); }

std::string html::sanitize_parsed(std::string_view text, Node parsed, const SkipNode& skip) {
  return settle(text, clean(std::move(parsed), skip));
}

}  // namespace pelvarix
