// Stamps ahead of the server's clock. A push is stored as sent up to a
// clock skew ahead of the server's time, and with the server's time when it
// is stamped further ahead; a store that an older build filled (it stored
// any stamp up to the last millisecond of 9999) has such stamps brought
// back at the start. So a client's next stamp, max(now, old + 1), always
// stays within the accepted times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/src/record_store.h"

namespace pelvarix::server {

// How far a stamp may be ahead of the server's clock and still be stored as
// sent: the clocks of devices run somewhat ahead.
inline constexpr int64_t kClockSkewMs = int64_t{60} * 60 * 1000;

// Whether a stamp is further ahead of `now` than the skew allows.
constexpr bool far_ahead(int64_t stamp, int64_t now) { return stamp > now + kClockSkewMs; }

// The record's JSON, of any kind, with another updatedAt and, when
// `deleted` is given, that deleted flag. A deleted note or attachment comes
// out in its tombstone form (core/store/tombstones.h).
StoreResult<std::string> stamped_json(Kind kind, const std::string& json, int64_t updated_at,
                                      std::optional<bool> deleted = std::nullopt);

// The version of the rules stored stamps follow, and its key in meta: a
// store of an earlier one has its stamps brought back once.
inline constexpr int64_t kStampRules = 1;
inline constexpr const char* kStampRulesKey = "stamp_rules";

// Gives every record and every user's tombstone stamped further ahead of
// `now` than the skew allows the stamp `now`, with a fresh revision, so
// that its readers get it again. A record that today's reader refuses is
// named in the log and left as stored. Runs once for a store whose stamps
// follow earlier rules, or always when `always` is set; one transaction.
StoreStatus bring_back_stamps(RecordStore& storage, int64_t now, bool always);

}  // namespace pelvarix::server
