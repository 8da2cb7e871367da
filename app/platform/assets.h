// The page's files compiled into the program, and how the app scheme finds
// and labels them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelvarix::platform {

struct Asset {
  std::string_view path;  // below the origin, beginning with "/"
  std::string_view data;
};

// The page: ui/dist when it was built, else the placeholder page.
std::span<const Asset> embedded_assets();
// The window icon as PNG bytes.
std::string_view embedded_icon_png();

// The asset for a request path: the path itself, then with ".html"
// appended, then with "/index.html" appended, last "/index.html".
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

// Content type by the file's extension; bytes ("application/octet-stream")
// for unknown and compressed files.
std::string_view content_type_for(std::string_view path);

// True for HTML pages, which carry the content-security policy.
bool is_html(std::string_view content_type);

// The app scheme's answer for a page file; the body points into the table.
struct PageAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string_view body;
};

// GET and HEAD only (405 otherwise). The path is percent-decoded for the
// look-up (used as it is when it does not decode); 404 when nothing matches.
// A found file carries Content-Type (text types with "; charset=utf-8") and,
// when it is an HTML page, Content-Security-Policy with `csp`.
PageAnswer page_answer(std::span<const Asset> assets, std::string_view csp, std::string_view method,
                       std::string_view path);

}  // namespace pelvarix::platform
