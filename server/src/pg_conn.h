// One PostgreSQL connection on libpq, for the engine, the notification
// channel and the migration tool: statements prepared once per connection
// and reused by their text, pipelined batches, answers read as text.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "server/src/record_store.h"

namespace pelvarix::server {

// A parameter: text, a number, bytes sent in binary, or NULL.
struct Param {
  std::string value;
  bool binary = false;
  bool null = false;
  const std::string* text = nullptr;  // a large text used in place; outlives the call
  Param(std::string v) : value(std::move(v)) {}                  // NOLINT
  Param(const char* v) : value(v) {}                             // NOLINT
  Param(int64_t v) : value(std::to_string(v)) {}                 // NOLINT
  Param(int v) : value(std::to_string(v)) {}                     // NOLINT
  Param(Kind k) : value(std::to_string(static_cast<int>(k))) {}  // NOLINT
  static Param in_place(const std::string& t) {
    Param p{std::string()};
    p.text = &t;
    return p;
  }
  static Param bytes(std::string_view b) {
    Param p{std::string(b)};
    p.binary = true;
    return p;
  }
  static Param none() {
    Param p{std::string()};
    p.null = true;
    return p;
  }
};

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// "$from,$from+1,..." for n parameters.
std::string placeholders(size_t from, size_t n);

class PgConn {
 public:
  PgConn() = default;
  PgConn(PgConn&& o) noexcept;
  PgConn& operator=(PgConn&& o) noexcept;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn();

  // Connects; `application_name` names the connection to an administrator.
  static StoreResult<PgConn> open(const std::string& url, const char* application_name = nullptr);

  // Runs one statement with bound parameters; `binary_result` answers bytes.
  // Statements still queued go out in the same round trip, before it.
  StoreResult<PgResult> run(const std::string& sql, const std::vector<Param>& params = {},
                            bool binary_result = false);

  // Sends a statement without waiting for its answer (pipeline mode). The
  // answers are read by the next run(), script() or sync(), which reports the
  // first failure; after a failure PostgreSQL skips the rest of the batch.
  // `into` receives the statement's answer.
  StoreStatus queue(const std::string& sql, const std::vector<Param>& params = {}, PgResult* into = nullptr,
                    bool binary_result = false);

  // Reads the answers of every queued statement.
  StoreStatus sync();

  // A script of several statements without parameters (schema, BEGIN,
  // COMMIT), sent at once; the answer is that of the last statement. Not
  // sent when a queued statement failed.
  StoreResult<PgResult> script(const std::string& sql);
  StoreStatus exec(const std::string& sql);

  // A connection that broke is opened again before the next use.
  bool broken() const { return PQstatus(c_) != CONNECTION_OK; }
  void reset();

  // The connection itself, for notifications.
  PGconn* raw() const { return c_; }

 private:
  explicit PgConn(PGconn* c) : c_(c) {}

  // Statement texts differ by the number of scopes only, so few are kept.
  static constexpr size_t kMaxPrepared = 200;
  static constexpr size_t kMaxQueued = 256;

  // An answer still to read: a preparation (its statement text) or a
  // statement (where its answer goes, if anywhere).
  struct Pending {
    std::string prepared;
    PgResult* into = nullptr;
  };

  StoreError last_error() const;
  StoreError error_of(const PgResult& r) const;
  StoreStatus check(const PgResult& r);

  PGconn* c_ = nullptr;
  std::unordered_map<std::string, std::string> prepared_;
  size_t next_name_ = 0;
  std::vector<Pending> pending_;
};

// Reads of an answer's cells.
std::string text(const PgResult& r, int row, int col);
StoreResult<int64_t> int64(const PgResult& r, int row, int col);

template <typename T, typename F>
StoreResult<std::vector<T>> collect(const PgResult& r, F&& f) {
  std::vector<T> out;
  const int n = PQntuples(r.get());
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    PX_ASSIGN(T v, f(r, i));
    out.push_back(std::move(v));
  }
  return out;
}

// The first column of every row.
StoreResult<std::vector<std::string>> texts(const PgResult& r);
StoreResult<std::vector<int64_t>> ints(const PgResult& r);

// An array literal for one bound parameter (text[] or int[]). Elements are
// quoted, so any text is taken as it is.
std::string array_literal(const std::vector<std::string>& items);

}  // namespace pelvarix::server
