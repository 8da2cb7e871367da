/*
 * Reads and shapes the sync session kept in the store's meta table: the server address under
 * "sync_server" and the bearer token under "sync_token". server_base_url falls back to the
 * build-time default and rewrites a stored former default in place, and require_session builds on
 * it. normalize_server_address turns typed input into a base address, and parse_i64 reads signed
 * decimals with an overflow check.
 */
#include "app/sync/session.h"

#include <limits>

#include "core/util/texts.h"
#include "core/util/unicode.h"

#ifndef PELVARIX_SYNC_SERVER
#define PELVARIX_SYNC_SERVER "https://sync.pelvarix.app"
#endif
#ifndef PELVARIX_FORMER_SYNC_SERVER
#define PELVARIX_FORMER_SYNC_SERVER "https://sync.tarvellon.app"
#endif

namespace pelvarix::sync {

std::string default_server_address() { return PELVARIX_SYNC_SERVER; }
std::string former_server_address() { return PELVARIX_FORMER_SYNC_SERVER; }

StoreResult<std::string> server_base_url(Store& store) {
  PX_ASSIGN(std::optional<std::string> stored, store.meta_get("sync_server"));
  if (!stored) return default_server_address();
  // Slashes at the end are dropped only for the comparison; any other stored address is returned
  // exactly as stored, slashes included.
  std::string_view trimmed = *stored;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == former_server_address()) {
    // Once rewritten, later calls find the current default directly; a failing write returns the
    // store's error instead of an address.
    PX_TRY(store.meta_set("sync_server", default_server_address()));
    return default_server_address();
  }
  return *stored;
}

Result<Session, std::string> require_session(Store& store) {
  // The token is checked first, so a missing token answers kNotSignedInText without reading or
  // rewriting "sync_server".
  PX_ASSIGN(auto token, store.meta_get("sync_token"));
  if (!token) return Err{std::string(kNotSignedInText)};
  PX_ASSIGN(auto base, server_base_url(store));
  return Session{std::move(base), std::move(*token)};
}

std::string normalize_server_address(std::string_view typed) {
  // Blanks and "/" at the end go together, so an address of only blanks
  // and slashes is empty.
  std::string_view rest = trim_ws(typed);
  // Repeats until a pass changes nothing, because blanks and slashes may alternate: "a/ / " loses
  // the blank, then "/", then " ", then "/", leaving "a".
  for (;;) {
    const size_t before = rest.size();
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    rest = trim_ws_end(rest);
    if (rest.size() == before) break;
  }
  const std::string text(rest);
  if (text.empty() || text == former_server_address()) return default_server_address();
  if (text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0) return text;
  return "https://" + text;
}

std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign with no digits is rejected, as is an empty text.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  // The negative limit is one larger because the magnitude of the smallest int64 is 2^63.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests value*10+digit <= limit without overflowing: with limit 9223372036854775807, value
    // 922337203685477580 and digit 8, (limit-8)/10 is 922337203685477579, so the text is rejected.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // 2^63 cannot be negated as an int64, so that one case returns the minimum directly.
  if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

}  // namespace pelvarix::sync
