// Who the live channel is told about after space changes and record moves.
#include <gtest/gtest.h>

#include "core/json/value.h"
#include "server/src/features.h"
#include "server/src/sync.h"
#include "server/src/sync_reader.h"
#include "server/tests/client.h"
#include "server/tests/pushed_record.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

class Recorder final : public Notices {
 public:
  void changed_scopes(const std::vector<std::string>& scopes) override {
    for (const auto& s : scopes) log.push_back("changed " + s);
  }
  void changed_users(const std::vector<int64_t>& users) override {
    for (int64_t u : users) log.push_back("changed u" + std::to_string(u));
  }
  void spaces(const std::vector<int64_t>& users) override {
    for (int64_t u : users) log.push_back("spaces u" + std::to_string(u));
  }
  std::vector<std::string> take() { return std::exchange(log, {}); }
  std::vector<std::string> log;
};

class SpaceNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = server_.open_storage();
    ASSERT_TRUE(storage_);
    for (const char* e : {"a@x.de", "b@x.de", "c@x.de"}) {
      auto id = storage_->create_user(e, "-", 1);
      ASSERT_TRUE(id.ok() && *id);
      users_.push_back(User{**id, e, ""});
    }
  }
  void TearDown() override { storage_.reset(); }
  Answer api(int who, const std::string& method, std::vector<std::string> segs, const std::string& body = {}) {
    FeatureContext ctx{*storage_, rec_, "http://h"};
    return spaces_api(ctx, users_[who], method, segs, body);
  }
  std::string u(int who) const { return "u" + std::to_string(users_[who].id); }
  // One push through the sync exchange; answers the exchange.
  std::unique_ptr<SyncExchange> push(int who, Kind kind, const std::string& raw) {
    auto stage = PushStage::open();
    EXPECT_TRUE(stage.ok());
    auto rec = read_pushed(kind, raw);
    EXPECT_TRUE(rec.ok()) << rec.error();
    EXPECT_TRUE((*stage)->add(*rec).ok());
    auto ex = SyncExchange::apply(*storage_, users_[who].id, std::move(*stage), 0);
    EXPECT_TRUE(ex.ok());
    return std::move(*ex);
  }

  // Holds the database of the suite's engine.
  TestServer server_;
  std::unique_ptr<Storage> storage_;
  std::vector<User> users_;
  Recorder rec_;
};

using V = std::vector<std::string>;

TEST_F(SpaceNotices, EveryMemberOldAndNewHearsAboutSpaceChanges) {
  auto made = api(0, "POST", {"api", "spaces"}, R"({"name":"S"})");
  ASSERT_EQ(made.status, 201u);
  const std::string id = json::parse(made.body)->find("id")->s;
  EXPECT_EQ(rec_.take(), (V{"spaces " + u(0)}));
  ASSERT_EQ(api(0, "POST", {"api", "spaces", id, "members"}, R"({"email":"b@x.de"})").status, 201u);
  EXPECT_EQ(rec_.take(), (V{"spaces " + u(0), "spaces " + u(1), "changed " + u(1)}));
  ASSERT_EQ(api(0, "POST", {"api", "spaces", id, "members"}, R"({"email":"c@x.de"})").status, 201u);
  rec_.take();
  ASSERT_EQ(api(0, "PATCH", {"api", "spaces", id}, R"({"name":"T"})").status, 204u);
  EXPECT_EQ(rec_.take(), (V{"spaces " + u(0), "spaces " + u(1), "spaces " + u(2)}));
  // Removed by the owner or leaving: told twice over (list and records), so
  // the member's other devices drop the space's records too.
  ASSERT_EQ(api(0, "DELETE", {"api", "spaces", id, "members", "c@x.de"}).status, 204u);
  EXPECT_EQ(rec_.take(), (V{"spaces " + u(0), "spaces " + u(1), "spaces " + u(2), "changed " + u(2)}));
  ASSERT_EQ(api(1, "DELETE", {"api", "spaces", id, "members", "b@x.de"}).status, 204u);
  EXPECT_EQ(rec_.take(), (V{"spaces " + u(0), "spaces " + u(1), "changed " + u(1)}));
  ASSERT_EQ(api(0, "POST", {"api", "spaces", id, "members"}, R"({"email":"b@x.de"})").status, 201u);
  rec_.take();
  ASSERT_EQ(api(0, "DELETE", {"api", "spaces", id}).status, 204u);
  EXPECT_EQ(rec_.take(), (V{"changed " + u(0), "changed " + u(1), "spaces " + u(0), "spaces " + u(1)}));
  // Refused requests tell nobody.
  EXPECT_EQ(api(1, "PATCH", {"api", "spaces", id}, R"({"name":"X"})").status, 404u);
  EXPECT_TRUE(rec_.take().empty());
}

TEST_F(SpaceNotices, AMoveTouchesBothScopesAndTheUsersWhoLoseSight) {
  auto made = api(0, "POST", {"api", "spaces"}, R"({"name":"S"})");
  const std::string id = json::parse(made.body)->find("id")->s;
  ASSERT_EQ(api(0, "POST", {"api", "spaces", id, "members"}, R"({"email":"b@x.de"})").status, 201u);
  auto in = push(0, Kind::Notebook, notebook_json("nb1", 5, "\"" + id + "\""));
  EXPECT_EQ(in->touched().scopes, (std::set<std::string>{"s:" + id}));
  EXPECT_TRUE(in->touched().users.empty());
  auto out = push(0, Kind::Notebook, notebook_json("nb1", 6));
  EXPECT_EQ(out->touched().scopes, (std::set<std::string>{"s:" + id, "u:" + std::to_string(users_[0].id)}));
  EXPECT_EQ(out->touched().users, (std::set<int64_t>{users_[1].id}));
  // An unchanged push stores nothing and touches nothing.
  auto same = push(0, Kind::Notebook, notebook_json("nb1", 6));
  EXPECT_EQ(same->stored(), 0);
  EXPECT_TRUE(same->touched().scopes.empty());
}

}  // namespace
}  // namespace pelvarix::server::testing
