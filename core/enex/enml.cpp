#include "core/enex/enml.h"

#include <re2/re2.h>

#include <vector>

#include "core/html/html.h"
#include "core/util/unicode.h"

namespace pelvarix::enex {
namespace {

// Unicode white space for the patterns (RE2's \s is ASCII only).
#define PX_WS "[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]"

struct Patterns {
  RE2 prolog{"(?is)<\\?xml.*?\\?>|<!DOCTYPE[^>]*>"};
  RE2 en_note{"(?is)</?en-note[^>]*>"};
  RE2 todo_div{"(?is)<div[^>]*>" PX_WS "*<en-todo(?:" PX_WS "+checked=\"(true|false)\")?" PX_WS
               "*/?>(?:</en-todo>)?(.*?)</div>"};
  RE2 en_todo{"(?is)<en-todo(?:" PX_WS "+checked=\"(true|false)\")?" PX_WS "*/?>(?:</en-todo>)?"};
  // A media element alone in a paragraph (group 1 the paragraph's start
  // tag, group 2 its attributes), or anywhere else (group 3).
  RE2 en_media{"(?is)(<p(?:" PX_WS "[^>]*)?>)" PX_WS "*<en-media([^>]*?)/?>(?:</en-media>)?" PX_WS
               "*</p>|<en-media([^>]*?)/?>(?:</en-media>)?"};
  RE2 media_hash{"hash=\"([0-9a-fA-F]+)\""};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Replaces every match, left to right, by what `fn` makes of its groups.
template <class F>
std::string replace_each(const std::string& text, const RE2& re, F&& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  std::string out;
  size_t pos = 0;
  bool any = false;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text, pos, start - pos);
    fn(out, groups, start);
    if (end == start) {
      if (end < text.size()) out.push_back(text[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (!any) return text;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

bool only_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    if (!utf8_next(s, i, c) || !is_unicode_space(c)) return false;
  }
  return true;
}

bool exactly_true(const re2::StringPiece& g) { return g.data() != nullptr && g == "true"; }

}  // namespace

std::string rewrite_enml(std::string_view content, const MediaIndex& media) {
  const Patterns& p = patterns();
  std::string text(content);
  RE2::GlobalReplace(&text, p.prolog, "");
  RE2::GlobalReplace(&text, p.en_note, "");

  // Task boxes that open a div become task items; items that follow one
  // another with only white space between share one list.
  {
    const int n = 3;
    re2::StringPiece g[3];
    std::string out;
    size_t pos = 0;
    bool open = false;
    bool any = false;
    while (pos < text.size() && p.todo_div.Match(text, pos, text.size(), RE2::UNANCHORED, g, n)) {
      any = true;
      const size_t start = static_cast<size_t>(g[0].data() - text.data());
      const std::string_view gap(text.data() + pos, start - pos);
      if (!(open && only_space(gap))) {
        if (open) out += "</ul>";
        out.append(gap);
        out += "<ul data-type=\"taskList\">";
        open = true;
      }
      out += "<li data-type=\"taskItem\" data-checked=\"";
      out += exactly_true(g[1]) ? "true" : "false";
      out += "\"><p>";
      out.append(g[2].data(), g[2].size());
      out += "</p></li>";
      pos = start + g[0].size();
    }
    if (any) {
      if (open) out += "</ul>";
      out.append(text, pos, std::string::npos);
      text = std::move(out);
    }
  }

  text = replace_each(text, p.en_todo, [](std::string& out, const std::vector<re2::StringPiece>& g, size_t) {
    out += exactly_true(g[1]) ? "\u2611 " : "\u2610 ";
  });
  text = replace_each(text, p.en_media, [&](std::string& out, const std::vector<re2::StringPiece>& g, size_t) {
    // A file link is a paragraph of its own: one that stands alone in a
    // paragraph takes that paragraph's place instead of nesting in it.
    const bool alone = g[1].data() != nullptr;
    if (alone) out.append(g[1].data(), g[1].size());
    const auto close = [&] {
      if (alone) out += "</p>";
    };
    re2::StringPiece hash;
    if (!RE2::PartialMatch(alone ? g[2] : g[3], p.media_hash, &hash)) return close();
    std::string key(hash.data(), hash.size());
    for (auto& c : key) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto found = media.find(key);
    if (found == media.end()) return close();
    const MediaEntry& m = found->second;
    const std::string name = escape_html(m.name);
    if (m.mime.rfind("image/", 0) == 0) {
      out += "<img src=\"att:" + m.id + "\" data-attachment-id=\"" + m.id + "\" alt=\"" + name + "\">";
    } else {
      const std::string link = "<a href=\"att:" + m.id + "\" data-attachment-id=\"" + m.id +
                               "\" data-type=\"attachment\">\U0001F4CE " + name + "</a>";
      out += alone ? link : "<p>" + link + "</p>";
    }
    close();
  });
  return text;
}

}  // namespace pelvarix::enex
