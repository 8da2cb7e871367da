/*
 * Serves the embedded page files for the app scheme: a request path is percent-decoded, matched
 * against the asset table in a fixed fallback order, labelled with a content type from its
 * extension, and answered with that type and, for HTML, the given policy. The body is a view into
 * the asset table.
 */
#include "app/platform/assets.h"

#include <array>
#include <string>
#include <utility>

#include "app/platform/ipc.h"
#include "core/util/unicode.h"

namespace pelvarix::platform {
namespace {

// Linear scan; the first asset whose path matches byte for byte wins, so a duplicate path resolves
// to the earlier entry.
const Asset* exact(std::span<const Asset> assets, std::string_view path) {
  for (const auto& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace

const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
  if (const Asset* a = exact(assets, path)) return a;
  const std::string p(path);
  if (const Asset* a = exact(assets, p + ".html")) return a;
  // Trailing slashes are stripped before "/index.html" is appended: "/notes/" and "/notes" both
  // try "/notes/index.html", while "/" leaves an empty dir and so gives "/index.html".
  std::string dir = p;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (const Asset* a = exact(assets, dir + "/index.html")) return a;
  // Anything unknown falls back to the root page, so only a table without "/index.html" yields
  // null.
  return exact(assets, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"pdf", "application/pdf"},
  }};
  // Only the last path segment is examined, so a dot in a directory name such as "/a.b/file" is no
  // extension.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the text after the last dot counts, compared case-insensitively: "LOGO.PNG" gives
  // image/png, "x.tar.gz" gives "gz" and thus bytes.
  const std::string_view ext = name.substr(dot + 1);
  for (const auto& [e, type] : kTypes) {
    if (ascii_iequal(ext, e)) return type;
  }
  return "application/octet-stream";
}

bool is_html(std::string_view content_type) { return content_type == "text/html"; }

namespace {

// Text types are UTF-8 throughout the page.
std::string with_charset(std::string_view type) {
  std::string out(type);
  if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml" ||
      type == "application/manifest+json")
    out += "; charset=utf-8";
  return out;
}

}  // namespace

PageAnswer page_answer(std::span<const Asset> assets, std::string_view csp, std::string_view method,
                       std::string_view path) {
  if (method != "GET" && method != "HEAD") return PageAnswer{405, {}, {}};
  // When decoding fails, the raw path is looked up instead of refusing the request.
  const auto decoded = percent_decode_utf8(path);
  const Asset* asset = find_asset(assets, decoded ? std::string_view(*decoded) : path);
  if (asset == nullptr) return PageAnswer{404, {}, {}};
  const std::string_view type = content_type_for(asset->path);
  PageAnswer answer{200, {{"Content-Type", with_charset(type)}}, asset->data};
  if (is_html(type)) answer.headers.emplace_back("Content-Security-Policy", std::string(csp));
  return answer;
}

}  // namespace pelvarix::platform
