// The authorised relay: server calls for the page with the session's token,
// limited to the spaces and calendar paths.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_state.h"
#include "app/sync/http.h"
#include "core/json/value.h"
#include "core/util/result.h"

namespace pelvarix::sync {

using ClientFactory = std::function<Result<HttpClient, std::string>()>;

// A path the relay passes: it begins with "/api/spaces" or "/api/calendar"
// and has no "." or ".." segment (also percent-encoded), no backslash, "?"
// or "#".
bool relay_path_allowed(std::string_view path);

// Percent-encodes text as one path segment (everything but ASCII letters,
// digits and - _ . ~ ! * ' ( )).
std::string encode_segment(std::string_view text);

// Sends method and path (appended to the base address as given) with the
// session's bearer token and the JSON body, if any; answers the reply's
// JSON text, "null" for 204 or a reply that is not one JSON value.
Result<std::string, std::string> api_request(state::AppState& state, std::string_view method,
                                             std::string_view path, const std::optional<json::Value>& body,
                                             const ClientFactory& make_client = {});

// api_request for the page, behind the path test ("Nicht erlaubt").
Result<std::string, std::string> server_request(state::AppState& state, std::string_view method,
                                                std::string_view path, const std::optional<json::Value>& body,
                                                const ClientFactory& make_client = {});

}  // namespace pelvarix::sync
