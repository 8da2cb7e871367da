// The stored session: server address and bearer token in the meta table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/store.h"
#include "core/util/result.h"

namespace pelvarix::sync {

// Set at build time (PELVARIX_SYNC_SERVER, PELVARIX_FORMER_SYNC_SERVER).
std::string default_server_address();
std::string former_server_address();

struct Session {
  std::string base;
  std::string token;
};

// The stored address, the default when none is stored; a stored former
// default is rewritten to the current one.
StoreResult<std::string> server_base_url(Store& store);
// The session, or "Nicht angemeldet" / the store's failure text.
Result<Session, std::string> require_session(Store& store);
// The typed address as the base address to use.
std::string normalize_server_address(std::string_view typed);
// A signed 64-bit decimal with an optional sign and nothing else.
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace pelvarix::sync
