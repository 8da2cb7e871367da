// A push that lands while a join runs: it sees the scopes the join adds. The
// database's write lock is held from outside, so the join and the push both
// wait for it, the join first; on PostgreSQL the push goes to a second
// server on the same database.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/json/value.h"
#include "core/store/sqlite.h"
#include "server/src/postgres_storage.h"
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
    }
  }
  ~HeldWriteLock() {
    release();
    if (pg_ != nullptr) PQfinish(pg_);
  }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

  // Waits until `n` writers wait for the lock. PostgreSQL lists them; of
  // SQLite's nothing shows, so it waits long enough for a request to get
  // there.
  void await_writers(int n) {
    if (pg_ == nullptr) {
      std::this_thread::sleep_for(400ms);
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

  TestServer& server_;
  PGconn* pg_ = nullptr;
  db::Connection lite_;
  bool released_ = false;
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
  {
    HeldWriteLock lock(a_);
    Background join([&] {
      Client ca(a_.port());
      joined = ca.authed(alice_, "POST", "/api/spaces/" + space + "/members", R"({"email":"bob@example.org"})");
    });
    lock.await_writers(1);
    // Bob's own note under the id of the space's, pushed while he is added.
    Background push([&] {
      Client cb(pushes().port());
      const std::string own = with(changes("notebooks", notebook_json("own", 1)), "notes",
                                   note_json("n-team", 3, "Eigenes", "own"));
      std::string body = sync_body(0, own);
      body.insert(body.size() - 1, ",\"merge\":true");
      pushed = cb.authed(bob_, "POST", "/api/sync", body);
    });
    lock.await_writers(2);
    lock.release();
    join.join();
    push.join();
  }
  ASSERT_EQ(joined.status, 201) << joined.body;
  ASSERT_EQ(pushed.status, 200) << pushed.body;

  // Bob sees each id once: the space's note keeps it. His own text is kept
  // under a new id, or, as the push came after the join, went back to his
  // device to merge.
  auto pull = c.authed(bob_, "POST", "/api/sync", sync_body(0, empty_changes()));
  ASSERT_EQ(pull.status, 200) << pull.body;
  const auto view = parsed(pull);
  std::map<std::string, std::string> titles;
  for (const char* kind : {"notebooks", "notes"}) {
    for (const auto& item : view.find("changes")->find(kind)->items) {
      if (item.find("deleted")->b) continue;
      const std::string& id = item.find("id")->s;
      const std::string title = item.find(kind == std::string("notes") ? "title" : "name")->s;
      EXPECT_TRUE(titles.emplace(std::string(kind) + "/" + id, title).second) << kind << " " << id << " twice";
    }
  }
  EXPECT_EQ(titles["notes/n-team"], "Plan");
  int own = 0;
  for (const auto& [key, title] : titles) {
    if (title == "Eigenes") ++own;
  }
  const auto reply = parsed(pushed);
  const json::Value* stale = reply.find("stale");
  const bool merged = stale != nullptr && stale->find("notes") != nullptr && stale->find("notes")->items.size() == 1 &&
                      stale->find("notes")->items[0].find("id")->s == "n-team";
  EXPECT_EQ(own + (merged ? 1 : 0), 1) << pushed.body << "\n" << pull.body;
  const auto rows = a_.query_rows("SELECT scope FROM records WHERE kind = 3 AND id = 'n-team'");
  EXPECT_EQ(rows.size(), 1u);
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
