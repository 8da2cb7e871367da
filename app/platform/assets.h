// The page's files compiled into the program, and how the app scheme finds
// and labels them.
#pragma once

#include <span>
#include <string_view>

namespace pelvarix::shell {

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

}  // namespace pelvarix::shell
