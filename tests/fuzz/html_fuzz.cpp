// Fuzz target for the note HTML functions. Aborts when the sanitised output
// holds a script element, an event-handler attribute, an element outside the
// allow-list or a URL with a disallowed scheme, when sanitising the output
// again changes it, or when the output is not in the serialiser's form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/html/html.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "html_fuzz: %s\ninput:  %.*s\noutput: %.*s\n", what,
               static_cast<int>(input.size()), input.data(), static_cast<int>(output.size()),
               output.data());
  std::abort();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

bool allowed_element(std::string_view name) {
  return one_of(name, {"a",     "audio", "b",     "blockquote", "br",    "code", "col",
                       "colgroup", "del", "div",  "em",         "h1",    "h2",   "h3",
                       "h4",    "h5",    "h6",    "hr",         "i",     "img",  "input",
                       "label", "li",    "mark",  "ol",         "p",     "pre",  "s",
                       "span",  "strong", "sub",  "sup",        "table", "tbody", "td",
                       "tfoot", "th",    "thead", "tr",         "u",     "ul"});
}

// Attribute value as a browser sees it: the serialiser's five entities decoded.
std::string decode_attribute(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    bool hit = false;
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&amp;", "&"},
                            {"&quot;", "\""},
                            {"&lt;", "<"},
                            {"&gt;", ">"},
                            {"&nbsp;", "\xC2\xA0"}}) {
      if (v.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += v[i++];
  }
  return out;
}

// The URL's scheme as the URL standard reads it, or "" for a relative URL.
std::string browser_scheme(std::string_view url) {
  size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string cleaned;
  for (size_t i = b; i < e; ++i) {
    if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') cleaned += url[i];
  }
  std::string scheme;
  for (char c : cleaned) {
    if (c == ':') return scheme;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(other && !scheme.empty())) return "";
    scheme += lower(c);
  }
  return "";
}

// Walks the output in the form the serialiser writes it: every '<' starts a
// tag, attribute values are double-quoted and contain no '"', '<' or '>'.
void check_output(std::string_view in, std::string_view out) {
  for (size_t i = 0; i + 7 <= out.size(); ++i) {
    std::string probe;
    for (size_t k = 0; k < 7; ++k) probe += lower(out[i + k]);
    if (probe == "<script") fail("script tag in output", in, out);
  }
  size_t i = 0;
  while ((i = out.find('<', i)) != std::string_view::npos) {
    ++i;
    const bool end = i < out.size() && out[i] == '/';
    if (end) ++i;
    size_t k = i;
    while (k < out.size() && out[k] != ' ' && out[k] != '>') ++k;
    const std::string_view name = out.substr(i, k - i);
    if (!allowed_element(name)) fail("element outside the allow-list", in, out);
    while (k < out.size() && out[k] == ' ') {
      ++k;
      const size_t eq = out.find("=\"", k);
      if (eq == std::string_view::npos) fail("malformed attribute", in, out);
      const std::string_view attr = out.substr(k, eq - k);
      const size_t close = out.find('"', eq + 2);
      if (close == std::string_view::npos) fail("unterminated attribute", in, out);
      const std::string_view value = out.substr(eq + 2, close - eq - 2);
      if (attr.size() >= 2 && lower(attr[0]) == 'o' && lower(attr[1]) == 'n') {
        fail("event handler attribute", in, out);
      }
      if (value.find('<') != std::string_view::npos || value.find('>') != std::string_view::npos) {
        fail("unescaped attribute value", in, out);
      }
      if (attr == "href" || attr == "src") {
        const std::string scheme = browser_scheme(decode_attribute(value));
        if (!scheme.empty() && !one_of(scheme, {"http", "https", "mailto", "att", "note", "data",
                                                "tel"})) {
          fail("disallowed URL scheme", in, out);
        }
      }
      k = close + 1;
    }
    if (k >= out.size() || out[k] != '>') fail("malformed tag", in, out);
    if (end && k != i + name.size()) fail("attributes on an end tag", in, out);
    i = k + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string once = pelvarix::sanitize_html(in);
  check_output(in, once);
  if (pelvarix::sanitize_html(once) != once) fail("sanitising twice changed the output", in, once);

  // The other functions must cope with any input.
  (void)pelvarix::html_to_text(in);
  (void)pelvarix::html_to_text(once);
  (void)pelvarix::count_todos(in);
  (void)pelvarix::thumbnail_of(in);
  (void)pelvarix::decode_entities(in);
  (void)pelvarix::escape_html(in);
  return 0;
}
