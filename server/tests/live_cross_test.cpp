// Two servers on one PostgreSQL database, as two processes behind a proxy:
// live notices of one reach the channels of the other.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server/tests/client.h"
#include "server/tests/records.h"
#include "server/tests/ws_client.h"

namespace pelvarix::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChanged = R"({"type":"changed"})";
constexpr const char* kSpaces = R"({"type":"spaces"})";

std::unique_ptr<WsClient> connect(const TestServer& s, const std::string& token) { return live_connect(s.port(), token); }

// Anna, Bob and Carl; Anna and Bob will share a space. Server `a` and
// server `b` serve the same database.
class LiveAcross : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!a.on_postgres()) GTEST_SKIP() << "several processes need PostgreSQL";
    b = std::make_unique<TestServer>(a, TestServer::test_config());
    anna = a.register_user("anna@x.de");
    bob = b->register_user("Bob@X.de");
    carl = a.register_user("carl@x.de");
  }
  // Anna creates a space on `a`, adds Bob, and puts the notebook "team"
  // with the note "shared" in it.
  std::string make_space() {
    Client c(a.port());
    auto made = c.authed(anna, "POST", "/api/spaces", R"({"name":"Team"})");
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string id = made.body.substr(made.body.find("\"id\":\"") + 6, 36);
    EXPECT_EQ(c.authed(anna, "POST", "/api/spaces/" + id + "/members", R"({"email":"bob@x.de"})").status, 201);
    EXPECT_EQ(sync(c, anna, changes("notebooks", notebook_json("team", 5, "\"" + id + "\""))), 200);
    EXPECT_EQ(sync(c, anna, changes("notes", note_json("shared", 5, "T", "team"))), 200);
    return id;
  }
  static int sync(Client& c, const std::string& token, const std::string& changes_json) {
    return c.authed(token, "POST", "/api/sync", sync_body(0, changes_json)).status;
  }
  // Every frame within `wait`.
  static std::vector<std::string> frames(WsClient& ws, std::chrono::milliseconds wait = 1500ms) {
    return ws.collect(wait);
  }

  TestServer a;
  std::unique_ptr<TestServer> b;
  std::string anna, bob, carl;
};

TEST_F(LiveAcross, ChangesReachMembersOnTheOtherServer) {
  make_space();
  auto bob_b = connect(*b, bob);
  auto carl_b = connect(*b, carl);
  auto anna_b = connect(*b, anna);
  // Notices of the set-up may still be crossing over.
  frames(*bob_b, 600ms);
  frames(*anna_b, 0ms);
  frames(*carl_b, 0ms);
  Client c(a.port());
  ASSERT_EQ(sync(c, anna, changes("notes", note_json("shared", 9, "T2", "team"))), 200);
  EXPECT_EQ(bob_b->next(3000ms), std::optional<std::string>(kChanged));
  EXPECT_EQ(anna_b->next(3000ms), std::optional<std::string>(kChanged));
  // Anna's private note reaches only Anna's channels.
  std::this_thread::sleep_for(1100ms);  // past the one-per-second limit
  ASSERT_EQ(sync(c, anna, changes("notebooks", notebook_json("own", 5))), 200);
  ASSERT_EQ(sync(c, anna, changes("notes", note_json("mine", 5, "T", "own"))), 200);
  EXPECT_EQ(anna_b->next(3000ms), std::optional<std::string>(kChanged));
  EXPECT_EQ(frames(*bob_b), std::vector<std::string>{});
  EXPECT_EQ(frames(*carl_b, 100ms), std::vector<std::string>{});
  // A push that stores nothing is heard nowhere.
  ASSERT_EQ(sync(c, anna, changes("notes", note_json("shared", 9, "T2", "team"))), 200);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(frames(*anna_b), std::vector<std::string>{});
}

TEST_F(LiveAcross, FilesAndSpaceChangesCrossToo) {
  auto bob_b = connect(*b, bob);
  const std::string id = make_space();
  // Added as a member, Bob hears of his new space and its records.
  auto got = frames(*bob_b);
  EXPECT_NE(std::find(got.begin(), got.end(), kSpaces), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), kChanged), got.end());
  Client c(a.port());
  ASSERT_EQ(sync(c, anna, changes("attachments", attachment_json("att", 5, false, "shared"))), 200);
  frames(*bob_b);
  std::this_thread::sleep_for(1100ms);  // past the one-per-second limit
  EXPECT_EQ(c.authed(anna, "PUT", "/api/blobs/att", "Dateiinhalt").status / 100, 2);
  EXPECT_EQ(bob_b->next(3000ms), std::optional<std::string>(kChanged));
  ASSERT_EQ(c.authed(anna, "PATCH", "/api/spaces/" + id, R"({"name":"Neu"})").status, 204);
  EXPECT_EQ(bob_b->next(3000ms), std::optional<std::string>(kSpaces));
  ASSERT_EQ(c.authed(anna, "DELETE", "/api/spaces/" + id + "/members/bob%40x.de").status, 204);
  got = frames(*bob_b);
  EXPECT_NE(std::find(got.begin(), got.end(), kSpaces), got.end());
}

// The next presence frame within `wait`; notices of the set-up that are
// still crossing over are passed by.
std::optional<std::string> next_presence(WsClient& ws, std::chrono::milliseconds wait = 3000ms) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (auto now = until - wait; now < until; now = std::chrono::steady_clock::now()) {
    auto f = ws.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    if (!f) break;
    if (f->find(R"("type":"presence")") != std::string::npos) return f;
  }
  return std::nullopt;
}

TEST_F(LiveAcross, PresenceCrossesToWhoCanSeeTheNote) {
  make_space();
  auto anna_a = connect(a, anna);
  auto bob_b = connect(*b, bob);
  auto carl_b = connect(*b, carl);
  anna_a->send(presence("shared", "editing"));
  EXPECT_EQ(next_presence(*bob_b), std::optional<std::string>(presence_of("shared", "anna@x.de", "editing")));
  // Never back to the sender's own user, never to one who cannot see it.
  EXPECT_EQ(next_presence(*anna_a, 300ms), std::nullopt);
  EXPECT_EQ(next_presence(*carl_b, 100ms), std::nullopt);
  // Bob's answer from server `b` reaches Anna on `a` with his address.
  bob_b->send(presence("shared", "editing"));
  EXPECT_EQ(next_presence(*anna_a), std::optional<std::string>(presence_of("shared", "bob@x.de", "editing")));
  anna_a->close();
  EXPECT_EQ(next_presence(*bob_b), std::optional<std::string>(presence_of("shared", "anna@x.de", "idle")));
}

TEST_F(LiveAcross, ALostNoticeConnectionRecoversAndRefreshes) {
  make_space();
  auto bob_b = connect(*b, bob);
  frames(*bob_b, 600ms);
  // The notice connections of both servers are cut, as a restarted
  // database would do: each reconnects and tells its channels to catch up.
  ASSERT_EQ(a.query_row("SELECT count(*) FROM pg_stat_activity "
                        "WHERE application_name = 'pelvarix-live' AND datname = current_database()"),
            std::vector<std::string>{"2"});
  ASSERT_FALSE(a.query_row("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                           "WHERE application_name = 'pelvarix-live' AND datname = current_database()")
                   .empty());
  auto got = frames(*bob_b, 3000ms);
  EXPECT_NE(std::find(got.begin(), got.end(), kChanged), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), kSpaces), got.end());
  std::this_thread::sleep_for(1100ms);
  Client c(a.port());
  ASSERT_EQ(sync(c, anna, changes("notes", note_json("shared", 20, "T3", "team"))), 200);
  EXPECT_EQ(bob_b->next(3000ms), std::optional<std::string>(kChanged));
}

}  // namespace
}  // namespace pelvarix::server::testing
