// What the PostgreSQL engine shares with the migration tool.
#pragma once

#include <cstdint>

namespace pelvarix::server {

// The transaction-level advisory lock PostgreSQL writers hold from reading the
// revision counter to the commit ("pxrev").
inline constexpr int64_t kPgRevisionLock = 7370488309366;

}  // namespace pelvarix::server
