#include "core/export/file_names.h"

#include <glib.h>
#include <re2/re2.h>

#include <algorithm>

#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix::exporting {
namespace {

bool forbidden(char32_t c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// Steps 1 to 4 of the name rule: replaced characters, trimmed, no trailing dots.
std::string clean_name(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  size_t i = 0;
  while (i < valid.size()) {
    size_t next = i;
    char32_t c = 0;
    if (!utf8_next(valid, next, c)) {  // cannot happen after utf8_lossy
      ++i;
      continue;
    }
    if (forbidden(c)) {
      out.push_back('_');
    } else {
      out.append(valid, i, next - i);
    }
    i = next;
  }
  // Trimmed of white space and trailing dots until neither is left at the end.
  std::string_view t = trim_ws(out);
  while (!t.empty() && t.back() == '.') {
    t.remove_suffix(1);
    t = trim_ws(t);
  }
  if (!shows_something(t)) return kUntitledText;
  return std::string(t);
}

}  // namespace

std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // Then back to the end of the user-perceived character before it, as a
  // tag name is cut: a joined emoji or a conjunct goes whole.
  return text.substr(0, grapheme_prefix(text, code_point_count(text.substr(0, end))));
}

std::string safe_file_name(std::string_view text, size_t max_bytes) {
  return std::string(cut_utf8(clean_name(text), max_bytes));
}

std::string safe_attachment_name(std::string_view name, size_t max_bytes) {
  const std::string clean = clean_name(name);
  if (clean.size() <= max_bytes) return clean;
  const size_t dot = clean.rfind('.');
  if (dot == std::string::npos || dot == 0 || clean.size() - dot > 16 || clean.size() - dot >= max_bytes) {
    // Cut anywhere else, a dot would end the name with an extension it never
    // had ("x.desktop" out of "x.desktop____…").
    std::string out(cut_utf8(clean, max_bytes));
    std::replace(out.begin(), out.end(), '.', '_');
    return out;
  }
  const std::string_view ext = std::string_view(clean).substr(dot);
  std::string out(cut_utf8(std::string_view(clean).substr(0, dot), max_bytes - ext.size()));
  out += ext;
  return out;
}

std::string lower_name(std::string_view name) {
  const std::string valid = utf8_lossy(name);
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

std::string UniqueNames::take(const std::string& base, size_t max_bytes) {
  std::string name(cut_utf8(base, max_bytes));
  for (int n = 2; !used_.insert(lower_name(name)).second; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    name = std::string(cut_utf8(base, max_bytes - suffix.size())) + suffix;
  }
  return name;
}

std::string path_url(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    bool encode = c <= 0x20 || c == 0x7F;
    switch (c) {
      case '%': case '"': case '#': case '?': case '<': case '>': case '\\': case '^': case '`':
      case '{': case '|': case '}': case '[': case ']': case '(': case ')': case '&': case '\'':
        encode = true;
        break;
      default:
        break;
    }
    if (encode) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string rewrite_att_refs(std::string_view html,
                             const std::unordered_map<std::string, std::string>& paths) {
  static const RE2 kRef("(src|href)=\"att:([^\"]+)\"");
  std::string out;
  out.reserve(html.size());
  re2::StringPiece input(html.data(), html.size());
  const char* copied = html.data();
  re2::StringPiece whole[3];
  size_t pos = 0;
  while (pos <= html.size() &&
         kRef.Match(input, pos, html.size(), RE2::UNANCHORED, whole, 3)) {
    out.append(copied, static_cast<size_t>(whole[0].data() - copied));
    out.append(whole[1].data(), whole[1].size());
    out += "=\"";
    auto it = paths.find(std::string(whole[2].data(), whole[2].size()));
    if (it != paths.end()) out += path_url(it->second);
    out += '"';
    copied = whole[0].data() + whole[0].size();
    pos = static_cast<size_t>(copied - html.data());
  }
  out.append(copied, static_cast<size_t>(html.data() + html.size() - copied));
  return out;
}

}  // namespace pelvarix::exporting
