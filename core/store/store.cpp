#include "core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "core/store/schema.h"
#include "core/util/clock.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int64_t kCheckpointIntervalMs = 60000;

// Creates `dir` and its missing parents; the last two levels (the data folder
// and its attachment folder) are private to the user.
StoreStatus create_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Err{StoreError::io(errno)};
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (size_t i = missing.size(); i-- > 0;) {
    const mode_t mode = i < 2 ? 0700 : 0777;
    if (::mkdir(missing[i].c_str(), mode) != 0 && errno != EEXIST) {
      return Err{StoreError::io(errno)};
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Err{StoreError::io(errno)};
  if (!S_ISDIR(st.st_mode)) return Err{StoreError::io(ENOTDIR)};
  return {};
}

// Switching a new database to WAL takes an exclusive lock without calling
// the busy handler, so a second process starting at the same moment is
// refused at once; it retries within the busy timeout.
StoreStatus set_journal_mode(db::Connection& conn) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto done = conn.exec(kJournalMode);
    if (done.ok()) return {};
    const bool busy = (sqlite3_extended_errcode(conn.raw()) & 0xFF) == SQLITE_BUSY;
    if (!busy || std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kBusyTimeoutMs)) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A larger page cache keeps lists and counts of big stores in memory.
constexpr const char* kCacheSize = "PRAGMA cache_size = -32768";
// Statement journals (every write that fires the count triggers has one)
// stay in memory instead of a temporary file.
constexpr const char* kCacheSettings =
    "PRAGMA cache_size = -32768; PRAGMA mmap_size = 1073741824; PRAGMA temp_store = MEMORY";
// The reader reads through its page cache alone: SQLite unmaps the whole
// file when another connection has committed, and every page the next
// search touches is then mapped again, one page fault each.
constexpr const char* kReaderCacheSettings =
    "PRAGMA cache_size = -32768; PRAGMA mmap_size = 0; PRAGMA temp_store = MEMORY";

}  // namespace

StoreResult<Store> Store::open(const fs::path& dir) { return open(dir, OpenOptions{}); }

StoreResult<Store> Store::open(const fs::path& dir, const OpenOptions& options) {
  PX_TRY(create_private_dirs(dir / "attachments"));

  const fs::path db_path = dir / "tarvellon.db";
  const std::string& raw = db_path.native();
  if (auto nul = raw.find('\0'); nul != std::string::npos) {
    return Err{StoreError::db("nul byte found in provided data at position: " +
                              std::to_string(nul))};
  }
  if (!is_valid_utf8(raw)) return Err{StoreError::db("Invalid path: " + utf8_lossy(raw))};

  // Create the file ourselves so it is readable by the user alone; SQLite
  // gives its journal files the same mode.
  int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);

  PX_ASSIGN(db::Connection conn, db::Connection::open(raw));
  sqlite3_busy_timeout(conn.raw(), kBusyTimeoutMs);
  // A store of a later version is refused before anything is written.
  const std::vector<SchemaStep>& steps = options.schema_steps ? *options.schema_steps : schema_steps();
  PX_ASSIGN(int64_t version, schema_version(conn));
  if (version > last_schema_version(steps)) return Err{newer_store_error()};
  // The memory map comes after the open's work: a rebuild reads the whole
  // file, and through the map its memory would grow with the file.
  PX_TRY(conn.exec(kCacheSize));
  PX_TRY(set_journal_mode(conn));
  PX_TRY(conn.exec(kConnectionPragmas));
  Store store(dir, std::move(conn));
  PX_TRY(upgrade_schema(store, steps));
  bool rebuild = false;
  PX_TRY(atomically(store, [&]() -> StoreStatus {
    PX_ASSIGN(rebuild, run_open_checks(store, options.rebuild_progress, options.held_later));
    // Files that a killed import or attachment write left without a row go
    // before anything else writes.
    PX_TRY(remove_unnamed_blobs(store));
    return {};
  }));
  // The emptied full-text table is filled in its own transactions; one that
  // stops leaves the mark, and the next open starts it again.
  if (rebuild) {
    PX_TRY(fill_fulltext(store, options.rebuild_progress, options.rebuild_batch_notes));
  }
  PX_TRY(clean_attachment_names(store));
  PX_TRY(store.conn_.exec(kCacheSettings));
  // Attachment files of a writer that was killed: in place when their rows
  // were committed, else removed.
  settle_staged_blobs(store);
  // Resource bytes of an import that was killed; they can be as large as
  // the largest resource of its file.
  remove_import_parts(store);
  // What an earlier process left in the log goes into the database file.
  store.checkpoint();
  store.last_checkpoint_ms_ = now_ms();
  return store;
}

Store::~Store() {
  if (conn_.raw() != nullptr) checkpoint();
}

void Store::checkpoint() {
  sqlite3* db = conn_.raw();
  if (db == nullptr || conn_.in_transaction() || sqlite3_db_readonly(db, "main") == 1) return;
  // Without waiting, a checkpoint that another connection holds up copies
  // what it can; the rest goes with a later one.
  sqlite3_busy_timeout(db, 0);
  (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

void Store::checkpoint_if_due() {
  const int64_t now = now_ms();
  if (now - last_checkpoint_ms_ < kCheckpointIntervalMs) return;
  last_checkpoint_ms_ = now;
  (void)sqlite3_wal_checkpoint_v2(conn_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

StoreResult<Store> Store::open_reader(const fs::path& dir) {
  PX_ASSIGN(db::Connection conn, db::Connection::open((dir / "tarvellon.db").native(), true));
  sqlite3_busy_timeout(conn.raw(), kBusyTimeoutMs);
  PX_TRY(conn.exec(kReaderCacheSettings));
  return Store(dir, std::move(conn));
}

StoreResult<Store::KeptAt> Store::kept_at() {
  KeptAt at;
  // Read before the rowids: a change between the two reads them again.
  if (auto generation = conn_.prepare("SELECT n FROM listing_generation WHERE id = 1"); generation.ok()) {
    PX_ASSIGN(bool row, generation->step());
    if (row) {
      PX_ASSIGN(at.generation, generation->int64(0));
    }
    generation->reset();
    if (row) return at;
  }
  // data_version moves with the commits of other connections, the change
  // count with every write of this one.
  PX_ASSIGN(auto version, conn_.prepare("PRAGMA data_version"));
  PX_ASSIGN(bool row, version.step());
  if (row) {
    PX_ASSIGN(at.data_version, version.int64(0));
  }
  version.reset();
  at.own_changes = sqlite3_total_changes64(conn_.raw());
  return at;
}

StoreResult<const std::vector<int64_t>*> Store::kept_rowids(size_t slot, std::string_view key,
                                                            const RowidReader& read) {
  // Nothing is kept while this connection holds uncommitted writes: a
  // rollback would leave rowids that were never committed, under a
  // generation that a later commit reaches again.
  PX_ASSIGN(KeptAt at, kept_at());
  const bool writing = sqlite3_txn_state(conn_.raw(), "main") == SQLITE_TXN_WRITE;
  const bool known = at.generation >= 0 || at.data_version >= 0;
  KeptRowids& kept = kept_[slot];
  if (kept.at != at || kept.key != key || !known || writing) {
    kept.at.reset();
    if (!read) return nullptr;
    ++kept_reads_;
    PX_ASSIGN(kept.rowids, read());
    if (!writing && known) {
      kept.at = at;
      kept.key = key;
    }
  }
  return &kept.rowids;
}

StoreResult<std::optional<std::string>> Store::meta_get(std::string_view key) {
  PX_ASSIGN(auto stmt, conn_.prepare("SELECT value FROM meta WHERE key = ?1"));
  stmt.bind(1, key);
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<std::string>{};
  PX_ASSIGN(std::string value, stmt.text(0));
  return std::optional<std::string>(std::move(value));
}

StoreStatus Store::meta_set(std::string_view key, std::string_view value) {
  PX_ASSIGN(auto stmt, conn_.prepare("INSERT INTO meta(key, value) VALUES (?1, ?2) ON "
                                     "CONFLICT(key) DO UPDATE SET value = excluded.value"));
  stmt.bind(1, key).bind(2, value);
  return stmt.run();
}

StoreStatus Store::meta_delete(std::string_view key) {
  PX_ASSIGN(auto stmt, conn_.prepare("DELETE FROM meta WHERE key = ?1"));
  stmt.bind(1, key);
  return stmt.run();
}

StoreResult<std::optional<int64_t>> lower_synchronous(Store& store) {
  PX_ASSIGN(auto level, store.conn().prepare_uncached("PRAGMA synchronous"));
  PX_ASSIGN(bool row, level.step());
  if (!row) return std::optional<int64_t>{};
  PX_ASSIGN(int64_t synchronous, level.int64(0));
  level.reset();
  if (synchronous <= 1) return std::optional<int64_t>{};
  PX_TRY(store.conn().exec("PRAGMA synchronous = NORMAL"));
  return std::optional<int64_t>(synchronous);
}

StoreStatus restore_synchronous(Store& store, int64_t level) {
  return store.conn().exec("PRAGMA synchronous = " + std::to_string(level));
}

StoreResult<std::string> Store::begin_savepoint() {
  std::string name = "px_sp" + std::to_string(savepoint_depth_ + 1);
  if (savepoint_depth_ == 0 && !conn_.in_transaction()) {
    PX_TRY(conn_.exec("BEGIN IMMEDIATE"));
    owns_transaction_ = true;
  } else {
    PX_TRY(conn_.exec("SAVEPOINT " + name));
  }
  ++savepoint_depth_;
  return name;
}

StoreStatus Store::release_savepoint(const std::string& name) {
  if (savepoint_depth_ == 1 && owns_transaction_) {
    PX_TRY(conn_.exec("COMMIT"));
    owns_transaction_ = false;
    --savepoint_depth_;
    checkpoint_if_due();
    return {};
  }
  PX_TRY(conn_.exec("RELEASE " + name));
  --savepoint_depth_;
  return {};
}

void Store::rollback_savepoint(const std::string& name) {
  if (savepoint_depth_ == 1 && owns_transaction_) {
    (void)conn_.exec("ROLLBACK");
    owns_transaction_ = false;
  } else {
    // Undo the savepoint's changes, then drop it from the transaction stack.
    (void)conn_.exec("ROLLBACK TO " + name);
    (void)conn_.exec("RELEASE " + name);
  }
  --savepoint_depth_;
}

}  // namespace pelvarix
