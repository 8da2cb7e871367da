/*
 * Turns the command line into a Config, starting from the defaults declared with its fields. Each
 * option except --help, -h and --quiet takes the next argument as its value, and that value is
 * checked against a fixed range before it is stored. The first missing, bad or unknown value stops
 * parsing with an error text naming the option. The two default_ functions supply the per-address
 * and per-account connection limits when Config leaves them at 0.
 */
#include "server/src/config.h"

#include <algorithm>
#include <charconv>

#include "server/src/client_address.h"
#include "server/src/texts.h"

namespace pelvarix::server {

namespace {

// parse_args returns this text as its error when --help or -h is given.
constexpr const char* kUsage = R"(pelvarix-server: the sync server

  --listen HOST:PORT       address to listen on (default 127.0.0.1:8080)
  --db PATH                SQLite database file (default pelvarix-server.db),
                           or a postgresql:// connection string
  --public-url URL         public base address, e.g. https://notes.example.org
  --registration open|closed   whether new accounts may register (default open)
  --cors-origin ORIGIN     allowed origin for browsers; repeatable (default *)
  --static DIR             serve the companion's built files from DIR
  --tls-cert FILE          TLS certificate chain (PEM); needs --tls-key
  --tls-key FILE           TLS private key (PEM)
  --threads N              worker threads (default 4)
  --sync-limit-mb N        largest sync request body (default 256)
  --file-limit-mb N        largest attachment file (default 100)
  --token-days N           days a token stays valid after its last use (default 180)
  --auth-attempts N        login and registration attempts per minute, per
                           client address and per e-mail (default 10)
  --max-connections N      open connections at most (default 10000, or three
                           quarters of the open-file limit when lower)
  --max-address-connections N   open connections from one client address
                           (default a tenth of --max-connections, at least 16)
  --max-live-channels N    live channels of one account (default a twentieth
                           of --max-connections, 4 to 32)
  --min-body-rate N        bytes a second a request body must arrive at on
                           average, 16 KiB of lag allowed (default 1024)
  --trusted-proxy ADDR     a reverse proxy whose X-Forwarded-For names the
                           client (for the limits per client address);
                           repeatable

  Limits per record and account:
  --record-limit-mb N      largest single record in a sync request (default 80)
  --max-spaces N           spaces one account may own (default 1000)
  --max-memberships N      spaces of others one account may belong to
                           (default 1000)
  --member-adds N          members one account may add per hour (default 100)
  --max-members N          members of one space, the owner included
                           (default 10)

  --quiet                  no request log
  --help                   this text
)";

// from_chars must consume the whole string, so "08x", " 8" and "+8" all fail. The value must also
// lie within [min, max]; for example, "-1" fails for an unsigned T. On failure `out` is left
// unchanged.
template <class T>
bool parse_number(const std::string& s, T& out, T min, T max) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

// For example, 10000 gives max(1000, 16) = 1000, 100 gives max(10, 16) = 16, and 5 gives max(0, 5)
// = 5. The floor of 16 is never above max_connections itself.
size_t default_address_connections(size_t max_connections) {
  return std::max(max_connections / 10, std::min<size_t>(max_connections, 16));
}

// The lower bound min(n, 4) is at most 4, below the upper bound of 32, as std::clamp requires. For
// example, 10000 gives 500, clamped to 32; 100 gives 5; 40 gives 2, raised to 4; and 2 gives 0,
// raised to 2.
size_t default_live_per_account(size_t max_connections) {
  return std::clamp<size_t>(max_connections / 20, std::min<size_t>(max_connections, 4), 32);
}

Result<Config, std::string> parse_args(int argc, const char* const* argv, bool& help) {
  Config c;
  help = false;
  bool cors_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Arguments after --help are not read.
    if (arg == "--help" || arg == "-h") {
      help = true;
      return Err{std::string(kUsage)};
    }
    if (arg == "--quiet") {
      c.log_requests = false;
      continue;
    }
    // Every other option, unknown ones included, takes the next argument as its value. An unknown
    // option in last place is therefore reported as a missing value, not as an unknown option.
    if (i + 1 >= argc) return Err{"Wert fehlt für " + arg};
    const std::string v = argv[++i];
    auto bad = [&] { return Err{"Ungültiger Wert für " + arg + ": " + v}; };
    if (arg == "--listen") {
      // Splitting at the last colon lets "[::1]:8080" keep its address; the brackets are then
      // removed. Port 0 is accepted.
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) return bad();
      std::string host = v.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      if (host.empty() || !parse_number<uint16_t>(v.substr(colon + 1), c.port, 0, 65535)) return bad();
      c.host = host;
    } else if (arg == "--db") {
      c.db_path = v;
    } else if (arg == "--public-url") {
      // Trailing slashes are removed so that appending "/cal/…" to the base gives a single slash.
      // Only http and https bases are accepted.
      std::string u = v;
      while (!u.empty() && u.back() == '/') u.pop_back();
      if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0) return bad();
      c.public_url = u;
    } else if (arg == "--registration") {
      if (v != "open" && v != "closed") return bad();
      c.registration_open = v == "open";
    } else if (arg == "--cors-origin") {
      // The first --cors-origin replaces the default "*", and later ones are appended.
      if (!cors_given) c.cors_origins.clear();
      cors_given = true;
      c.cors_origins.push_back(v);
    } else if (arg == "--static") {
      c.static_dir = v;
    } else if (arg == "--tls-cert") {
      c.tls_cert = v;
    } else if (arg == "--tls-key") {
      c.tls_key = v;
    } else if (arg == "--threads") {
      if (!parse_number(v, c.threads, 1, 256)) return bad();
    } else if (arg == "--sync-limit-mb" || arg == "--file-limit-mb") {
      size_t mb = 0;
      // A value of 1 to 1000 MiB is turned into bytes by shifting left 20 bits.
      if (!parse_number<size_t>(v, mb, 1, 1000)) return bad();
      (arg == "--sync-limit-mb" ? c.sync_body_limit : c.file_body_limit) = mb << 20;
    } else if (arg == "--record-limit-mb") {
      size_t mb = 0;
      if (!parse_number<size_t>(v, mb, 1, 1000)) return bad();
      c.record_limit = mb << 20;
    } else if (arg == "--max-spaces") {
      if (!parse_number(v, c.max_owned_spaces, 1, 1000000)) return bad();
    } else if (arg == "--max-memberships") {
      if (!parse_number(v, c.max_memberships, 1, 1000000)) return bad();
    } else if (arg == "--max-members") {
      // The lower bound is 2 because the owner counts as one member.
      if (!parse_number(v, c.max_members, 2, 1000000)) return bad();
    } else if (arg == "--member-adds") {
      if (!parse_number(v, c.member_adds_per_hour, 1, 1000000)) return bad();
    } else if (arg == "--token-days") {
      int64_t days = 0;
      if (!parse_number<int64_t>(v, days, 1, 3650)) return bad();
      // The largest value, 3650 days, is 315,360,000,000 ms, which fits well within int64_t.
      c.token_lifetime_ms = days * 24 * 3600 * 1000;
    } else if (arg == "--auth-attempts") {
      if (!parse_number(v, c.auth_attempts_per_minute, 1, 100000)) return bad();
    } else if (arg == "--max-connections") {
      if (!parse_number(v, c.max_connections, 1, 10'000'000)) return bad();
    } else if (arg == "--max-address-connections") {
      if (!parse_number(v, c.max_address_connections, 1, 10'000'000)) return bad();
    } else if (arg == "--max-live-channels") {
      if (!parse_number(v, c.max_live_per_account, 1, 10'000'000)) return bad();
    } else if (arg == "--min-body-rate") {
      // The rate may be at most 1 GiB per second.
      if (!parse_number<size_t>(v, c.min_body_rate, 1, size_t{1} << 30)) return bad();
    } else if (arg == "--trusted-proxy") {
      // The address is only checked here; it is stored as the text given.
      if (!parse_address(v)) return bad();
      c.trusted_proxies.push_back(v);
    } else {
      return Err{unknown_option_text(arg)};
    }
  }
  return c;
}

}  // namespace pelvarix::server
