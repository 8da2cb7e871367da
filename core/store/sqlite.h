// Thin RAII layer over SQLite: connection, prepared statements with a cache,
// and strict column reads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/store/error.h"

namespace pelvarix::db {

class Connection;

// A prepared statement in use. Bind parameters are 1-based, columns 0-based.
// Binding errors are remembered and reported by the next step().
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept { *this = std::move(o); }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int idx, std::string_view text);
  Statement& bind(int idx, const char* text) { return bind(idx, std::string_view(text)); }
  Statement& bind(int idx, const std::string& text) { return bind(idx, std::string_view(text)); }
  Statement& bind(int idx, int64_t value);
  Statement& bind(int idx, int value) { return bind(idx, static_cast<int64_t>(value)); }
  Statement& bind(int idx, bool value) { return bind(idx, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int idx, std::nullptr_t);
  Statement& bind(int idx, const std::optional<std::string>& text);
  Statement& bind(int idx, const std::optional<int64_t>& value);
  Statement& bind_blob(int idx, std::string_view bytes);

  // Advances: true when a row is available, false when done.
  StoreResult<bool> step();
  // Steps to completion, ignoring rows.
  StoreStatus run();
  // Makes the statement ready to be bound and run again.
  void reset();

  // Reads every remaining row with read(*this), which answers a StoreResult.
  template <class F>
  auto collect(F read) -> StoreResult<std::vector<typename std::invoke_result_t<F, const Statement&>::value_type>> {
    std::vector<typename std::invoke_result_t<F, const Statement&>::value_type> out;
    for (;;) {
      auto row = step();
      if (!row.ok()) return Err{std::move(row).error()};
      if (!*row) return out;
      auto item = read(static_cast<const Statement&>(*this));
      if (!item.ok()) return Err{std::move(item).error()};
      out.push_back(std::move(item).value());
    }
  }
  // Reader of a text in the first column, for collect().
  static StoreResult<std::string> first_text(const Statement& s) { return s.text(0); }

  int column_count() const;
  bool is_null(int col) const;
  // Strict reads: the stored type must match (a NULL fails for non-optional reads).
  StoreResult<std::string> text(int col) const;
  // The same check as text(); the view lives until the next step or reset.
  StoreResult<std::string_view> text_view(int col) const;
  StoreResult<int64_t> int64(int col) const;
  StoreResult<bool> boolean(int col) const;
  StoreResult<std::optional<std::string>> opt_text(int col) const;
  StoreResult<std::optional<int64_t>> opt_int64(int col) const;
  StoreResult<std::string> blob(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  StoreError type_error(int col) const;
  void note_bind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache slot's flag; null for an uncached statement
  int bind_rc_ = SQLITE_OK;
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (and creates) the database file at `path` (UTF-8 text); a
  // read-only connection neither creates nor writes it.
  static StoreResult<Connection> open(const std::string& path, bool read_only = false);

  // A statement from the cache (prepared once per SQL text).
  StoreResult<Statement> prepare(std::string_view sql);
  // A statement outside the cache, for SQL texts that vary per call.
  StoreResult<Statement> prepare_uncached(std::string_view sql);
  // Runs a batch of statements that return no rows of interest.
  StoreStatus exec(std::string_view sql);

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

  // The error of the last failed call on this connection.
  StoreError last_error() const;

 private:
  sqlite3* db_ = nullptr;
  struct Slot {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::unique_ptr<std::unordered_map<std::string, Slot>> cache_ =
      std::make_unique<std::unordered_map<std::string, Slot>>();
};

// Text of a SQLite result code with the connection's message where it has one.
StoreError error_from(sqlite3* db, int rc);

}  // namespace pelvarix::db
