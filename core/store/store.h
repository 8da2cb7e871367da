// The store handle: the data folder and its one database connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/store/error.h"
#include "core/store/sqlite.h"

namespace pelvarix {

class Store;

// A step of the schema from the version before `version` to `version`.
struct SchemaStep {
  int64_t version = 0;
  std::function<StoreStatus(Store&)> run;
};

// What open() reports while it rebuilds the full-text table, and the size
// of the rebuild's transactions.
struct OpenOptions {
  // Notes done of the total after each batch; false stops the rebuild (open
  // then fails, and the next open rebuilds).
  std::function<bool(int64_t done, int64_t total)> rebuild_progress;
  int64_t rebuild_batch_notes = 5000;
  // Leaves what a change of tags held for later batches (see
  // write_held_batch()) to the caller instead of writing it all.
  bool held_later = false;
  // The schema steps after the first version when not the program's own
  // (tests).
  std::optional<std::vector<SchemaStep>> schema_steps;
};

class Store {
 public:
  // Creates the attachment folder, opens "tarvellon.db" and brings its
  // schema to this program's version, each step in a write transaction of
  // its own, so that a second process opening the same folder waits and
  // then finds it done; a store of a later version is refused untouched.
  // The checks the version cannot answer run in one more write transaction.
  // A full-text table that does not agree with its map (a store of an
  // older version, or one another program changed) is rebuilt after that
  // transaction, in batches.
  static StoreResult<Store> open(const std::filesystem::path& dir);
  static StoreResult<Store> open(const std::filesystem::path& dir, const OpenOptions& options);
  // A second, read-only connection to the database of a store that open()
  // has prepared; it runs no schema step. With WAL its reads run beside
  // the writes of the first connection and see what they committed.
  static StoreResult<Store> open_reader(const std::filesystem::path& dir);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  // Checkpoints the write-ahead log before the connection closes.
  ~Store();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path attachments_dir() const { return dir_ / "attachments"; }
  db::Connection& conn() { return conn_; }

  StoreResult<std::optional<std::string>> meta_get(std::string_view key);
  StoreStatus meta_set(std::string_view key, std::string_view value);
  StoreStatus meta_delete(std::string_view key);

  // Copies the write-ahead log into the database file as far as other
  // connections allow, without waiting for them, and truncates the log when
  // all of it was copied.
  void checkpoint();

  // Transaction primitives behind atomically(). The outermost level is a
  // BEGIN IMMEDIATE transaction, so that it waits (busy timeout) for
  // another writer instead of failing when it first writes; inner levels,
  // and any level inside a transaction opened elsewhere, are savepoints.
  StoreResult<std::string> begin_savepoint();
  StoreStatus release_savepoint(const std::string& name);
  void rollback_savepoint(const std::string& name);

  // Sorted rowids a reader derives from what decides which notes are
  // listed, kept between statements while that does not change: `slot`
  // names what they are; `read` fills them again after the listing
  // generation moved (a commit of any connection, or a write of this one,
  // that changed a note's notebook, state or pin, a tag link, a notebook, a
  // stack, a tag or the full-text map), and while this connection holds
  // uncommitted writes. Without `read`, kept rowids that are out of date
  // answer null. With `key`, rowids kept for another key are out of date.
  using RowidReader = std::function<StoreResult<std::vector<int64_t>>()>;
  StoreResult<const std::vector<int64_t>*> kept_rowids(size_t slot, const RowidReader& read) {
    return kept_rowids(slot, {}, read);
  }
  StoreResult<const std::vector<int64_t>*> kept_rowids(size_t slot, std::string_view key, const RowidReader& read);
  // How many times kept_rowids read its rowids.
  int64_t kept_rowid_reads() const { return kept_reads_; }

 private:
  Store(std::filesystem::path dir, db::Connection conn)
      : dir_(std::move(dir)), conn_(std::move(conn)) {}
  // A passive checkpoint when the last one is a while ago, so that the log
  // of a store with few changes does not keep everything until it closes.
  void checkpoint_if_due();

  std::filesystem::path dir_;
  db::Connection conn_;
  int savepoint_depth_ = 0;
  bool owns_transaction_ = false;  // the outermost level is our BEGIN IMMEDIATE
  int64_t last_checkpoint_ms_ = 0;
  // What the kept rowids were read at: the listing generation, or without
  // one (a store before it) the commits of other connections and the
  // changes of this one.
  struct KeptAt {
    int64_t generation = -1, data_version = -1, own_changes = -1;
    bool operator==(const KeptAt&) const = default;
  };
  StoreResult<KeptAt> kept_at();
  struct KeptRowids {
    std::optional<KeptAt> at;
    std::string key;
    std::vector<int64_t> rowids;
  };
  std::map<size_t, KeptRowids> kept_;  // node-based: answered pointers stay valid
  int64_t kept_reads_ = 0;
};

// Lowers the connection's "synchronous" setting to NORMAL when it is
// stricter and answers the setting to put back, else none. Outside a
// transaction only.
StoreResult<std::optional<int64_t>> lower_synchronous(Store& store);
StoreStatus restore_synchronous(Store& store, int64_t level);

// Runs `fn` (returning a Result) with commits that need not reach the disk
// one by one: what the machine's power loses then must be found again by
// the store (a mark kept to the end, rows still held). The next commit
// with the connection's own setting syncs them. Inside a transaction `fn`
// runs as it is.
template <class F>
auto with_lazy_sync(Store& store, F&& fn) -> std::invoke_result_t<F> {
  if (store.conn().in_transaction()) return fn();
  auto lowered = lower_synchronous(store);
  if (!lowered.ok()) return Err{std::move(lowered).error()};
  if (!*lowered) return fn();
  auto result = fn();
  StoreStatus restored = restore_synchronous(store, **lowered);
  if (!result.ok()) return result;
  if (!restored.ok()) return Err{std::move(restored).error()};
  return result;
}

// Runs `fn` (returning a Result) inside a write transaction (a savepoint
// when nested): its changes are kept only when it succeeds.
template <class F>
auto atomically(Store& store, F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto sp = store.begin_savepoint();
  if (!sp.ok()) return Err{std::move(sp).error()};
  const std::string name = std::move(sp).value();
  R result = [&]() -> R {
    try {
      return fn();
    } catch (...) {
      store.rollback_savepoint(name);
      throw;
    }
  }();
  if (result.ok()) {
    auto rel = store.release_savepoint(name);
    if (!rel.ok()) {
      store.rollback_savepoint(name);
      return Err{std::move(rel).error()};
    }
  } else {
    store.rollback_savepoint(name);
  }
  return result;
}

// Runs `fn` (returning a Result) inside one read transaction, so that its
// statements see one state of the database and take the read lock once.
// Inside a caller's transaction it simply runs `fn`. `fn` must not write.
template <class F>
auto reading(Store& store, F&& fn) -> std::invoke_result_t<F> {
  if (store.conn().in_transaction()) return fn();
  auto begun = store.conn().exec("BEGIN");
  if (!begun.ok()) return Err{std::move(begun).error()};
  std::invoke_result_t<F> result = [&]() -> std::invoke_result_t<F> {
    try {
      return fn();
    } catch (...) {
      (void)store.conn().exec("ROLLBACK");
      throw;
    }
  }();
  if (!result.ok() || !store.conn().exec("COMMIT").ok()) (void)store.conn().exec("ROLLBACK");
  return result;
}

}  // namespace pelvarix
