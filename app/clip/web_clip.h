// The web clipping command: fetches a page over HTTP(S), extracts the
// article or keeps the whole page, and stores it as a note with its address.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_state.h"
#include "core/store/records.h"
#include "core/util/result.h"

namespace pelvarix::clip {

enum class AddressKind { Public, Private };

// Loopback, link-local, private, shared, multicast and reserved ranges are
// Private; everything else is Public.
AddressKind classify_address(const sockaddr* address, socklen_t length);

struct ClipOptions {
  long timeout_ms = 20000;                  // the whole request, redirects included
  std::size_t max_bytes = 20 * 1024 * 1024;  // body size; a bigger page is refused
  std::function<AddressKind(const sockaddr*, socklen_t)> classify = classify_address;
};

inline constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Pelvarix/0.1";

// The address as a URL parser writes it: scheme and host in lower case, the
// default port dropped, an empty path written as "/".
std::string normalise_url(std::string_view url);

// The page's bytes as UTF-8: decoded by the character set of the
// Content-Type header, else of the page's meta element (pelvarix::decode_page).
// Latin-1 and ASCII labels mean windows-1252, as in browsers. Without a label
// anybody knows, valid UTF-8 is read as UTF-8 and anything else as
// windows-1252. Bytes that do not decode become U+FFFD.
std::string decode_page(std::string_view body, std::string_view content_type);

// Fetches `url` (trimmed first) and makes the note. Only http and https are
// fetched. Connections to Private addresses are refused unless the typed
// address itself names one (a Private IP literal or localhost); then the
// whole chain of redirects may use them. The failure is the German text for
// the page.
Result<Note, std::string> clip_url(state::AppState& state, std::string_view url,
                                   const std::optional<std::string>& notebook_id, bool full_page,
                                   const ClipOptions& options = {});

}  // namespace pelvarix::clip
