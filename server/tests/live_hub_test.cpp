// The live hub on its own: who hears a change, a spaces notice or a presence.
#include <gtest/gtest.h>

#include <mutex>

#include "server/src/live.h"
#include "server/tests/client.h"

namespace pelvarix::server::testing {
namespace {

// Stands in for a connection so a test can see what the hub delivered without a socket. `send`
// keeps a copy of each frame and `changed` only counts calls. One mutex guards both fields, so
// `take` can run alongside deliveries.
class FakeConn final : public LiveConn {
 public:
  void send(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lock(mu_);
    frames_.push_back(*frame);
  }
  void changed() override {
    std::lock_guard lock(mu_);
    ++changes_;
  }
  // What arrived since the last call, changes counted as "changed".
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Counted changes come first, then the frames in arrival order. For example, one change and
    // one spaces frame give {"changed", kSpaces}, which is the order the refresh check at the end
    // of the file expects.
    std::vector<std::string> out(static_cast<size_t>(changes_), "changed");
    out.insert(out.end(), frames_.begin(), frames_.end());
    // Both are reset, so the next `take` reports only what arrives after this call.
    frames_.clear();
    changes_ = 0;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
  int changes_ = 0;
};

class LiveHubTest : public ::testing::Test {
 protected:
  // Used both as the row id in the SQL below and, with the prefix "s:", as the scope name passed
  // to the hub.
  static constexpr const char* kSpace = "7c1f0a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  void SetUp() override {
    storage_ = server_.open_storage();
    ASSERT_TRUE(storage_);
    // Users are created in the order anna, bob, carl, so ids_[0], ids_[1] and ids_[2] follow that
    // order. The result is checked as ok and as holding an id before it is dereferenced twice.
    for (const char* email : {"anna@x.de", "bob@x.de", "carl@x.de"}) {
      auto id = storage_->create_user(email, "hash", 0);
      ASSERT_TRUE(id.ok() && *id);
      ids_.push_back(**id);
    }
    // Anna owns the space and Bob is a member; Carl stays outside. deleted_at is left unset here,
    // so the space is live until the first test sets it.
    ASSERT_TRUE(server_.exec_sql(std::string("INSERT INTO spaces(id, name, owner_id, created_at) VALUES ('") +
                                 kSpace + "', 'Team', " + std::to_string(ids_[0]) +
                                 ", 0); INSERT INTO members(space_id, user_id, role, added_at) VALUES ('" + kSpace +
                                 "', " + std::to_string(ids_[0]) + ", 'owner', 0), ('" + kSpace + "', " +
                                 std::to_string(ids_[1]) + ", 'member', 0);"));
    // Built on the suite's storage with default options. Space membership is looked up there,
    // which is why the rows above must exist first.
    hub_ = std::make_shared<LiveHub>(*storage_, LiveOptions{});
  }
  void TearDown() override {
    // The hub was built from *storage_, so it is released before the storage.
    hub_.reset();
    storage_.reset();
  }

  // Holds the database of the suite's engine; its own hub stays unused.
  TestServer server_;
  std::unique_ptr<Storage> storage_;
  std::vector<int64_t> ids_;
  std::shared_ptr<LiveHub> hub_;
};

using Frames = std::vector<std::string>;
// The exact frame text a spaces notice produces on a connection.
const std::string kSpaces = R"({"type":"spaces"})";

TEST_F(LiveHubTest, NoticesReachTheUsersOfEachScope) {
  // Anna has two connections, to show that a notice reaches every connection of a user and not
  // just one.
  auto a1 = std::make_shared<FakeConn>(), a2 = std::make_shared<FakeConn>();
  auto b = std::make_shared<FakeConn>(), c = std::make_shared<FakeConn>();
  hub_->add(ids_[0], a1);
  hub_->add(ids_[0], a2);
  hub_->add(ids_[1], b);
  hub_->add(ids_[2], c);
  EXPECT_EQ(hub_->connections(), 4u);
  auto notices = hub_->notices();
  // Scope names are a prefix plus an id: "s:" for a space, "u:" for a user.
  const std::string space = std::string("s:") + kSpace;
  const std::string anna = "u:" + std::to_string(ids_[0]);

  notices->changed_scopes({space});
  // The space scope reaches both of Anna's connections and Bob's, but not Carl's.
  for (auto* conn : {a1.get(), a2.get(), b.get()}) EXPECT_EQ(conn->take(), Frames{"changed"});
  EXPECT_EQ(c->take(), Frames{});
  // A user in two of the scopes still hears it once.
  notices->changed_scopes({anna, space, anna});
  EXPECT_EQ(a1->take(), Frames{"changed"});
  EXPECT_EQ(a2->take(), Frames{"changed"});
  EXPECT_EQ(b->take(), Frames{"changed"});
  EXPECT_EQ(c->take(), Frames{});
  // Carl's valid user scope still works alongside an unknown prefix, a non-numeric user id and an
  // unknown space, none of which reach anyone else.
  notices->changed_scopes({"u:" + std::to_string(ids_[2]), "x:1", "u:zz", "s:unbekannt"});
  EXPECT_EQ(c->take(), Frames{"changed"});
  EXPECT_EQ(a1->take(), Frames{});

  // `changed_users` names users by id directly, with no scope lookup.
  notices->changed_users({ids_[1], ids_[2]});
  EXPECT_EQ(b->take(), Frames{"changed"});
  EXPECT_EQ(c->take(), Frames{"changed"});
  // `spaces` sends the spaces frame instead of counting a change.
  notices->spaces({ids_[0], ids_[2]});
  EXPECT_EQ(a1->take(), Frames{kSpaces});
  EXPECT_EQ(a2->take(), Frames{kSpaces});
  EXPECT_EQ(c->take(), Frames{kSpaces});
  EXPECT_EQ(b->take(), Frames{});

  // A deleted space has nobody left to tell.
  ASSERT_TRUE(server_.exec_sql("UPDATE spaces SET deleted_at = 1"));
  // With the space marked deleted, its scope resolves to nobody.
  notices->changed_scopes({space});
  for (auto* conn : {a1.get(), a2.get(), b.get(), c.get()}) EXPECT_EQ(conn->take(), Frames{});
}

TEST_F(LiveHubTest, PresenceGoesToOtherUsersOfTheScopeOnly) {
  auto a1 = std::make_shared<FakeConn>(), a2 = std::make_shared<FakeConn>();
  auto b = std::make_shared<FakeConn>(), c = std::make_shared<FakeConn>();
  hub_->add(ids_[0], a1);
  hub_->add(ids_[0], a2);
  hub_->add(ids_[1], b);
  hub_->add(ids_[2], c);
  // The last argument picks the state: true gives "editing", false gives "idle", as the frames
  // below show. The sender's own connections and Carl, who cannot see the scope, get nothing.
  hub_->presence(ids_[0], "anna@x.de", "n1", std::string("s:") + kSpace, true);
  EXPECT_EQ(b->take(), Frames{R"({"type":"presence","noteId":"n1","email":"anna@x.de","state":"editing"})"});
  for (auto* conn : {a1.get(), a2.get(), c.get()}) EXPECT_EQ(conn->take(), Frames{});
  hub_->presence(ids_[1], "bob@x.de", "n1", std::string("s:") + kSpace, false);
  const Frames idle{R"({"type":"presence","noteId":"n1","email":"bob@x.de","state":"idle"})"};
  EXPECT_EQ(a1->take(), idle);
  EXPECT_EQ(a2->take(), idle);
  EXPECT_EQ(b->take(), Frames{});
  EXPECT_EQ(c->take(), Frames{});
  // Anna's own user scope has no other user in it, so the frame goes nowhere.
  hub_->presence(ids_[0], "anna@x.de", "n2", "u:" + std::to_string(ids_[0]), true);
  for (auto* conn : {a1.get(), a2.get(), b.get(), c.get()}) EXPECT_EQ(conn->take(), Frames{});
}

TEST_F(LiveHubTest, RemovedAndVanishedConnectionsHearNothing) {
  auto a1 = std::make_shared<FakeConn>(), a2 = std::make_shared<FakeConn>();
  hub_->add(ids_[0], a1);
  hub_->add(ids_[0], a2);
  hub_->remove(ids_[0], a1.get());
  EXPECT_EQ(hub_->connections(), 1u);
  hub_->changed_users({ids_[0]});
  EXPECT_EQ(a1->take(), Frames{});
  EXPECT_EQ(a2->take(), Frames{"changed"});
  // After the test drops its last reference and another notice passes, the weak pointer is
  // expired. So the hub kept no strong reference to the connection beyond that call.
  std::weak_ptr<FakeConn> gone = a2;
  a2.reset();
  hub_->changed_users({ids_[0]});
  EXPECT_TRUE(gone.expired());
  // Removing with a null pointer must not fail, and the count ends at zero once the vanished
  // connection is gone.
  hub_->remove(ids_[0], nullptr);
  EXPECT_EQ(hub_->connections(), 0u);
}

// Two hubs on one database, as two processes: what one publishes the test
// hands to the other.
class Wire final : public Fanout {
 public:
  // Only records each message; the test delivers them to the other hub by calling `receive`.
  void publish(std::string message) override { sent.push_back(std::move(message)); }
  std::vector<std::string> sent;
};

TEST_F(LiveHubTest, NoticesPublishedByOneHubReachTheConnectionsOfAnother) {
  auto wire = std::make_shared<Wire>();
  hub_->set_fanout(wire);
  auto other = std::make_shared<LiveHub>(*storage_, LiveOptions{});
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>(), c = std::make_shared<FakeConn>();
  other->add(ids_[0], a);
  other->add(ids_[1], b);
  other->add(ids_[2], c);
  // Replays the messages in the order they were sent, then clears them, so each step passes on
  // only its own messages.
  auto pass = [&] {
    for (const auto& m : wire->sent) other->receive(m);
    wire->sent.clear();
  };
  // With no connection of its own the hub still tells the others.
  EXPECT_EQ(hub_->connections(), 0u);
  hub_->notices()->changed_scopes({std::string("s:") + kSpace});
  pass();
  EXPECT_EQ(a->take(), Frames{"changed"});
  EXPECT_EQ(b->take(), Frames{"changed"});
  EXPECT_EQ(c->take(), Frames{});
  hub_->spaces({ids_[2]});
  pass();
  EXPECT_EQ(c->take(), Frames{kSpaces});
  hub_->presence(ids_[0], "anna@x.de", "n1", std::string("s:") + kSpace, true);
  pass();
  EXPECT_EQ(b->take(), Frames{R"({"type":"presence","noteId":"n1","email":"anna@x.de","state":"editing"})"});
  EXPECT_EQ(a->take(), Frames{});
  // Many users go in several messages, each small enough for a notification.
  std::vector<int64_t> many(5000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(1'000'000'000 + i);
  many.push_back(ids_[1]);
  hub_->changed_users(many);
  EXPECT_GT(wire->sent.size(), 1u);
  for (const auto& m : wire->sent) EXPECT_LT(m.size(), 7900u);
  pass();
  EXPECT_EQ(b->take(), Frames{"changed"});
  EXPECT_EQ(a->take(), Frames{});
  // Messages it cannot read are dropped; the refresh reaches everyone.
  for (const char* m : {"", "{", "[]", R"({"t":5})", R"({"t":"p","u":[2]})", R"({"t":"c","u":"2"})",
                        R"({"t":"c","u":[true]})", R"({"t":"z","u":[2]})"}) {
    other->receive(m);
  }
  for (auto* conn : {a.get(), b.get(), c.get()}) EXPECT_EQ(conn->take(), Frames{}) << "after bad messages";
  // The refresh gives each connection one change and one spaces frame; `take` lists the change
  // first.
  other->receive(LiveHub::refresh_message());
  for (auto* conn : {a.get(), b.get(), c.get()}) EXPECT_EQ(conn->take(), (Frames{"changed", kSpaces}));
}

// The token is the value of the exact parameter "token", percent-decoded, and may follow other
// parameters. A '+' stays a literal '+'. An empty value gives an empty string. A truncated or
// non-hex escape, a parameter named differently, or no query at all give no token.
TEST(LiveToken, ComesFromTheQueryPercentDecoded) {
  struct Case {
    const char* target;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/api/live?token=abc", "abc"},
      {"/api/live?v=1&token=x%41%2d", "xA-"},
      {"/api/live?token=a+b", "a+b"},
      {"/api/live?token=", ""},
      {"/api/live?token=%4", std::nullopt},
      {"/api/live?token=%zz", std::nullopt},
      {"/api/live?tokenx=1", std::nullopt},
      {"/api/live", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(live_token(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace pelvarix::server::testing
