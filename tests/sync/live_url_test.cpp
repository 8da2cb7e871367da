// The live channel's address: built from the stored session, and accepted
// by the real server.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/sync/live.h"
#include "app/sync/session.h"
#include "core/json/value.h"
#include "tests/commands/command_fixture.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

TEST(LiveAddress, SchemeAndTokenFollowTheRules) {
  struct Case {
    const char* base;
    const char* token;
    const char* want;
  };
  const Case cases[] = {
      {"https://sync.pelvarix.app", "abc", "wss://sync.pelvarix.app/api/live?token=abc"},
      {"http://127.0.0.1:8080", "abc", "ws://127.0.0.1:8080/api/live?token=abc"},
      // A trailing "/" stays; only the first occurrence of each scheme changes.
      {"https://x.de/", "t", "wss://x.de//api/live?token=t"},
      {"https://x.de/https://y", "t", "wss://x.de/https://y/api/live?token=t"},
      {"https://x.de/http://y", "t", "wss://x.de/ws://y/api/live?token=t"},
      {"http://x.de/http://y", "t", "ws://x.de/http://y/api/live?token=t"},
      {"HTTPS://x.de", "t", "HTTPS://x.de/api/live?token=t"},
      // Only A-Z a-z 0-9 - _ . are kept; everything else is dropped.
      {"https://x.de", "aZ09-_.+/=% &#?\xC3\xA4~", "wss://x.de/api/live?token=aZ09-_."},
      {"https://x.de", "", "wss://x.de/api/live?token="},
  };
  // The message names the base and token, so a failure shows which row broke.
  for (const auto& c : cases) EXPECT_EQ(sync::live_address(c.base, c.token), c.want) << c.base << " " << c.token;
}

class LiveUrlCommand : public CommandFixture {};

// live_url answers null until a token is stored, and the address otherwise.
TEST_F(LiveUrlCommand, AnswersNullWhenSignedOutAndTheAddressOtherwise) {
  EXPECT_EQ(ok("live_url"), "null");
  // A server address without a token is still signed out.
  ASSERT_TRUE(with_store([](Store& s) { return s.meta_set("sync_server", "https://eigener.server.de"); }).ok());
  EXPECT_EQ(ok("live_url"), "null");
  ASSERT_TRUE(with_store([](Store& s) { return s.meta_set("sync_token", "ab+c/d=="); }).ok());
  // "+", "/" and "=" are dropped from "ab+c/d==", leaving "abcd".
  EXPECT_EQ(ok("live_url"), R"("wss://eigener.server.de/api/live?token=abcd")");
  ASSERT_TRUE(with_store([](Store& s) { return s.meta_set("sync_server", "http://127.0.0.1:9000"); }).ok());
  EXPECT_EQ(ok("live_url"), R"("ws://127.0.0.1:9000/api/live?token=abcd")");
  // Without a stored address the default server is used.
  ASSERT_TRUE(with_store([](Store& s) { return s.meta_delete("sync_server"); }).ok());
  auto v = json::parse(ok("live_url"));
  ASSERT_TRUE(v.ok() && v->is_string());
  // The expected value is built from default_server_address() rather than written out, so the test
  // does not pin the default.
  EXPECT_EQ(v->s, sync::live_address(sync::default_server_address(), "abcd"));
  // Nothing is written.
  EXPECT_FALSE(with_store([](Store& s) { return s.meta_get("sync_server"); }).value().has_value());
  ASSERT_TRUE(with_store([](Store& s) { return s.meta_delete("sync_token"); }).ok());
  EXPECT_EQ(ok("live_url"), "null");
}

class LiveUrlServer : public SyncWorld {};

// Checks against the running server that the address live_url builds actually opens a channel.
TEST_F(LiveUrlServer, TheServerOpensTheChannelAtTheAnsweredAddress) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  Desk& d = new_desk();
  login(d, "live@example.org", true);
  auto url = d.with_store([](Store& s) { return sync::live_url(s); });
  ASSERT_TRUE(url.has_value());
  // base() is http, so the expected scheme is ws, with the port taken from after the last colon.
  const std::string prefix = "ws://127.0.0.1:" + base().substr(base().rfind(':') + 1);
  // rfind(…, 0) == 0 is a starts-with check.
  ASSERT_EQ(url->rfind(prefix + "/api/live?token=", 0), 0u) << *url;
  net::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  ws.next_layer().connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                                 static_cast<uint16_t>(std::stoi(base().substr(base().rfind(':') + 1)))));
  // The deadline bounds the operations that follow, so a silent server fails the test instead of
  // hanging it.
  ws.next_layer().expires_after(std::chrono::seconds(5));
  beast::error_code ec;
  // The handshake target is what follows the prefix, i.e. "/api/live?token=…".
  ws.handshake("127.0.0.1", url->substr(prefix.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  beast::flat_buffer buf;
  ws.read(buf, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The first frame the server sends on the channel is expected to be the hello message.
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"type":"hello"})");
  ws.close(beast::websocket::close_code::normal, ec);
}

}  // namespace
}  // namespace pelvarix::testing
