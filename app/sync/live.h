// The address of the live channel, built from the stored session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/store/store.h"

namespace pelvarix::sync {

// The base address with its scheme turned into the WebSocket one, then
// "/api/live?token=" and the token's safe characters.
std::string live_address(std::string_view base, std::string_view token);

// The address for the stored session; nothing when signed out or when the
// session cannot be read. The store lock is held by the caller.
std::optional<std::string> live_url(Store& store);

}  // namespace pelvarix::sync
