/*
 * Keeps the local paths of files dropped onto the window and hands them to the page as JSON.
 * offer() keeps only URIs that name a local file, replacing what an earlier drop left; take_json()
 * checks each path again when the list is taken and then empties it.
 */
#include "app/platform/drop.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "app/platform/ipc.h"
#include "core/json/write.h"

namespace pelvarix::platform {

std::optional<std::string> local_path_of_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  // A query or fragment rejects the URI rather than being cut off.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto path = percent_decode_utf8(rest);
  // Undecodable paths and paths with an embedded NUL are refused.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

void DroppedFiles::offer(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    if (auto path = local_path_of_uri(uri)) paths.push_back(std::move(*path));
  }
  paths_ = std::move(paths);
}

std::string DroppedFiles::take_json() {
  std::vector<std::pair<std::string, uintmax_t>> found;
  for (const std::string& path : paths_) {
    std::error_code ec;
    const std::filesystem::path p(path);
    const auto status = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(status)) continue;
    // Directories and other non-regular files are listed with size 0; vanished paths and status or
    // size errors are skipped.
    const uintmax_t size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(p, ec) : 0;
    if (ec) continue;
    found.emplace_back(path, size);
  }
  std::string out;
  json::write_array(out, found, [](std::string& o, const std::pair<std::string, uintmax_t>& f) {
    json::ObjectWriter(o)
        .field("path", f.first)
        .field("name", std::filesystem::path(f.first).filename().string())
        .field("size", uint64_t{f.second});
  });
  // Cleared so each drop is handed out only once.
  paths_.clear();
  return out;
}

}  // namespace pelvarix::platform
