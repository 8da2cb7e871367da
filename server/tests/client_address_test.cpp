// The client address behind trusted proxies and the login limiter's key.
#include "server/src/client_address.h"

#include <gtest/gtest.h>

#include "core/json/value.h"
#include "server/tests/client.h"

namespace pelvarix::server::testing {

namespace {

// Parses an address literal for the tables below. make_address throws on text it cannot read, so
// every literal here must be a valid IPv4 or IPv6 address.
boost::asio::ip::address addr(const char* text) { return boost::asio::ip::make_address(text); }

}  // namespace

// Checks which addresses share a login-limiter bucket. The rows show IPv4 kept whole, IPv4-mapped
// IPv6 folded into the plain IPv4 form, and other IPv6 cut to its /64 prefix. So "2001:db8:1:2::1"
// and "2001:db8:1:2:ffff:ffff:ffff:ffff" share a bucket, a change in the fourth group splits them,
// and "::1" and "::2" meet in "::/64".
TEST(ClientAddress, LimiterKeys) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"::1", "::2", true},
  };
  // Only equality of two keys is compared here; the exact key text is pinned by the three checks
  // after the loop.
  for (const auto& tc : cases) {
    EXPECT_EQ(limiter_key(addr(tc.a)) == limiter_key(addr(tc.b)), tc.same) << tc.a << " " << tc.b;
  }
  EXPECT_EQ(limiter_key(addr("192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(limiter_key(addr("::ffff:192.0.2.1")), "192.0.2.1");
  // Example: the last four groups 3:4:5:6 are dropped and the prefix is written in compressed form
  // with "/64" appended.
  EXPECT_EQ(limiter_key(addr("2001:db8:1:2:3:4:5:6")), "2001:db8:1:2::/64");
}

TEST(ClientAddress, ForwardedForCountsOnlyFromTrustedProxies) {
  const std::vector<boost::asio::ip::address> trusted = {addr("10.0.0.1"), addr("10.0.0.2"), addr("fd00::1")};
  struct Case {
    const char* peer;
    const char* header;
    const char* client;
  };
  const Case cases[] = {
      // Not a trusted proxy: the header is ignored.
      {"198.51.100.7", "203.0.113.5", "198.51.100.7"},
      {"10.0.0.3", "203.0.113.5", "10.0.0.3"},
      // Trusted: the right-most address that is not a trusted proxy.
      {"10.0.0.1", "203.0.113.5", "203.0.113.5"},
      {"10.0.0.1", " 203.0.113.5 ", "203.0.113.5"},
      {"10.0.0.1", "203.0.113.5, 10.0.0.2", "203.0.113.5"},
      {"10.0.0.1", "192.0.2.9, 203.0.113.5,10.0.0.2", "203.0.113.5"},
      {"10.0.0.1", "10.0.0.2, 10.0.0.1", "10.0.0.2"},
      {"::ffff:10.0.0.1", "203.0.113.5", "203.0.113.5"},
      {"fd00::1", "2001:db8::5", "2001:db8::5"},
      {"10.0.0.1", "::ffff:203.0.113.5", "203.0.113.5"},
      // Missing, or the deciding entry unreadable: the proxy that wrote it.
      {"10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1", "unknown", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5:", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5:x", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5:65536", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5:4711:1", "10.0.0.1"},
      {"10.0.0.1", ":4711", "10.0.0.1"},
      {"10.0.0.1", "[203.0.113.5]:4711", "10.0.0.1"},
      {"10.0.0.1", "[2001:db8::5", "10.0.0.1"},
      {"10.0.0.1", "[2001:db8::5]:", "10.0.0.1"},
      {"10.0.0.1", "[2001:db8::5]4711", "10.0.0.1"},
      {"10.0.0.1", "[2001:db8::5%eth0]:4711", "10.0.0.1"},
      {"10.0.0.1", "2001:db8::5:4711x", "10.0.0.1"},
      // With a port, as some proxies write it: the port is dropped.
      {"10.0.0.1", "203.0.113.5:4711", "203.0.113.5"},
      {"10.0.0.1", " 203.0.113.5:0 ", "203.0.113.5"},
      {"10.0.0.1", "[2001:db8::5]", "2001:db8::5"},
      {"10.0.0.1", "[2001:db8::5]:65535", "2001:db8::5"},
      {"10.0.0.1", "[::ffff:203.0.113.5]:80", "203.0.113.5"},
      {"10.0.0.1", "203.0.113.5, 10.0.0.2:8080", "203.0.113.5"},
      {"10.0.0.1", "203.0.113.5:1, [fd00::1]:443", "203.0.113.5"},
      {"10.0.0.1", "203.0.113.5, garbage", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5,", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5,,10.0.0.2", "10.0.0.2"},
      {"10.0.0.1", "203.0.113.5, unknown, 10.0.0.2", "10.0.0.2"},
      {"10.0.0.1", "203.0.113.5, unknown, 10.0.0.2, 10.0.0.1", "10.0.0.2"},
      // Entries left of the client are never read.
      {"10.0.0.1", "garbage, 203.0.113.5", "203.0.113.5"},
      {"10.0.0.1", "unknown, 203.0.113.5, 10.0.0.2", "203.0.113.5"},
      {"10.0.0.1", ",203.0.113.5", "203.0.113.5"},
      {"10.0.0.1", "garbage:4711, 198.51.100.2", "198.51.100.2"},
      {"fd00::1", "[2001:db8::5], 2001:db8::6", "2001:db8::6"},
  };
  // The check compares to_string texts, so a mapped client must come out in dotted IPv4 form to
  // match its row.
  for (const auto& tc : cases) {
    EXPECT_EQ(client_address(addr(tc.peer), tc.header, trusted).to_string(), tc.client) << tc.peer << " / " << tc.header;
  }
}

namespace {

// Answers only the status of the login. Every call uses an address no account was registered
// under, so no attempt succeeds: under the limit the answer is 400, and once the bucket is full it
// is 429.
int login(Client& c, int n, const std::string& forwarded) {
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty `forwarded` sends no header at all, and the proxied cases rely on this to land in the
  // proxy's own bucket.
  if (!forwarded.empty()) headers.emplace_back("X-Forwarded-For", forwarded);
  // A new address each time: only the client's limit is met.
  const std::string body = "{\"email\":\"u" + std::to_string(n) + "@x.de\",\"password\":\"geheim1234\"}";
  return c.request("POST", "/api/auth/login", body, headers).status;
}

}  // namespace

TEST(ClientAddress, LoginLimitFollowsTheClientBehindATrustedProxy) {
  struct Case {
    bool trusted;
    std::vector<std::pair<std::string, int>> attempts;  // X-Forwarded-For, status
  };
  const Case cases[] = {
      // Behind the proxy 127.0.0.1 clients are limited apart.
      {true,
       {{"203.0.113.1", 400}, {"203.0.113.1", 400}, {"203.0.113.1", 400}, {"203.0.113.1", 429},
        {"203.0.113.2", 400}, {"198.51.100.1, 203.0.113.2", 400}, {"203.0.113.2, 127.0.0.1", 400},
        {"203.0.113.2", 429},
        {"2001:db8:0:1::1", 400}, {"2001:db8:0:1::2", 400}, {"2001:db8:0:1:ffff::", 400},
        {"2001:db8:0:1::3", 429}, {"2001:db8:0:2::1", 400},
        // Without a usable header: the proxy itself.
        {"", 400}, {"nonsense", 400}, {"", 400}, {"203.0.113.3:", 429},
        // With ports: each client its own bucket.
        {"203.0.113.4:50000", 400}, {"203.0.113.4:50001", 400}, {"203.0.113.5:50000", 400},
        {"203.0.113.4:50002", 400}, {"203.0.113.4:50003", 429}, {"203.0.113.5:50001", 400},
        {"[2001:db8:0:3::1]:443", 400}, {"[2001:db8:0:3::2]:443", 400}, {"[2001:db8:0:4::1]:443", 400},
        {"[2001:db8:0:3::3]:80", 400}, {"[2001:db8:0:3::4]:80", 429}}},
      // Without a trusted proxy the header changes nothing.
      {false, {{"203.0.113.1", 400}, {"203.0.113.2", 400}, {"203.0.113.3", 400}, {"203.0.113.4", 429}, {"", 429}}},
  };
  for (const auto& tc : cases) {
    auto cfg = TestServer::test_config();
    cfg.auth_attempts_per_minute = 3;
    if (tc.trusted) cfg.trusted_proxies = {"127.0.0.1"};
    // A new server for each case, so that buckets filled in the trusted case cannot refuse
    // attempts in the untrusted one.
    TestServer s(cfg);
    Client c(s.port());
    int n = 0;
    for (const auto& [forwarded, status] : tc.attempts) {
      EXPECT_EQ(login(c, n++, forwarded), status) << (tc.trusted ? "trusted: " : "untrusted: ") << forwarded;
    }
  }
}

}  // namespace pelvarix::server::testing
