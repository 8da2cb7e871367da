// Requests that land while a join runs. A push waits for the join's write
// and sees the scopes the join adds; requests that both write find the
// space as the one before left it. On PostgreSQL the second request goes to
// a second server on the same database.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json/value.h"
#include "core/store/sqlite.h"
#include "server/src/postgres_storage.h"
#include "server/src/watch_points.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

using namespace std::chrono_literals;

json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : json::Value();
}

// The write lock of the server's database, held by a connection of its own
// until release().
class HeldWriteLock {
 public:
  explicit HeldWriteLock(TestServer& s) : server_(s) {
    if (s.on_postgres()) {
      pg_ = PQconnectdb(s.pg_db_url().c_str());
      run("BEGIN");
      run("SELECT pg_advisory_xact_lock(" + std::to_string(kPgRevisionLock) + ")");
    } else {
      auto c = db::Connection::open((s.dir() / "server.db").string());
      EXPECT_TRUE(c.ok());
      if (c.ok()) lite_ = std::move(*c);
      EXPECT_TRUE(lite_.exec("BEGIN IMMEDIATE").ok());
      watch_points([this](std::string_view point) { on_point(point); });
    }
  }
  ~HeldWriteLock() {
    release();
    if (pg_ != nullptr) {
      PQfinish(pg_);
    } else {
      watch_points({});
    }
  }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

  // Waits until `n` writers wait for the lock. PostgreSQL lists them; on
  // SQLite the first has the server's turn and waits for this lock, each
  // further one waits for the turn.
  void await_writers(int n) {
    if (pg_ == nullptr) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 30s, [&] { return begun_ > 0 && begun_ + waiting_ >= n; })) {
        ADD_FAILURE() << "no " << n << " writers waiting";
      }
      return;
    }
    for (int i = 0; i < 500; ++i) {
      const auto row = server_.query_row(
          "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
          "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
      if (!row.empty() && std::stoi(row[0]) >= n) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << n << " writers waiting";
  }
  void release() {
    if (released_) return;
    released_ = true;
    if (pg_ != nullptr) {
      run("COMMIT");
    } else {
      EXPECT_TRUE(lite_.exec("COMMIT").ok());
    }
  }

 private:
  void run(const std::string& sql) {
    PGresult* r = PQexec(pg_, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(pg_);
    PQclear(r);
  }

  void on_point(std::string_view point) {
    std::lock_guard lock(mu_);
    if (point == kWriteBegins) ++begun_;
    if (point == kWriteWaits) ++waiting_;
    cv_.notify_all();
  }

  TestServer& server_;
  PGconn* pg_ = nullptr;
  db::Connection lite_;
  bool released_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  int begun_ = 0;    // writes that had the turn while the lock was held
  int waiting_ = 0;  // writes that waited for the turn
};

class JoinRace : public ::testing::Test {
 protected:
  void SetUp() override {
    // PostgreSQL: a second server on the same database, as a second process.
    if (a_.on_postgres()) b_ = std::make_unique<TestServer>(a_, TestServer::test_config());
    alice_ = a_.register_user("alice@example.org");
    bob_ = a_.register_user("bob@example.org");
  }
  TestServer& pushes() { return b_ ? *b_ : a_; }

  TestServer a_;
  std::unique_ptr<TestServer> b_;
  std::string alice_, bob_;
};

// Runs `fn` on a thread of its own; join() waits for it.
struct Background {
  std::thread t;
  explicit Background(std::function<void()> fn) : t(std::move(fn)) {}
  ~Background() {
    if (t.joinable()) t.join();
  }
  void join() { t.join(); }
};

// Holds every join at the point where it has checked the space in its write
// transaction, until release(); counts the writes that waited meanwhile for
// one to end (SQLite's, in this process).
class HeldJoins {
 public:
  HeldJoins() {
    watch_points([this](std::string_view point) { on_point(point); });
  }
  ~HeldJoins() {
    release();
    watch_points({});
  }
  HeldJoins(const HeldJoins&) = delete;
  HeldJoins& operator=(const HeldJoins&) = delete;

  // Waits until a join holds; false after a long while without one.
  bool await_join() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return held_ > 0; });
  }
  int waited() {
    std::lock_guard lock(mu_);
    return waited_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void on_point(std::string_view point) {
    std::unique_lock lock(mu_);
    if (point == kWriteWaits) ++waited_;
    if (point != kJoinWrites) return;
    ++held_;
    cv_.notify_all();
    // Not for ever: a test that fails before release() still ends.
    cv_.wait_for(lock, 60s, [&] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  int waited_ = 0;
  bool released_ = false;
};

TEST_F(JoinRace, APushDuringAJoinSeesTheJoinedSpace) {
  Client c(a_.port());
  auto made = c.authed(alice_, "POST", "/api/spaces", R"({"name":"Team"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string space = parsed(made).find("id")->s;
  std::string cs = with(changes("notebooks", notebook_json("team", 1, "\"" + space + "\"")), "notes",
                        note_json("n-team", 2, "Plan", "team"));
  ASSERT_EQ(c.authed(alice_, "POST", "/api/sync", sync_body(0, cs)).status, 200);

  Response joined;
  Response pushed;
  std::atomic<bool> push_done{false};
  bool done_before_release = false;
  {
    // Ended after the joins are let go.
    std::optional<Background> join;
    std::optional<Background> push;
    HeldJoins held;
    join.emplace([&] {
      Client ca(a_.port());
      joined = ca.authed(alice_, "POST", "/api/spaces/" + space + "/members", R"({"email":"bob@example.org"})");
    });
    ASSERT_TRUE(held.await_join()) << "the join holds in its write";
    // Bob's own note under the id of the space's, pushed while he is added.
    push.emplace([&] {
      Client cb(pushes().port());
      const std::string own = with(changes("notebooks", notebook_json("own", 1)), "notes",
                                   note_json("n-team", 3, "Eigenes", "own"));
      std::string body = sync_body(0, own);
      body.insert(body.size() - 1, ",\"merge\":true");
      pushed = cb.authed(bob_, "POST", "/api/sync", body);
      push_done = true;
    });
    // Until the push waits for the join's write to end: PostgreSQL lists
    // it among the lock's waiters, SQLite's writer tells. A push that does
    // not wait ends instead.
    bool waits = false;
    for (int i = 0; i < 3000 && !waits && !push_done; ++i) {
      if (a_.on_postgres()) {
        const auto row = a_.query_row(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
            "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
        waits = !row.empty() && row[0] != "0";
      } else {
        waits = held.waited() > 0;
      }
      if (!waits) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(waits) << "the push waits for the join";
    done_before_release = push_done;
    held.release();
  }
  EXPECT_FALSE(done_before_release) << "the push ended while the join held its write: " << pushed.body;
  ASSERT_EQ(joined.status, 201) << joined.body;
  ASSERT_EQ(pushed.status, 200) << pushed.body;

  // The push came after the join and saw the space: the space's note keeps
  // its id, and Bob's own text under that id went back to his device to
  // merge. Bob sees each id once, and nothing of his was stored apart.
  const auto reply = parsed(pushed);
  const json::Value* stale = reply.find("stale");
  ASSERT_NE(stale, nullptr) << pushed.body;
  ASSERT_NE(stale->find("notes"), nullptr) << pushed.body;
  ASSERT_EQ(stale->find("notes")->items.size(), 1u) << pushed.body;
  EXPECT_EQ(stale->find("notes")->items[0].find("id")->s, "n-team") << pushed.body;
  auto pull = c.authed(bob_, "POST", "/api/sync", sync_body(0, empty_changes()));
  ASSERT_EQ(pull.status, 200) << pull.body;
  const auto view = parsed(pull);
  ASSERT_NE(view.find("changes"), nullptr) << pull.body;
  std::map<std::string, std::string> titles;
  for (const char* kind : {"notebooks", "notes"}) {
    ASSERT_NE(view.find("changes")->find(kind), nullptr) << pull.body;
    for (const auto& item : view.find("changes")->find(kind)->items) {
      if (item.find("deleted")->b) continue;
      const std::string& id = item.find("id")->s;
      const std::string title = item.find(kind == std::string("notes") ? "title" : "name")->s;
      EXPECT_TRUE(titles.emplace(std::string(kind) + "/" + id, title).second) << kind << " " << id << " twice";
    }
  }
  EXPECT_EQ(titles["notes/n-team"], "Plan");
  for (const auto& [key, title] : titles) EXPECT_NE(title, "Eigenes") << key << "\n" << pull.body;
  EXPECT_EQ(a_.query_rows("SELECT scope FROM records WHERE kind = 3 AND id = 'n-team'"),
            (std::vector<std::vector<std::string>>{{"s:" + space}}));
}

// Two requests that both add Bob, or one that adds him while the owner
// deletes the space: each finds the space as the one before it left it.
TEST_F(JoinRace, AJoinChecksTheSpaceInItsOwnWrite) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;  // after the space's
    const char* body;
    int first;
    int second;
    size_t members;  // of the space afterwards
  };
  const Case cases[] = {
      {"added twice", "POST", "/members", R"({"email":"bob@example.org"})", 201, 409, 2},
      {"space deleted", "DELETE", "", "", 204, 404, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(a_.port());
    auto made = c.authed(alice_, "POST", "/api/spaces", R"({"name":"Team"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string space = parsed(made).find("id")->s;
    Response first;
    Response second;
    {
      HeldWriteLock lock(a_);
      Background one([&] {
        Client ca(a_.port());
        first = ca.authed(alice_, tc.method, "/api/spaces/" + space + tc.path, tc.body);
      });
      lock.await_writers(1);
      Background two([&] {
        Client cb(pushes().port());
        second = cb.authed(alice_, "POST", "/api/spaces/" + space + "/members", R"({"email":"bob@example.org"})");
      });
      lock.await_writers(2);
      lock.release();
      one.join();
      two.join();
    }
    EXPECT_EQ(first.status, tc.first) << first.body;
    EXPECT_EQ(second.status, tc.second) << second.body;
    const auto members = a_.query_rows("SELECT user_id FROM members WHERE space_id = '" + space + "'");
    EXPECT_EQ(members.size(), tc.members);
  }
}

}  // namespace

}  // namespace pelvarix::server::testing
