// The "att" scheme: attachment content by id.
#pragma once

#include <string>
#include <string_view>

#include "app/platform/http_answer.h"
#include "app/state/app_state.h"

namespace pelvarix::platform {

// The id in a request path: every leading "/" dropped, cut at the first "?"
// or "#"; otherwise unchanged.
std::string att_id_from_path(std::string_view path);

// The stored MIME type when a header can carry it (printable ASCII only),
// else "application/octet-stream".
std::string header_safe_mime(std::string_view mime);

// 200 with the file's bytes and the headers Content-Type, Cache-Control,
// X-Content-Type-Options, Content-Security-Policy and
// Access-Control-Allow-Origin (the app origin only), in that order; 404 with
// nothing for an unknown id or a missing file. Holds the store lock from the look-up to the end of
// the read.
HttpAnswer att_answer(state::AppState& state, std::string_view path);

}  // namespace pelvarix::platform
