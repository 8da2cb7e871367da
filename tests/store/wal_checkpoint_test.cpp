// The write-ahead log is copied into the database file regularly, at open
// and at close, and does not keep its largest size.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "core/search/search.h"
#include "core/store/lists.h"
#include "core/store/notes.h"
#include "core/store/sync_state.h"
#include "core/store/trash.h"
#include "core/store/store.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {
namespace fs = std::filesystem;

// Gives 0 when the file is missing or unreadable, so a truncated log and an absent log both read
// as 0.
uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// ASSERT_TRUE in a void helper returns only from the helper on failure, not from the calling test.
void add_note(Store& store, const std::string& title) {
  NewNote draft;
  draft.title = title;
  draft.content = "<p>Inhalt</p>";
  auto note = create_note(store, draft);
  ASSERT_TRUE(note.ok()) << note.error().text();
}

// Repeats the five-byte "Wort " until at least the asked size is reached, so 12 bytes gives 15.
std::string words(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "Wort ";
  return out;
}

// db() and wal() name the database and the log SQLite keeps beside it under the test's temporary
// directory.
class WalCheckpointTest : public ::testing::Test {
 protected:
  fs::path db() const { return tmp_ / "tarvellon.db"; }
  fs::path wal() const { return tmp_ / "tarvellon.db-wal"; }
  testing::TempDir tmp_;
};

TEST_F(WalCheckpointTest, LogLeftByAKilledProcessIsCopiedAtOpen) {
  // The child writes 20 notes and leaves with _exit, which runs no destructors, so the store is
  // never closed and its log stays behind. Exit codes 1 and 2 tell a failed open from a failed
  // write.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto store = Store::open(tmp_.path());
    if (!store.ok()) ::_exit(1);
    for (int i = 0; i < 20; ++i) {
      NewNote draft;
      draft.title = "Notiz " + std::to_string(i);
      if (!create_note(*store, draft).ok()) ::_exit(2);
    }
    ::_exit(0);  // as if killed: nothing is closed
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(size_of(wal()), 0u);

  auto store = Store::open(tmp_.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  // Opening must copy the log into the database and truncate it, with all 20 notes still there.
  EXPECT_EQ(size_of(wal()), 0u);
  EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM notes"), 20);
}

TEST_F(WalCheckpointTest, LogIsCopiedAtCloseWhileAnotherConnectionIsOpen) {
  sqlite3* other = nullptr;
  {
    auto store = Store::open(tmp_.path());
    ASSERT_TRUE(store.ok());
    // A second connection on the same file means the store's is not the last one closed, so the
    // log is left for the store itself to truncate.
    ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
    // A read makes the other connection actually attach to the database and its log.
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM meta", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < 10; ++i) add_note(*store, "Notiz");
    ASSERT_GT(size_of(wal()), 0u);
  }
  // The store was closed at the end of the block above.
  EXPECT_EQ(size_of(wal()), 0u);
  sqlite3_close(other);
}

TEST_F(WalCheckpointTest, LogShrinksAgainAfterALargeWrite) {
  auto store = Store::open(tmp_.path());
  ASSERT_TRUE(store.ok());
  // About 6 MiB of text goes into several tables, which pushes the log past 12 MiB.
  add_note(*store, words(6 << 20));
  ASSERT_GT(size_of(wal()), 12u << 20);
  for (int i = 0; i < 3; ++i) add_note(*store, "klein");
  // Three small writes later, the log must be back to 4 MiB or less.
  EXPECT_LE(size_of(wal()), 4u << 20);
}

TEST_F(WalCheckpointTest, LogIsCopiedEveryMinuteWithoutManyChanges) {
  std::atomic<int64_t> now{1'700'000'000'000};
  ScopedClockOverride clock([&] { return now.load(); });
  auto store = Store::open(tmp_.path());
  ASSERT_TRUE(store.ok());
  const uintmax_t empty = size_of(db());
  // About 400 KiB goes in, but the database file keeps its size while the clock has moved only 30
  // seconds.
  add_note(*store, words(400 << 10));
  now += 30'000;
  add_note(*store, "klein");
  EXPECT_EQ(size_of(db()), empty);  // still only in the log
  now += 31'000;
  add_note(*store, "klein");
  // After 61 seconds in all, a small write copies the log in, and the file grows by more than the
  // 400 KiB.
  EXPECT_GT(size_of(db()), empty + (400u << 10));
}

// A statement left stepping would hold a read transaction open, and with it
// every checkpoint.
TEST_F(WalCheckpointTest, NoReadStaysOpenAfterStoreOperations) {
  auto store = Store::open(tmp_.path());
  ASSERT_TRUE(store.ok());
  for (int i = 0; i < 3; ++i) add_note(*store, "Apfel " + std::to_string(i));
  NoteQuery query;
  query.search = "apfel";
  ASSERT_EQ(search_notes(*store, query)->size(), 3u);
  ASSERT_EQ(search_notes(*store, NoteQuery{})->size(), 3u);
  ASSERT_TRUE(counts(*store).ok());
  ASSERT_TRUE(task_notes(*store).ok());
  ASSERT_TRUE(reminders_due(*store, now_ms()).ok());
  ASSERT_TRUE(collect_dirty(*store).ok());
  const std::string id = search_notes(*store, NoteQuery{})->front().id;
  ASSERT_TRUE(snapshot_note(*store, id, 0).ok());
  ASSERT_TRUE(list_versions(*store, id).ok());
  ASSERT_TRUE(get_note(*store, id).ok());
  ASSERT_TRUE(backlinks(*store, id).ok());
  // Walks every statement the connection still has prepared and names the SQL of any left
  // mid-step.
  for (sqlite3_stmt* s = sqlite3_next_stmt(store->conn().raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(store->conn().raw(), s)) {
    EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
  }
  // No transaction may stay open after the calls above either.
  EXPECT_FALSE(store->conn().in_transaction());
}

}  // namespace
}  // namespace pelvarix
