// The PostgreSQL engine's own guarantees; runs only in the PostgreSQL
// registration of the suite (PELVARIX_PG_STATE names the cluster).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "server/src/server.h"
#include "server/src/storage.h"
#include "server/tests/pg_cluster.h"

namespace pelvarix::server::testing {

namespace {

class PostgresStorage : public PgClusterTest {
 protected:
  void SetUp() override {
    PgClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    url_ = create_database();
    db_ = dbs_.back();
  }

  std::string db_;
  std::string url_;
};

TEST_F(PostgresStorage, WritersOnSeparateConnectionsGetOneGaplessSequenceOfRevisions) {
  // Two engines on one database stand for two server processes.
  auto a = open_postgres_storage(url_, 2);
  auto b = open_postgres_storage(url_, 2);
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  constexpr int kPerWriter = 40;
  auto write = [](Storage& s, const std::string& prefix, std::vector<int64_t>& revs) {
    for (int i = 0; i < kPerWriter; ++i) {
      auto t = s.begin_write();
      ASSERT_TRUE(t.ok()) << t.error().text();
      RecordWrite w;
      w.scope = "u:1";
      w.kind = Kind::Note;
      w.id = prefix + std::to_string(i);
      w.json = "{}";
      auto rev = (*t)->put(w);
      ASSERT_TRUE(rev.ok()) << rev.error().text();
      ASSERT_TRUE((*t)->commit().ok());
      revs.push_back(*rev);
    }
  };
  std::vector<int64_t> ra, rb;
  std::thread ta([&] { write(**a, "a", ra); });
  std::thread tb([&] { write(**b, "b", rb); });
  ta.join();
  tb.join();
  std::set<int64_t> all(ra.begin(), ra.end());
  all.insert(rb.begin(), rb.end());
  ASSERT_EQ(all.size(), 2u * kPerWriter);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 2 * kPerWriter);
  EXPECT_EQ((*a)->max_rev().value(), 2 * kPerWriter);
  auto feed = (*b)->feed(1, {"u:1"}, Kind::Note, 0, 2 * kPerWriter, 1000);
  ASSERT_TRUE(feed.ok());
  EXPECT_EQ(feed->size(), 2u * kPerWriter);
}

TEST_F(PostgresStorage, ConnectionsEndedByTheServerAreOpenedAgainWithTheirStatements) {
  auto s = open_postgres_storage(url_, 1);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto write = [&](const std::string& id) -> StoreResult<int64_t> {
    PX_ASSIGN(auto t, (*s)->begin_write());
    RecordWrite w;
    w.scope = "u:1";
    w.kind = Kind::Note;
    w.id = id;
    w.json = "{}";
    PX_ASSIGN(int64_t rev, t->put(w));
    PX_TRY(t->commit());
    return rev;
  };
  ASSERT_TRUE((*s)->create_user("anna@x.de", "h", 1).ok());
  ASSERT_TRUE(write("a").ok());
  ASSERT_TRUE((*s)->find_user_exact("anna@x.de").ok());
  // Ends the writer's and the reader's sessions, and with them what they
  // had prepared.
  {
    PGconn* c = PQconnectdb(admin_.c_str());
    PGresult* r = PQexec(c, ("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" + db_ +
                             "' AND pid <> pg_backend_pid()")
                                .c_str());
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
    EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), "2");
    PQclear(r);
    PQfinish(c);
  }
  // The first use of each connection may fail; every later one works.
  (void)(*s)->find_user_exact("anna@x.de");
  (void)write("b");
  for (int i = 0; i < 3; ++i) {
    auto u = (*s)->find_user_exact("anna@x.de");
    ASSERT_TRUE(u.ok()) << u.error().text();
    ASSERT_TRUE(u->has_value());
    auto rev = write("c" + std::to_string(i));
    ASSERT_TRUE(rev.ok()) << rev.error().text();
  }
  auto feed = (*s)->feed(1, {"u:1"}, Kind::Note, 0, (*s)->max_rev().value(), 100);
  ASSERT_TRUE(feed.ok()) << feed.error().text();
  std::set<std::string> ids;
  for (const auto& row : *feed) ids.insert(row.id);
  EXPECT_TRUE(ids.count("a") && ids.count("c0") && ids.count("c1") && ids.count("c2"));
}

RecordWrite note_write(const std::string& scope, const std::string& id, const std::string& json,
                       Kind kind = Kind::Note) {
  RecordWrite w;
  w.scope = scope;
  w.kind = kind;
  w.id = id;
  w.updated_at = 1;
  w.json = json;
  return w;
}

TEST_F(PostgresStorage, AFailedWriteSentAheadFailsItsTransactionAndTheNextOneWorks) {
  auto s = open_postgres_storage(url_, 1);
  ASSERT_TRUE(s.ok()) << s.error().text();
  const std::string bad = "{\"t\":\"\xff\"}";  // not UTF-8: PostgreSQL refuses it
  {
    // Found at the commit: nothing of the transaction is stored.
    auto t = (*s)->begin_write();
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->put(note_write("u:1", "a", "{}")).ok());
    ASSERT_TRUE((*t)->put(note_write("u:1", "b", bad)).ok());
    ASSERT_TRUE((*t)->put(note_write("u:1", "c", "{}")).ok());
    EXPECT_FALSE((*t)->commit().ok());
  }
  EXPECT_EQ((*s)->max_rev().value(), 0);
  {
    // Found by the next statement that waits for an answer; a statement
    // prepared behind the failure is prepared again next time.
    auto t = (*s)->begin_write();
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->put(note_write("u:1", "b", bad)).ok());
    EXPECT_FALSE((*t)->restamp("u:1", Kind::Note, "a").ok());
    EXPECT_FALSE((*t)->find(Kind::Note, "a", {"u:1"}).ok());
  }
  {
    auto t = (*s)->begin_write();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->put(note_write("u:1", "a", "{}")).value(), 1);
    EXPECT_EQ((*t)->restamp("u:1", Kind::Note, "a").value(), 2);
    ASSERT_TRUE((*t)->commit().ok());
  }
  EXPECT_EQ((*s)->max_rev().value(), 2);
  auto feed = (*s)->feed(1, {"u:1"}, Kind::Note, 0, 2, 100);
  ASSERT_TRUE(feed.ok()) << feed.error().text();
  ASSERT_EQ(feed->size(), 1u);
  EXPECT_EQ((*feed)[0].id, "a");
  EXPECT_EQ((*feed)[0].rev, 2);
}

TEST_F(PostgresStorage, FindsReadAheadStillSeeTheTransactionsOwnWrites) {
  auto s = open_postgres_storage(url_, 1);
  ASSERT_TRUE(s.ok()) << s.error().text();
  {
    auto t = (*s)->begin_write();
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->put(note_write("u:1", "n1", "{\"v\":1}")).ok());
    ASSERT_TRUE((*t)->put(note_write("s:x", "n2", "{\"v\":1}")).ok());
    ASSERT_TRUE((*t)->put(note_write("u:1", "b1", "{\"nb\":1}", Kind::Notebook)).ok());
    ASSERT_TRUE((*t)->put(note_write("s:x", "q\"\\,{}", "{\"odd\":1}")).ok());
    ASSERT_TRUE((*t)->commit().ok());
  }
  const std::vector<std::string> scopes{"u:1", "s:x"};
  auto t = (*s)->begin_write();
  ASSERT_TRUE(t.ok());
  auto& txn = **t;
  ASSERT_TRUE(txn.prefetch({{Kind::Note, "n1"}, {Kind::Note, "n2"}, {Kind::Notebook, "b1"}, {Kind::Note, "neu"},
                            {Kind::Note, "n1"}, {Kind::Note, "q\"\\,{}"}, {Kind::Notebook, "n1"}},
                           scopes)
                  .ok());
  auto json_of = [&](Kind kind, const std::string& id, const std::vector<std::string>& in) -> std::string {
    auto r = txn.find(kind, id, in);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() && r->has_value() ? (*r)->scope + " " + (*r)->json : "-";
  };
  EXPECT_EQ(json_of(Kind::Note, "n1", scopes), "u:1 {\"v\":1}");
  EXPECT_EQ(json_of(Kind::Note, "n2", scopes), "s:x {\"v\":1}");
  EXPECT_EQ(json_of(Kind::Note, "q\"\\,{}", scopes), "s:x {\"odd\":1}");
  EXPECT_EQ(json_of(Kind::Notebook, "b1", scopes), "u:1 {\"nb\":1}");
  EXPECT_EQ(json_of(Kind::Notebook, "n1", scopes), "-");
  EXPECT_EQ(json_of(Kind::Note, "neu", scopes), "-");
  // Other scopes than those read ahead.
  EXPECT_EQ(json_of(Kind::Notebook, "b1", {"s:x"}), "-");
  EXPECT_EQ(json_of(Kind::Note, "n2", {"s:x", "u:1"}), "s:x {\"v\":1}");

  ASSERT_TRUE(txn.put(note_write("u:1", "n1", "{\"v\":2}")).ok());
  ASSERT_TRUE(txn.put(note_write("u:1", "neu", "{\"v\":1}")).ok());
  ASSERT_TRUE(txn.move(Kind::Note, "n2", "s:x", "u:1").ok());
  EXPECT_EQ(json_of(Kind::Note, "n1", scopes), "u:1 {\"v\":2}");
  EXPECT_EQ(json_of(Kind::Note, "neu", scopes), "u:1 {\"v\":1}");
  EXPECT_EQ(json_of(Kind::Note, "n2", scopes), "u:1 {\"v\":1}");
  // Read ahead again after the writes: what they left.
  ASSERT_TRUE(txn.prefetch({{Kind::Note, "n1"}, {Kind::Note, "n2"}, {Kind::Note, "neu"}}, scopes).ok());
  auto n2 = txn.find(Kind::Note, "n2", scopes);
  ASSERT_TRUE(n2.ok() && n2->has_value());
  EXPECT_EQ((*n2)->scope, "u:1");
  EXPECT_EQ((*n2)->rev, 7);
  EXPECT_EQ(json_of(Kind::Note, "n1", scopes), "u:1 {\"v\":2}");
  ASSERT_TRUE(txn.commit().ok());
  auto after = (*s)->find(Kind::Note, "neu", scopes);
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_EQ((*after)->rev, 6);
}

TEST_F(PostgresStorage, ReopeningKeepsDataAndANewerSchemaIsRefused) {
  {
    auto s = open_postgres_storage(url_, 1);
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE((*s)->create_user("anna@x.de", "h", 1).value().has_value());
  }
  {
    auto s = open_postgres_storage(url_, 1);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto u = (*s)->find_users_by_key("anna@x.de");
    ASSERT_TRUE(u.ok());
    ASSERT_EQ(u->size(), 1u);
    EXPECT_FALSE((*s)->create_user("Anna@X.de", "h", 2).value().has_value());
  }
  ASSERT_TRUE(admin("UPDATE schema_version SET version = 99", url_));
  auto s = open_postgres_storage(url_, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("Die Datenbank stammt von einer neueren Serverversion"), std::string::npos);
}

TEST_F(PostgresStorage, TextsWithANulAreRefusedNotCut) {
  auto s = open_postgres_storage(url_, 1);
  ASSERT_TRUE(s.ok()) << s.error().text();
  const int64_t owner = (*s)->create_user("anna@x.de", "h", 1).value().value();
  ASSERT_TRUE((*s)->create_space("sp1", "Team", owner, 1, 10).value());
  const std::string cut("Neu\0Rest", 8);
  EXPECT_FALSE((*s)->rename_space("sp1", cut).ok());
  EXPECT_FALSE((*s)->create_space("sp2", cut, owner, 1, 10).ok());
  // A look-up with such a text finds nothing else either.
  EXPECT_FALSE((*s)->find_user_exact(std::string("anna@x.de\0x", 11)).ok());
  EXPECT_EQ((*s)->space("sp1").value()->name, "Team");
  EXPECT_FALSE((*s)->space("sp2").value().has_value());
  // The same statements still work with clean texts.
  EXPECT_TRUE((*s)->rename_space("sp1", "Neu").ok());
  EXPECT_EQ((*s)->space("sp1").value()->name, "Neu");
}

TEST_F(PostgresStorage, AFeedPageReadsOnlyTheRowsItMaySend) {
  auto s = open_postgres_storage(url_, 1);
  ASSERT_TRUE(s.ok()) << s.error().text();
  {
    auto t = (*s)->begin_write();
    ASSERT_TRUE(t.ok()) << t.error().text();
    for (int i = 0; i < 8000; ++i) {
      RecordWrite w;
      w.scope = i % 4 == 3 ? "s:team" : "u:1";
      w.kind = Kind::Note;
      w.id = "n" + std::to_string(i);
      w.json = "{\"id\":\"" + w.id + "\"}";
      ASSERT_TRUE((*t)->put(w).ok());
    }
    ASSERT_TRUE((*t)->commit().ok());
  }
  ASSERT_TRUE(admin("ANALYZE records", url_));
  // Rows of `records` read so far, as the server's statistics count them:
  // each connection hands in its counts within about a second of going idle.
  auto rows_read = [&] {
    PGconn* c = PQconnectdb(url_.c_str());
    PGresult* r = PQexec(c, "SELECT coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) FROM "
                            "pg_stat_user_tables WHERE relname = 'records'");
    const int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    PQfinish(c);
    return n;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const int64_t before = rows_read();
  ASSERT_GE(before, 0);
  auto page = (*s)->feed(1, {"u:1", "s:team"}, Kind::Note, 0, 1000000, 10);
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->size(), 10u);
  for (size_t i = 0; i < page->size(); ++i) EXPECT_EQ((*page)[i].id, "n" + std::to_string(i));
  int64_t after = before;
  for (int i = 0; i < 100 && after == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = rows_read();
  }
  ASSERT_GT(after, before) << "the statistics never counted the page";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  after = rows_read();
  // Ten rows from each scope's index at most, not the 8,000 after the page.
  EXPECT_LE(after - before, 40);
}

TEST_F(PostgresStorage, AFailedConnectionDoesNotRepeatThePassword) {
  Config cfg;
  cfg.port = 0;
  cfg.db_path = "postgresql://postgres:ganzgeheim@127.0.0.1:1/nirgends";
  auto s = Server::start(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().find("ganzgeheim"), std::string::npos) << s.error();
  EXPECT_EQ(s.error().rfind("Datenbank PostgreSQL: ", 0), 0u) << s.error();
}

}  // namespace

}  // namespace pelvarix::server::testing
