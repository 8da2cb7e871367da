// Server settings, from the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "server/src/auth.h"

namespace pelvarix::server {

struct Config {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;  // 0 picks a free port
  std::string db_path = "pelvarix-server.db";
  std::string public_url;  // base of share and calendar addresses
  bool registration_open = true;
  std::vector<std::string> cors_origins = {"*"};
  std::string static_dir;  // the companion's built files, optional
  std::string tls_cert;
  std::string tls_key;
  int threads = 4;
  size_t sync_body_limit = size_t{256} << 20;
  size_t file_body_limit = size_t{100} << 20;
  size_t json_body_limit = size_t{1} << 20;
  int64_t token_lifetime_ms = int64_t{180} * 24 * 3600 * 1000;
  int auth_attempts_per_minute = 10;  // per client address and per e-mail
  PwhashCost pwhash = default_pwhash_cost();
  bool log_requests = true;
  // Live channel: changes within live_merge_ms give one "changed", and a
  // connection hears at most one per live_interval_ms; a silent connection
  // is pinged and dropped after live_idle_ms.
  int64_t live_merge_ms = 250;
  int64_t live_interval_ms = 1000;
  int64_t live_idle_ms = 60'000;
  // Connections: open ones (live channel included) at most, 0 for 10,000 or
  // three quarters of the open-file limit when that is lower; more are
  // closed at once.
  int max_connections = 0;
  // Of those, open connections from one client address, and live channels of
  // one account; 0 for the defaults below.
  int max_address_connections = 0;
  int max_live_per_account = 0;
  // A request body arrives at this many bytes a second on average, or its
  // connection is closed.
  size_t min_body_rate = 1024;
  // Reverse proxies whose X-Forwarded-For names the client.
  std::vector<std::string> trusted_proxies;

  // Limits against one account burdening the server or others: the largest
  // pushed record (raw JSON; the desktop's largest note, 32 MiB of content
  // plus its plain text, with room for escapes); live spaces one account
  // owns; live spaces of others one account belongs to; members one account
  // adds to its spaces per hour; members of one space, the owner included.
  // The last two bound an account's space list: a thousand spaces of ten
  // members with the longest names and addresses stay under the 4 MB the
  // desktop reads of it.
  size_t record_limit = size_t{80} << 20;
  int max_owned_spaces = 1000;
  int max_memberships = 1000;
  int member_adds_per_hour = 100;
  int max_members = 10;
};

// The limits per client address and per account when none is given, from
// the limit of all connections.
size_t default_address_connections(size_t max_connections);
size_t default_live_per_account(size_t max_connections);

// Parses the command line. On --help the error is the usage text and
// `help` is set.
Result<Config, std::string> parse_args(int argc, const char* const* argv, bool& help);

}  // namespace pelvarix::server
