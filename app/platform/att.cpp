/*
 * Answers att-scheme requests by turning the path into an attachment id, looking up its row and
 * blob under the store lock, and returning the bytes with fixed headers.
 */
#include "app/platform/att.h"

#include "app/platform/app_context.h"
#include "core/store/attachments.h"

namespace pelvarix::platform {

std::string att_id_from_path(std::string_view path) {
  if (path.empty()) path = "/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Query and fragment are cut after the slashes are dropped, so "//abc?x=1" yields "abc".
  const size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  return std::string(path);
}

std::string header_safe_mime(std::string_view mime) {
  // One byte outside printable ASCII, such as a CR, LF or any UTF-8 byte, replaces the whole
  // value.
  for (unsigned char c : mime) {
    if (c < 0x20 || c > 0x7E) return "application/octet-stream";
  }
  return std::string(mime);
}

HttpAnswer att_answer(state::AppState& state, std::string_view path) {
  const std::string id = att_id_from_path(path);
  HttpAnswer answer;
  {
    auto guard = state.lock();
    auto row = get_attachment(guard.store(), id);
    // A store error and a missing row both give 404; returning inside the block releases the
    // guard.
    if (!row.ok() || !row.value()) return HttpAnswer{404, {}, {}};
    auto bytes = read_blob(guard.store(), id);
    if (!bytes.ok()) return HttpAnswer{404, {}, {}};
    answer.status = 200;
    answer.headers = {
        {"Content-Type", header_safe_mime(row.value()->mime)},
        {"Cache-Control", "max-age=31536000, immutable"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy", std::string(kAttContentSecurityPolicy)},
        // The page fetches attachments (audio, recognition) from its own origin.
        {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
    };
    answer.body = std::move(bytes).value();
  }
  return answer;
}

}  // namespace pelvarix::platform
