// The live channel against the real server: a WebSocket client built on
// Beast, accounts and spaces as the clients see them.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json/value.h"
#include "server/tests/client.h"
#include "server/tests/records.h"
#include "server/tests/ws_client.h"

namespace pelvarix::server::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The change notice, and the greeting the server sends as the first frame of each open channel.
constexpr const char* kChanged = R"({"type":"changed"})";
constexpr const char* kHello = R"({"type":"hello"})";

// Puts the token into the query without encoding, so tests can also build broken or encoded
// targets with it.
std::string live(const std::string& token) { return "/api/live?token=" + token; }

// An open channel whose greeting has been read.
std::unique_ptr<WsClient> connect(const TestServer& s, const std::string& token) { return live_connect(s.port(), token); }

// Always syncs from version 0 unless `since` is given, and returns only the HTTP status.
int sync_status(Client& c, const std::string& token, const std::string& changes_json, long long since = 0) {
  return c.authed(token, "POST", "/api/sync", sync_body(since, changes_json)).status;
}

// Anna and Bob share a space; Carl is on his own. Anna holds the space
// notebook "team" with the note "shared", and her own note "mine".
class LiveSpace : public ::testing::Test {
 protected:
  static constexpr const char* kSpace = "0b4e7a0e-5c3f-4c1e-9a57-3b1f2a9d6c11";
  void SetUp() override {
    anna = s.register_user("anna@x.de");
    bob = s.register_user("Bob@X.de");
    carl = s.register_user("carl@x.de");
    // The members rows are given without column names, in the order space, user, role, time. Carl
    // (id 3) is not a member.
    ASSERT_TRUE(s.exec_sql(std::string("INSERT INTO spaces(id, name, owner_id, created_at) VALUES ('") + kSpace +
                           "', 'Team', 1, 0); INSERT INTO members VALUES ('" + kSpace + "', 1, 'owner', 0), ('" +
                           kSpace + "', 2, 'member', 0);"));
    Client c(s.port());
    // "team" is put into the shared space, while "own" has no space and so belongs to Anna alone.
    ASSERT_EQ(sync_status(c, anna, changes("notebooks", notebook_json("team", 5, std::string("\"") + kSpace + "\"") +
                                                            "," + notebook_json("own", 5))),
              200);
    ASSERT_EQ(sync_status(c, anna, changes("notes", note_json("shared", 5, "T", "team") + "," +
                                                        note_json("mine", 5, "T", "own"))),
              200);
  }

  TestServer s;
  std::string anna, bob, carl;
};

}  // namespace

TEST(ServerLive, RefusesABadTokenBeforeTheUpgrade) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  const std::string expired = s.register_user("alt@x.de");
  {
    // The second account's token gets a last use of 0, so it must be refused like the bad tokens.
    ASSERT_TRUE(s.exec_sql("UPDATE tokens SET last_used_at = 0 WHERE user_id = 2"));
  }
  // Each of these must fail: no query, an empty token, the token under another name, an unknown
  // token, an extra character, an encoded space inserted into it, and a dangling '%'.
  const std::string targets[] = {
      "/api/live",
      "/api/live?token=",
      "/api/live?other=" + token,
      live("falsch"),
      live(token + "x"),
      live(token.substr(0, 10) + "%20" + token.substr(10)),
      live(token + "%"),
      live(expired),
  };
  // Every one is refused with 401 and the same JSON error before any upgrade, so `open` fails.
  for (const auto& target : targets) {
    WsClient c(s.port(), target);
    EXPECT_FALSE(c.open()) << target;
    EXPECT_EQ(c.status, 401) << target;
    EXPECT_EQ(c.body, R"({"error":"Sitzung abgelaufen, bitte neu anmelden"})") << target;
  }
  // A good token without the upgrade is no channel either.
  Client http(s.port());
  // The request is a plain GET without the upgrade headers, so even a valid token gets 400.
  auto r = http.request("GET", live(token));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"WebSocket-Verbindung erwartet"})");
  // The token may come percent-encoded, and among other parameters.
  std::string encoded;
  // Encodes every byte as %XX in upper-case hex, for example 'a' as "%61", so the whole token has
  // to be decoded.
  for (char ch : token) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
    encoded += hex;
  }
  // Both forms are accepted with 101, followed by the greeting.
  for (const auto& target : {live(encoded), "/api/live?v=1&token=" + token}) {
    WsClient c(s.port(), target);
    EXPECT_TRUE(c.open()) << target;
    EXPECT_EQ(c.status, 101);
    EXPECT_EQ(c.next(), std::optional<std::string>(kHello));
  }
}

TEST(ServerLive, TheQueryIsNeverLogged) {
  Config cfg = TestServer::test_config();
  cfg.log_requests = true;
  TestServer s(cfg);
  const std::string token = s.register_user("anna@x.de");
  ::testing::internal::CaptureStderr();
  {
    // One refused and one accepted channel. Both close at the end of the block, so their lines are
    // in the log before the capture ends.
    WsClient bad(s.port(), live("geheimes-token"));
    WsClient good(s.port(), live(token));
    EXPECT_TRUE(good.open());
  }
  // Gives the server time to write its log lines before stderr is read back.
  std::this_thread::sleep_for(100ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Each line shows method, path and status; neither token nor the "token=" query may appear.
  EXPECT_NE(log.find("GET /api/live 401"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/live 101"), std::string::npos) << log;
  EXPECT_EQ(log.find("geheimes"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(log.find("token="), std::string::npos) << log;
}

TEST(ServerLive, ARealChangeGivesOneChangedPerConnectionAndANoOpNone) {
  TestServer s;
  const std::string anna = s.register_user("anna@x.de");
  const std::string bob = s.register_user("bob@x.de");
  auto a1 = connect(s, anna);
  auto a2 = connect(s, anna);
  auto b = connect(s, bob);
  Client c(s.port());
  ASSERT_EQ(sync_status(c, anna, changes("notes", note_json("n1", 5))), 200);
  // Each of Anna's connections gets exactly one change notice, while Bob's gets none.
  for (auto* ws : {a1.get(), a2.get()}) {
    auto frames = ws->collect(1500ms);
    EXPECT_EQ(frames, std::vector<std::string>{kChanged});
  }
  EXPECT_TRUE(b->collect(0ms).empty());
  // Nothing stored: the same record again, an older one, an empty round.
  ASSERT_EQ(sync_status(c, anna, changes("notes", note_json("n1", 5))), 200);
  ASSERT_EQ(sync_status(c, anna, changes("notes", note_json("n1", 4, "alt"))), 200);
  ASSERT_EQ(sync_status(c, anna, empty_changes()), 200);
  ASSERT_EQ(sync_status(c, bob, empty_changes()), 200);
  for (auto* ws : {a1.get(), a2.get(), b.get()}) EXPECT_TRUE(ws->collect(1500ms).empty());
  // A refused push stores nothing either.
  ASSERT_EQ(sync_status(c, anna, changes("notes", R"({"id":"n2"})")), 400);
  EXPECT_TRUE(a1->collect(1000ms).empty());
}

TEST(ServerLive, BurstsMergeAndMessagesKeepTheirInterval) {
  Config cfg = TestServer::test_config();
  // A 1 s merge window and a 2.5 s minimum gap between messages on one channel.
  cfg.live_merge_ms = 1000;
  cfg.live_interval_ms = 2500;
  TestServer s(cfg);
  const std::string anna = s.register_user("anna@x.de");
  auto ws = connect(s, anna);
  Client c(s.port());
  // Five stored versions, 11 to 15, in quick succession merge into a single notice, and no second
  // one follows within 3 s.
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(sync_status(c, anna, changes("notes", note_json("n1", 10 + i))), 200);
  EXPECT_EQ(ws->next(), std::optional<std::string>(kChanged));
  EXPECT_TRUE(ws->collect(3000ms).empty());
  // After the quiet 3 s, version 20 gives a notice of its own.
  ASSERT_EQ(sync_status(c, anna, changes("notes", note_json("n1", 20))), 200);
  EXPECT_EQ(ws->next(), std::optional<std::string>(kChanged));
  const auto first = std::chrono::steady_clock::now();
  // Right after a message, the next change waits for the interval, not
  // just the merge window.
  ASSERT_EQ(sync_status(c, anna, changes("notes", note_json("n1", 21))), 200);
  // The test asks for 2000 ms rather than the full 2500, since `first` is taken only when the
  // client reads the previous message.
  EXPECT_EQ(ws->next(4000ms), std::optional<std::string>(kChanged));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2000ms);
  EXPECT_TRUE(ws->collect(1500ms).empty());
}

TEST(ServerLive, AStoredFileGivesChanged) {
  TestServer s;
  const std::string anna = s.register_user("anna@x.de");
  Client c(s.port());
  // The attachment record is synced before the channel opens, so only the blob upload below can
  // cause the notice.
  ASSERT_EQ(sync_status(c, anna, changes("attachments", attachment_json("a1", 5))), 200);
  auto ws = connect(s, anna);
  EXPECT_EQ(c.authed(anna, "PUT", "/api/blobs/a1", "abc").status, 204);
  EXPECT_EQ(ws->collect(1500ms), std::vector<std::string>{kChanged});
  // An unknown attachment stores nothing.
  EXPECT_EQ(c.authed(anna, "PUT", "/api/blobs/a9", "abc").status, 404);
  EXPECT_TRUE(ws->collect(1500ms).empty());
}

TEST_F(LiveSpace, SpaceChangesReachEveryMemberOnly) {
  auto a = connect(s, anna);
  auto b = connect(s, bob);
  auto cc = connect(s, carl);
  Client c(s.port());
  // Bob's change to the shared note reaches Anna and also Bob's own channel; Carl hears nothing.
  ASSERT_EQ(sync_status(c, bob, changes("notes", note_json("shared", 9, "von Bob", "team"))), 200);
  EXPECT_EQ(a->collect(1500ms), std::vector<std::string>{kChanged});
  EXPECT_EQ(b->collect(0ms), std::vector<std::string>{kChanged});
  EXPECT_TRUE(cc->collect(0ms).empty());
  // Anna's own note concerns only her.
  ASSERT_EQ(sync_status(c, anna, changes("notes", note_json("mine", 9, "neu", "own"))), 200);
  EXPECT_EQ(a->collect(1500ms), std::vector<std::string>{kChanged});
  EXPECT_TRUE(b->collect(0ms).empty());
  EXPECT_TRUE(cc->collect(0ms).empty());
}

TEST_F(LiveSpace, PresenceReachesOtherUsersWhoSeeTheNoteAndIdleFollowsADisconnect) {
  auto a1 = connect(s, anna);
  auto a2 = connect(s, anna);
  auto b = connect(s, bob);
  auto cc = connect(s, carl);
  a1->send(presence("shared", "editing"));
  // Bob hears it with Anna's address; neither of Anna's connections nor Carl.
  EXPECT_EQ(b->next(), std::optional<std::string>(presence_of("shared", "anna@x.de", "editing")));
  // Bob's presence reaches both of Anna's connections.
  b->send(presence("shared", "editing"));
  EXPECT_EQ(a1->next(), std::optional<std::string>(presence_of("shared", "bob@x.de", "editing")));
  EXPECT_EQ(a2->next(), std::optional<std::string>(presence_of("shared", "bob@x.de", "editing")));
  // Frames that are not a valid presence on a note the sender can see.
  const std::string ignored[] = {
      presence("mine", "editing"),  // Bob cannot see Anna's own note
      presence("nirgends", "editing"),
      presence("shared", "typing"),
      presence("../x", "editing"),
      R"({"type":"presence","noteId":"shared"})",
      R"({"type":"presence","noteId":5,"state":"editing"})",
      R"({"type":"changed"})",
      "kein JSON",
      R"([1,2])",
  };
  for (const auto& f : ignored) b->send(f);
  // Carl is not a member, so his presence on the shared note goes nowhere.
  cc->send(presence("shared", "editing"));
  b->send(presence("shared", "editing"), true);
  // Anna's own note has nobody else to tell.
  a1->send(presence("mine", "editing"));
  // After all the sends above, none of the four channels receives anything within 1 s.
  for (auto* ws : {a1.get(), a2.get(), b.get(), cc.get()}) EXPECT_TRUE(ws->collect(1000ms).empty());

  // Anna is editing again, so closing her channel below has a state to end.
  a1->send(presence("shared", "editing"));
  EXPECT_EQ(b->next(), std::optional<std::string>(presence_of("shared", "anna@x.de", "editing")));
  // Closing the channel ends Anna's editing for Bob; Bob's dropped
  // connection does the same for Anna.
  a1->close();
  EXPECT_EQ(b->next(), std::optional<std::string>(presence_of("shared", "anna@x.de", "idle")));
  b->abort();
  EXPECT_EQ(a2->next(), std::optional<std::string>(presence_of("shared", "bob@x.de", "idle")));
  EXPECT_TRUE(cc->collect(500ms).empty());
}

TEST_F(LiveSpace, IdleEndsEditingSoADisconnectSendsNothingMore) {
  auto a = connect(s, anna);
  auto b = connect(s, bob);
  a->send(presence("shared", "editing"));
  EXPECT_EQ(b->next(), std::optional<std::string>(presence_of("shared", "anna@x.de", "editing")));
  // Once Anna has sent idle herself, closing the channel has nothing left to end.
  a->send(presence("shared", "idle"));
  EXPECT_EQ(b->next(), std::optional<std::string>(presence_of("shared", "anna@x.de", "idle")));
  a->close();
  EXPECT_TRUE(b->collect(1000ms).empty());
}

TEST_F(LiveSpace, OversizeFramesAndFloodsAreHandled) {
  auto a = connect(s, anna);
  auto b = connect(s, bob);
  // A flood is cut down to the budget; the channel stays usable.
  for (int i = 0; i < 200; ++i) a->send(presence("shared", i % 2 ? "idle" : "editing"));
  auto got = b->collect(1000ms);
  EXPECT_GE(got.size(), 5u);
  EXPECT_LE(got.size(), 40u);
  // After a second of quiet the budget allows frames again; the leftovers are drained so the next
  // check sees only the new frame.
  std::this_thread::sleep_for(1000ms);
  (void)b->collect(0ms);
  a->send(presence("shared", "editing"));
  EXPECT_EQ(b->next(), std::optional<std::string>(presence_of("shared", "anna@x.de", "editing")));
  // A frame over the limit ends that connection only.
  a->send(R"({"type":"presence","noteId":"shared","state":"editing","pad":")" + std::string(5000, 'x') + "\"}");
  EXPECT_TRUE(a->ended_within(3000ms));
  EXPECT_EQ(b->next(), std::optional<std::string>(presence_of("shared", "anna@x.de", "idle")));
  Client c(s.port());
  ASSERT_EQ(sync_status(c, bob, changes("notes", note_json("shared", 30, "neu", "team"))), 200);
  EXPECT_EQ(b->next(), std::optional<std::string>(kChanged));
}

TEST(ServerLive, PingsKeepAnAnsweringClientAndDropASilentOne) {
  Config cfg = TestServer::test_config();
  // A short idle time, so that the 4 s wait below spans more than two idle periods.
  cfg.live_idle_ms = 1500;
  TestServer s(cfg);
  const std::string anna = s.register_user("anna@x.de");
  auto reading = connect(s, anna);
  // A client that never reads never answers a ping.
  net::io_context ioc;
  // Beast handles pings only while reading, and this stream is never read during the wait, so it
  // never answers.
  websocket::stream<beast::tcp_stream> silent(ioc);
  silent.next_layer().connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port()));
  silent.handshake("127.0.0.1", live(anna));
  std::this_thread::sleep_for(4000ms);
  // The client that keeps reading answers pings and survives the wait.
  EXPECT_FALSE(reading->ended_within(0ms));
  Client c(s.port());
  ASSERT_EQ(sync_status(c, anna, changes("notes", note_json("n1", 5))), 200);
  EXPECT_EQ(reading->next(), std::optional<std::string>(kChanged));
  // The silent one finds its connection gone after the queued frames.
  beast::flat_buffer buf;
  beast::error_code ec;
  silent.next_layer().expires_after(5s);
  // Up to ten reads take whatever frames were queued. The error that ends them must come from the
  // server closing the stream, not from the 5 s deadline.
  for (int i = 0; i < 10 && !ec; ++i) {
    buf.clear();
    silent.read(buf, ec);
  }
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, beast::error::timeout);
}

TEST(ServerLive, WorksOverTls) {
  auto cfg = TestServer::test_config();
  const auto dir = std::filesystem::temp_directory_path() / ("pelvarix-live-tls-" + std::to_string(::getpid()));
  // Writes a certificate into `dir` and sets the certificate path in cfg, which is read on the
  // next line.
  ASSERT_TRUE(make_test_certificate(dir, cfg));
  const std::string cert = cfg.tls_cert;
  TestServer s(cfg);
  net::io_context ioc;
  net::ssl::context ctx(net::ssl::context::tls_client);
  // The client trusts only the test certificate and verifies the server against it.
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(net::ssl::verify_peer);
  // Registration over TLS, then the channel with a bad and a good token.
  std::string token;
  {
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    beast::get_lowest_layer(stream).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port()));
    stream.handshake(net::ssl::stream_base::client);
    // An HTTP/1.1 registration sent over TLS; the token is taken from the JSON reply.
    http::request<http::string_body> req{http::verb::post, "/api/auth/register", 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = R"({"email":"tls@x.de","password":"geheim1234"})";
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    auto v = json::parse(res.body());
    ASSERT_TRUE(v.ok() && v->find("token"));
    token = v->find("token")->s;
  }
  // The bad token must be declined at the upgrade. The good one opens a channel that greets and is
  // then closed normally.
  for (const std::string& t : {std::string("falsch"), token}) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
    beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port()));
    // A 5 s deadline, so a handshake that hangs fails the test instead of blocking it.
    beast::get_lowest_layer(ws).expires_after(5s);
    ws.next_layer().handshake(net::ssl::stream_base::client);
    beast::error_code ec;
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1", live(t), ec);
    if (t != token) {
      EXPECT_EQ(ec, websocket::error::upgrade_declined);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), kHello);
    ws.close(websocket::close_code::normal);
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerLive, StoppingTheServerEndsOpenChannels) {
  auto s = std::make_unique<TestServer>();
  const std::string anna = s->register_user("anna@x.de");
  auto a = connect(*s, anna);
  auto b = connect(*s, anna);
  // Destroying the server must end both of Anna's open channels within 3 s.
  s.reset();
  EXPECT_TRUE(a->ended_within(3000ms));
  EXPECT_TRUE(b->ended_within(3000ms));
}

}  // namespace pelvarix::server::testing
