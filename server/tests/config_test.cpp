/*
 * Tests parse_args: each option mapped to its Config field with its unit conversion, the defaults
 * when no option is given, refusal of bad values without setting help, the usage text from --help,
 * and the per-address and per-account limits derived from the connection limit. The local helper
 * adds a program name so that each test passes only options.
 */
#include "server/src/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace pelvarix::server::testing {

namespace {

// Builds argv as a program receives it, with the program name first, so argc is the option count
// plus one. The pointers refer to the caller's literals, which outlive the call.
Result<Config, std::string> parse(const std::vector<const char*>& args, bool& help) {
  std::vector<const char*> argv(args.size() + 1, "pelvarix-server");
  std::copy(args.begin(), args.end(), argv.begin() + 1);
  // `help` is an out-parameter; the parse result alone does not tell a help request from an error.
  return parse_args(static_cast<int>(argv.size()), argv.data(), help);
}

}  // namespace

TEST(ServerConfig, ReadsEveryOption) {
  bool help = false;
  auto c = parse({"--listen", "0.0.0.0:9000", "--db", "/srv/p.db", "--public-url", "https://notes.example.org/",
                  "--registration", "closed", "--cors-origin", "https://a.example", "--cors-origin",
                  "https://b.example", "--static", "/srv/ui", "--tls-cert", "c.pem", "--tls-key", "k.pem",
                  "--threads", "8", "--sync-limit-mb", "512", "--file-limit-mb", "50", "--token-days", "30",
                  "--auth-attempts", "5", "--record-limit-mb", "40", "--max-connections", "300", "--trusted-proxy", "10.0.0.1",
                  "--trusted-proxy", "::1", "--max-spaces", "7", "--max-memberships", "8", "--member-adds", "9",
                  "--max-members", "12", "--max-address-connections", "20", "--max-live-channels", "6", "--min-body-rate", "4096",
                  "--quiet"},
                 help);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->host, "0.0.0.0");
  EXPECT_EQ(c->port, 9000);
  EXPECT_EQ(c->db_path, "/srv/p.db");
  // The trailing slash given with --public-url is dropped.
  EXPECT_EQ(c->public_url, "https://notes.example.org");
  EXPECT_FALSE(c->registration_open);
  EXPECT_EQ(c->cors_origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(c->static_dir, "/srv/ui");
  EXPECT_EQ(c->tls_cert, "c.pem");
  EXPECT_EQ(c->tls_key, "k.pem");
  EXPECT_EQ(c->threads, 8);
  // Megabyte options are kept in bytes: 512 << 20 is 536870912.
  EXPECT_EQ(c->sync_body_limit, size_t{512} << 20);
  EXPECT_EQ(c->file_body_limit, size_t{50} << 20);
  // Days become milliseconds: 30 * 24 * 3600 * 1000 is 2592000000.
  EXPECT_EQ(c->token_lifetime_ms, 30LL * 24 * 3600 * 1000);
  EXPECT_EQ(c->auth_attempts_per_minute, 5);
  EXPECT_EQ(c->record_limit, size_t{40} << 20);
  EXPECT_EQ(c->max_owned_spaces, 7);
  EXPECT_EQ(c->max_memberships, 8);
  EXPECT_EQ(c->member_adds_per_hour, 9);
  EXPECT_EQ(c->max_members, 12);
  // --quiet turns request logging off.
  EXPECT_FALSE(c->log_requests);
  EXPECT_EQ(c->max_connections, 300);
  EXPECT_EQ(c->trusted_proxies, (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(c->max_address_connections, 20);
  EXPECT_EQ(c->max_live_per_account, 6);
  EXPECT_EQ(c->min_body_rate, 4096u);

  auto d = parse({}, help);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->host, "127.0.0.1");
  EXPECT_EQ(d->port, 8080);
  EXPECT_TRUE(d->registration_open);
  EXPECT_EQ(d->cors_origins, std::vector<std::string>{"*"});
  EXPECT_EQ(d->sync_body_limit, size_t{256} << 20);
  EXPECT_EQ(d->file_body_limit, size_t{100} << 20);
  EXPECT_EQ(d->token_lifetime_ms, 180LL * 24 * 3600 * 1000);
  EXPECT_EQ(d->max_connections, 0);  // chosen at start
  EXPECT_TRUE(d->trusted_proxies.empty());
  EXPECT_EQ(d->record_limit, size_t{80} << 20);
  EXPECT_EQ(d->max_owned_spaces, 1000);
  EXPECT_EQ(d->max_memberships, 1000);
  EXPECT_EQ(d->member_adds_per_hour, 100);
  EXPECT_EQ(d->max_members, 10);
  EXPECT_EQ(d->max_address_connections, 0);  // from the connection limit at start
  EXPECT_EQ(d->max_live_per_account, 0);
  EXPECT_EQ(d->min_body_rate, 1024u);
  // A bracketed IPv6 host in --listen is stored without its brackets.
  auto v6 = parse({"--listen", "[::1]:8443"}, help);
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
}

// Each row must fail with help left false. The rows cover a missing value ("--db" alone), an
// unknown option, a trusted proxy given as a name or as a network, non-numbers, and values at
// zero, negative or out of range.
TEST(ServerConfig, RefusesBadValues) {
  const std::vector<std::vector<const char*>> cases = {
      {"--listen", "8080"},        {"--listen", "x:99999"},     {"--registration", "maybe"},
      {"--public-url", "notes.x"}, {"--threads", "0"},          {"--sync-limit-mb", "-1"},
      {"--token-days", "abc"},     {"--db"},                    {"--unknown", "1"},
      {"--max-connections", "0"},  {"--max-connections", "x"},  {"--trusted-proxy", "proxy.example"},
      {"--trusted-proxy", "10.0.0.0/8"},
      {"--record-limit-mb", "0"},  {"--max-spaces", "0"},       {"--member-adds", "x"}, {"--max-members", "1"},
      {"--max-address-connections", "0"}, {"--max-live-channels", "-2"}, {"--min-body-rate", "0"},
  };
  for (const auto& args : cases) {
    bool help = false;
    auto c = parse(args, help);
    EXPECT_FALSE(c.ok()) << args[0];
    EXPECT_FALSE(help);
  }
  bool help = false;
  auto h = parse({"--help"}, help);
  EXPECT_TRUE(help);
  // --help is reported as a failed parse that carries the usage text in its error.
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().find("--registration open|closed"), std::string::npos);
}

// The rows show the per-address limit at a tenth of the connection limit but at least 16 (100
// gives 16), and never above the connection limit (5 gives 5). Live channels per account stay
// between 4 and 32 (300 gives 15, 20 gives 4, 10000 gives 32), again never above the connection
// limit (2 gives 2).
TEST(ServerConfig, LimitsPerAddressAndAccountFollowTheConnectionLimit) {
  struct Case {
    size_t max_connections;
    size_t per_address;
    size_t live_per_account;
  };
  const Case cases[] = {
      {10000, 1000, 32}, {300, 30, 15}, {100, 16, 5}, {20, 16, 4}, {5, 5, 4}, {2, 2, 2}, {1, 1, 1},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(default_address_connections(tc.max_connections), tc.per_address) << tc.max_connections;
    EXPECT_EQ(default_live_per_account(tc.max_connections), tc.live_per_account) << tc.max_connections;
  }
}

}  // namespace pelvarix::server::testing
