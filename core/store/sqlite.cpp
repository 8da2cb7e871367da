/*
 * Wraps the SQLite C API in two move-only handles. A Connection owns the database handle and a map
 * from SQL text to a prepared statement and an in-use flag. prepare() lends a cached statement out
 * as a Statement that points at that flag, and on destruction the Statement resets the statement
 * and clears the flag instead of finalizing it. Bind failures wait in the Statement until the next
 * step(), and each column read checks the index and the stored type first.
 */
#include "core/store/sqlite.h"

#include <cstring>

namespace pelvarix::db {

// The connection's message is used only when its last extended code equals rc, so text left by an
// earlier, different failure is not attached to this one; otherwise, or when that text is empty,
// SQLite's generic text for rc is used.
StoreError error_from(sqlite3* db, int rc) {
  const char* msg = nullptr;
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) msg = sqlite3_errmsg(db);
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  return StoreError::db(msg);
}

// ---------------------------------------------------------------- Statement

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // First releases what this handle held, either back to its cache slot or by finalizing it,
    // then takes the other's fields; nulling the other's pointers makes its destructor do nothing.
    this->~Statement();
    stmt_ = o.stmt_;
    in_use_ = o.in_use_;
    bind_rc_ = o.bind_rc_;
    o.stmt_ = nullptr;
    o.in_use_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // A cached statement is reset and unbound so the next prepare() of the same SQL gets it clean,
  // and its slot is marked free; an uncached one is finalized.
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

void Statement::note_bind(int rc) {
  // Keeps only the first failing code. For example, once a bind at index 9 of a three-parameter
  // statement fails with a range error, later successful binds do not hide it.
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Statement& Statement::bind(int idx, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end right after the
  // call; the explicit size keeps any embedded nul bytes.
  note_bind(sqlite3_bind_text64(stmt_, idx, text.data(), text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int idx, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, idx, value));
  return *this;
}

Statement& Statement::bind(int idx, std::nullptr_t) {
  note_bind(sqlite3_bind_null(stmt_, idx));
  return *this;
}

Statement& Statement::bind(int idx, const std::optional<std::string>& text) {
  return text ? bind(idx, std::string_view(*text)) : bind(idx, nullptr);
}

Statement& Statement::bind(int idx, const std::optional<int64_t>& value) {
  return value ? bind(idx, *value) : bind(idx, nullptr);
}

Statement& Statement::bind_blob(int idx, std::string_view bytes) {
  note_bind(sqlite3_bind_blob64(stmt_, idx, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

StoreResult<bool> Statement::step() {
  sqlite3* db = sqlite3_db_handle(stmt_);
  // A remembered bind error fails the step before the statement runs at all.
  if (bind_rc_ != SQLITE_OK) return Err{error_from(db, bind_rc_)};
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is read before sqlite3_reset, so that it describes the failed step; the reset then
  // leaves the statement usable again.
  StoreError err = error_from(db, rc);
  sqlite3_reset(stmt_);
  return Err{std::move(err)};
}

StoreStatus Statement::run() {
  for (;;) {
    PX_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

StoreError Statement::type_error(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  // Example: a NULL read as text from column 2 named title gives "Invalid column type Null at
  // index: 2, name: title".
  return StoreError::db(std::string("Invalid column type ") +
                        type_name(sqlite3_column_type(stmt_, col)) + " at index: " +
                        std::to_string(col) + ", name: " + (name ? name : ""));
}

StoreResult<std::string> Statement::text(int col) const {
  if (col < 0 || col >= column_count())
    return Err{StoreError::db("Invalid column index: " + std::to_string(col))};
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return Err{type_error(col)};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

StoreResult<std::string_view> Statement::text_view(int col) const {
  if (col < 0 || col >= column_count())
    return Err{StoreError::db("Invalid column index: " + std::to_string(col))};
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return Err{type_error(col)};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

StoreResult<int64_t> Statement::int64(int col) const {
  if (col < 0 || col >= column_count())
    return Err{StoreError::db("Invalid column index: " + std::to_string(col))};
  // No conversion takes place: a REAL, or a TEXT such as "5", fails instead of being read as a
  // number.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return Err{type_error(col)};
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

StoreResult<bool> Statement::boolean(int col) const {
  PX_ASSIGN(int64_t v, int64(col));
  // Any nonzero integer is true, so a stored 2 reads as true; NULL or text fails through int64().
  return v != 0;
}

StoreResult<std::optional<std::string>> Statement::opt_text(int col) const {
  // NULL answers an empty optional. An index out of range skips this test and gets its error from
  // text().
  if (col >= 0 && col < column_count() && is_null(col)) return std::optional<std::string>{};
  PX_ASSIGN(std::string v, text(col));
  return std::optional<std::string>(std::move(v));
}

StoreResult<std::optional<int64_t>> Statement::opt_int64(int col) const {
  if (col >= 0 && col < column_count() && is_null(col)) return std::optional<int64_t>{};
  PX_ASSIGN(int64_t v, int64(col));
  return std::optional<int64_t>(v);
}

StoreResult<std::string> Statement::blob(int col) const {
  if (col < 0 || col >= column_count())
    return Err{StoreError::db("Invalid column index: " + std::to_string(col))};
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_BLOB && t != SQLITE_TEXT) return Err{type_error(col)};
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(n));
}

// --------------------------------------------------------------- Connection

Connection::~Connection() {
  if (cache_) {
    for (auto& [sql, slot] : *cache_) sqlite3_finalize(slot.stmt);
    cache_->clear();
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    this->~Connection();
    new (this) Connection(std::move(o));
  }
  return *this;
}

StoreResult<Connection> Connection::open(const std::string& path, bool read_only) {
  // A read-only connection gets neither write nor create access. URI file names are allowed, and
  // NOMUTEX leaves the handle without its own locking, so only one thread at a time may use it.
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_URI |
              SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  const bool exres = sqlite3_libversion_number() >= 3037000;
  if (exres) flags |= SQLITE_OPEN_EXRESCODE;
#else
  const bool exres = false;
#endif
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open may still have allocated a handle; its message is read before the handle is
  // closed.
  if (rc != SQLITE_OK) {
    StoreError err = error_from(db, rc);
    sqlite3_close_v2(db);
    return Err{std::move(err)};
  }
  if (!exres) sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.db_ = db;
  return c;
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_->find(std::string(sql));
  // A free slot is lent out at once. A slot already lent, as when the same SQL is prepared while
  // an earlier Statement for it is still alive, falls through to a second preparation that is
  // handed out uncached.
  if (it != cache_->end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              it == cache_->end() ? SQLITE_PREPARE_PERSISTENT : 0, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return Err{error_from(db_, rc)};
  if (stmt == nullptr) return Err{StoreError::db("empty statement")};
  if (it != cache_->end()) return Statement(stmt, nullptr);  // nested use: uncached copy
  auto [slot, inserted] = cache_->emplace(std::string(sql), Slot{stmt, true});
  (void)inserted;
  return Statement(stmt, &slot->second.in_use);
}

StoreResult<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return Err{error_from(db_, rc)};
  if (stmt == nullptr) return Err{StoreError::db("empty statement")};
  return Statement(stmt, nullptr);
}

StoreStatus Connection::exec(std::string_view sql) {
  std::string owned(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message from sqlite3_exec belongs to the caller; it is copied, then released with
    // sqlite3_free.
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Err{StoreError::db(std::move(text))};
  }
  return {};
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

StoreError Connection::last_error() const {
  return error_from(db_, sqlite3_extended_errcode(db_));
}

}  // namespace pelvarix::db
