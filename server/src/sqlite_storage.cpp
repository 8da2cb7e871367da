// The SQLite engine: WAL, one writer connection behind a mutex, a small
// pool of reader connections, migrations by user_version.
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/store/sqlite.h"
#include "server/src/storage.h"

namespace pelvarix::server {

namespace {

constexpr int kSchemaVersion = 1;

constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  pw_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE tokens (
  sha256 TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL
);
CREATE INDEX tokens_user ON tokens(user_id);
CREATE TABLE spaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner_id INTEGER NOT NULL REFERENCES users(id),
  created_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE members (
  space_id TEXT NOT NULL REFERENCES spaces(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (space_id, user_id)
);
CREATE INDEX members_user ON members(user_id);
CREATE TABLE records (
  scope TEXT NOT NULL,
  kind INTEGER NOT NULL,
  id TEXT NOT NULL,
  parent_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  rev INTEGER NOT NULL,
  json TEXT NOT NULL,
  UNIQUE (scope, kind, id)
);
CREATE INDEX records_rev ON records(scope, kind, rev);
CREATE INDEX records_parent ON records(scope, kind, parent_id);
CREATE TABLE blobs (
  scope TEXT NOT NULL,
  att_id TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 BLOB NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (scope, att_id)
);
CREATE TABLE shares (
  token TEXT PRIMARY KEY,
  scope TEXT NOT NULL,
  note_id TEXT NOT NULL,
  creator_id INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE calendars (
  user_id INTEGER PRIMARY KEY,
  secret TEXT NOT NULL UNIQUE
);
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
INSERT INTO meta(key, value) VALUES ('rev', 0);
)sql";

StoreResult<db::Connection> open_conn(const std::string& path) {
  auto c = db::Connection::open(path);
  if (!c.ok()) return c;
  PX_TRY(c->exec("PRAGMA busy_timeout=10000; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"));
  return c;
}

// "?,?,?" for n parameters.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

StoreResult<std::optional<StoredRecord>> find_in(db::Connection& c, Kind kind, const std::string& id,
                                                 const std::vector<std::string>& scopes) {
  auto st = c.prepare("SELECT parent_id, updated_at, deleted, rev, json FROM records "
                      "WHERE scope = ? AND kind = ? AND id = ?");
  if (!st.ok()) return Err{std::move(st).error()};
  for (const auto& scope : scopes) {
    st->reset();
    st->bind(1, scope).bind(2, static_cast<int64_t>(kind)).bind(3, id);
    auto row = st->step();
    if (!row.ok()) return Err{std::move(row).error()};
    if (!*row) continue;
    StoredRecord r;
    r.scope = scope;
    auto parent = st->text(0);
    auto upd = st->int64(1);
    auto del = st->int64(2);
    auto rev = st->int64(3);
    auto json = st->text(4);
    if (!parent.ok()) return Err{std::move(parent).error()};
    if (!upd.ok()) return Err{std::move(upd).error()};
    if (!del.ok()) return Err{std::move(del).error()};
    if (!rev.ok()) return Err{std::move(rev).error()};
    if (!json.ok()) return Err{std::move(json).error()};
    r.parent_id = std::move(*parent);
    r.updated_at = *upd;
    r.deleted = *del != 0;
    r.rev = *rev;
    r.json = std::move(*json);
    st->reset();
    return std::optional<StoredRecord>(std::move(r));
  }
  return std::optional<StoredRecord>();
}

class SqliteStorage;

class SqliteWriteTxn final : public WriteTxn {
 public:
  SqliteWriteTxn(std::unique_lock<std::mutex> lock, db::Connection& c, int64_t rev)
      : lock_(std::move(lock)), c_(c), rev_(rev) {}
  ~SqliteWriteTxn() override {
    if (!done_) (void)c_.exec("ROLLBACK");
  }

  StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                 const std::vector<std::string>& scopes) override {
    return find_in(c_, kind, id, scopes);
  }

  StoreResult<int64_t> put(const RecordWrite& r) override {
    auto st = c_.prepare(
        "INSERT INTO records(scope, kind, id, parent_id, updated_at, deleted, rev, json) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(scope, kind, id) DO UPDATE SET "
        "parent_id = excluded.parent_id, updated_at = excluded.updated_at, deleted = excluded.deleted, "
        "rev = excluded.rev, json = excluded.json");
    if (!st.ok()) return Err{std::move(st).error()};
    const int64_t rev = rev_ + 1;
    st->bind(1, r.scope).bind(2, static_cast<int64_t>(r.kind)).bind(3, r.id).bind(4, r.parent_id)
        .bind(5, r.updated_at).bind(6, r.deleted).bind(7, rev).bind(8, r.json);
    PX_TRY(st->run());
    rev_ = rev;
    return rev;
  }

  StoreResult<int64_t> move(Kind kind, const std::string& id, const std::string& from,
                            const std::string& to) override {
    auto del = c_.prepare("DELETE FROM records WHERE scope = ? AND kind = ? AND id = ?");
    if (!del.ok()) return Err{std::move(del).error()};
    del->bind(1, to).bind(2, static_cast<int64_t>(kind)).bind(3, id);
    PX_TRY(del->run());
    auto st = c_.prepare("UPDATE records SET scope = ?, rev = ? WHERE scope = ? AND kind = ? AND id = ?");
    if (!st.ok()) return Err{std::move(st).error()};
    const int64_t rev = rev_ + 1;
    st->bind(1, to).bind(2, rev).bind(3, from).bind(4, static_cast<int64_t>(kind)).bind(5, id);
    PX_TRY(st->run());
    rev_ = rev;
    if (kind == Kind::Attachment) {
      auto b = c_.prepare("UPDATE OR REPLACE blobs SET scope = ? WHERE scope = ? AND att_id = ?");
      if (!b.ok()) return Err{std::move(b).error()};
      b->bind(1, to).bind(2, from).bind(3, id);
      PX_TRY(b->run());
    }
    return rev;
  }

  StoreStatus drop_blob(const std::string& scope, const std::string& att_id) override {
    auto st = c_.prepare("DELETE FROM blobs WHERE scope = ? AND att_id = ?");
    if (!st.ok()) return Err{std::move(st).error()};
    st->bind(1, scope).bind(2, att_id);
    return st->run();
  }

  StoreStatus commit() override {
    auto st = c_.prepare("UPDATE meta SET value = ? WHERE key = 'rev'");
    if (!st.ok()) return Err{std::move(st).error()};
    st->bind(1, rev_);
    PX_TRY(st->run());
    PX_TRY(c_.exec("COMMIT"));
    done_ = true;
    return {};
  }

 private:
  std::unique_lock<std::mutex> lock_;
  db::Connection& c_;
  int64_t rev_;
  bool done_ = false;
};

class SqliteStorage final : public Storage {
 public:
  StoreStatus init(const std::string& path, int readers) {
    auto w = open_conn(path);
    if (!w.ok()) return Err{std::move(w).error()};
    writer_ = std::move(*w);
    PX_TRY(writer_.exec("PRAGMA journal_mode=WAL"));
    PX_TRY(migrate());
    for (int i = 0; i < std::max(1, readers); ++i) {
      auto r = open_conn(path);
      if (!r.ok()) return Err{std::move(r).error()};
      pool_.push_back(std::make_unique<db::Connection>(std::move(*r)));
    }
    return {};
  }

  StoreStatus ping() override {
    Reader r(*this);
    return r->exec("SELECT 1");
  }

  StoreResult<std::optional<int64_t>> create_user(const std::string& email, const std::string& pw_hash,
                                                  int64_t now) override {
    std::lock_guard lock(write_mu_);
    auto st = writer_.prepare("INSERT INTO users(email, pw_hash, created_at) VALUES (?, ?, ?) "
                              "ON CONFLICT(email) DO NOTHING");
    if (!st.ok()) return Err{std::move(st).error()};
    st->bind(1, email).bind(2, pw_hash).bind(3, now);
    PX_TRY(st->run());
    if (writer_.changes() == 0) return std::optional<int64_t>();
    return std::optional<int64_t>(writer_.last_insert_rowid());
  }

  StoreResult<std::optional<User>> find_user(const std::string& email) override {
    Reader r(*this);
    auto st = r->prepare("SELECT id, email, pw_hash FROM users WHERE email = ?");
    if (!st.ok()) return Err{std::move(st).error()};
    st->bind(1, email);
    return read_user(*st);
  }

  StoreStatus add_token(const std::string& token_hash, int64_t user_id, int64_t now) override {
    std::lock_guard lock(write_mu_);
    auto st = writer_.prepare("INSERT INTO tokens(sha256, user_id, created_at, last_used_at) VALUES (?, ?, ?, ?)");
    if (!st.ok()) return Err{std::move(st).error()};
    st->bind(1, token_hash).bind(2, user_id).bind(3, now).bind(4, now);
    return st->run();
  }

  StoreResult<std::optional<User>> find_token(const std::string& token_hash, int64_t now,
                                              int64_t lifetime_ms) override {
    int64_t last_used = 0;
    std::optional<User> user;
    {
      Reader r(*this);
      auto st = r->prepare("SELECT u.id, u.email, '', t.last_used_at FROM tokens t JOIN users u ON u.id = t.user_id "
                           "WHERE t.sha256 = ?");
      if (!st.ok()) return Err{std::move(st).error()};
      st->bind(1, token_hash);
      auto row = st->step();
      if (!row.ok()) return Err{std::move(row).error()};
      if (!*row) return std::optional<User>();
      User u;
      auto id = st->int64(0);
      auto email = st->text(1);
      auto used = st->int64(3);
      if (!id.ok()) return Err{std::move(id).error()};
      if (!email.ok()) return Err{std::move(email).error()};
      if (!used.ok()) return Err{std::move(used).error()};
      u.id = *id;
      u.email = std::move(*email);
      last_used = *used;
      st->reset();
      user = std::move(u);
    }
    const bool expired = now - last_used > lifetime_ms;
    // Refresh the sliding expiry at most once an hour per token.
    if (expired || now - last_used > 3600 * 1000) {
      std::lock_guard lock(write_mu_);
      auto st = expired ? writer_.prepare("DELETE FROM tokens WHERE sha256 = ?")
                        : writer_.prepare("UPDATE tokens SET last_used_at = ? WHERE sha256 = ?");
      if (!st.ok()) return Err{std::move(st).error()};
      if (expired) {
        st->bind(1, token_hash);
      } else {
        st->bind(1, now).bind(2, token_hash);
      }
      PX_TRY(st->run());
    }
    if (expired) return std::optional<User>();
    return user;
  }

  StoreResult<std::vector<std::string>> member_spaces(int64_t user_id) override {
    Reader r(*this);
    auto st = r->prepare("SELECT m.space_id FROM members m JOIN spaces s ON s.id = m.space_id "
                         "WHERE m.user_id = ? AND s.deleted_at IS NULL ORDER BY m.space_id");
    if (!st.ok()) return Err{std::move(st).error()};
    st->bind(1, user_id);
    return st->collect(db::Statement::first_text);
  }

  StoreResult<std::vector<int64_t>> space_user_ids(const std::string& space_id) override {
    Reader r(*this);
    auto st = r->prepare("SELECT m.user_id FROM members m JOIN spaces s ON s.id = m.space_id "
                         "WHERE m.space_id = ? AND s.deleted_at IS NULL ORDER BY m.user_id");
    if (!st.ok()) return Err{std::move(st).error()};
    st->bind(1, space_id);
    return st->collect([](const db::Statement& q) { return q.int64(0); });
  }

  StoreResult<int64_t> max_rev() override {
    Reader r(*this);
    auto st = r->prepare("SELECT value FROM meta WHERE key = 'rev'");
    if (!st.ok()) return Err{std::move(st).error()};
    auto row = st->step();
    if (!row.ok()) return Err{std::move(row).error()};
    if (!*row) return Err{StoreError::db("meta rev missing")};
    auto v = st->int64(0);
    st->reset();
    return v;
  }

  StoreResult<std::unique_ptr<WriteTxn>> begin_write() override {
    std::unique_lock lock(write_mu_);
    PX_TRY(writer_.exec("BEGIN IMMEDIATE"));
    auto st = writer_.prepare("SELECT value FROM meta WHERE key = 'rev'");
    if (!st.ok()) {
      (void)writer_.exec("ROLLBACK");
      return Err{std::move(st).error()};
    }
    auto row = st->step();
    StoreResult<int64_t> rev = row.ok() && *row ? st->int64(0) : StoreResult<int64_t>(Err{StoreError::db("meta rev")});
    st->reset();
    if (!rev.ok()) {
      (void)writer_.exec("ROLLBACK");
      return Err{std::move(rev).error()};
    }
    return std::unique_ptr<WriteTxn>(std::make_unique<SqliteWriteTxn>(std::move(lock), writer_, *rev));
  }

  StoreResult<std::vector<FeedRow>> feed(const std::vector<std::string>& scopes, Kind kind, int64_t after,
                                         int64_t upto, int limit) override {
    Reader r(*this);
    auto st = r->prepare("SELECT id, rev, json FROM records WHERE scope IN (" + placeholders(scopes.size()) +
                         ") AND kind = ? AND rev > ? AND rev <= ? ORDER BY rev LIMIT ?");
    if (!st.ok()) return Err{std::move(st).error()};
    int i = 1;
    for (const auto& s : scopes) st->bind(i++, s);
    st->bind(i, static_cast<int64_t>(kind)).bind(i + 1, after).bind(i + 2, upto).bind(i + 3, static_cast<int64_t>(limit));
    return st->collect([](const db::Statement& s) -> StoreResult<FeedRow> {
      FeedRow row;
      auto id = s.text(0);
      auto rev = s.int64(1);
      auto json = s.text(2);
      if (!id.ok()) return Err{std::move(id).error()};
      if (!rev.ok()) return Err{std::move(rev).error()};
      if (!json.ok()) return Err{std::move(json).error()};
      row.id = std::move(*id);
      row.rev = *rev;
      row.json = std::move(*json);
      return row;
    });
  }

  StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                const std::vector<std::string>& scopes) override {
    Reader r(*this);
    return find_in(*r, kind, id, scopes);
  }

  StoreResult<std::vector<std::string>> missing_blobs(const std::vector<std::string>& scopes,
                                                      const std::string& after_id, int limit) override {
    Reader r(*this);
    auto st = r->prepare("SELECT r.id FROM records r WHERE r.scope IN (" + placeholders(scopes.size()) +
                         ") AND r.kind = ? AND r.deleted = 0 AND r.id > ? AND NOT EXISTS "
                         "(SELECT 1 FROM blobs b WHERE b.scope = r.scope AND b.att_id = r.id) ORDER BY r.id LIMIT ?");
    if (!st.ok()) return Err{std::move(st).error()};
    int i = 1;
    for (const auto& s : scopes) st->bind(i++, s);
    st->bind(i, static_cast<int64_t>(Kind::Attachment)).bind(i + 1, after_id).bind(i + 2, static_cast<int64_t>(limit));
    return st->collect(db::Statement::first_text);
  }

  StoreStatus put_blob(const std::string& scope, const std::string& att_id, std::string_view data) override {
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::lock_guard lock(write_mu_);
    auto st = writer_.prepare("INSERT OR REPLACE INTO blobs(scope, att_id, size, sha256, data) VALUES (?, ?, ?, ?, ?)");
    if (!st.ok()) return Err{std::move(st).error()};
    st->bind(1, scope).bind(2, att_id).bind(3, static_cast<int64_t>(data.size()))
        .bind_blob(4, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)).bind_blob(5, data);
    return st->run();
  }

  StoreResult<std::optional<Blob>> get_blob(const std::string& scope, const std::string& att_id) override {
    Reader r(*this);
    auto st = r->prepare("SELECT data FROM blobs WHERE scope = ? AND att_id = ?");
    if (!st.ok()) return Err{std::move(st).error()};
    st->bind(1, scope).bind(2, att_id);
    auto row = st->step();
    if (!row.ok()) return Err{std::move(row).error()};
    if (!*row) return std::optional<Blob>();
    auto data = st->blob(0);
    st->reset();
    if (!data.ok()) return Err{std::move(data).error()};
    return std::optional<Blob>(Blob{std::move(*data)});
  }

 private:
  // A reader connection borrowed from the pool for one call.
  class Reader {
   public:
    explicit Reader(SqliteStorage& s) : s_(s) {
      std::unique_lock lock(s_.pool_mu_);
      s_.pool_cv_.wait(lock, [&] { return !s_.pool_.empty(); });
      c_ = std::move(s_.pool_.back());
      s_.pool_.pop_back();
    }
    ~Reader() {
      std::lock_guard lock(s_.pool_mu_);
      s_.pool_.push_back(std::move(c_));
      s_.pool_cv_.notify_one();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    db::Connection* operator->() { return c_.get(); }
    db::Connection& operator*() { return *c_; }

   private:
    SqliteStorage& s_;
    std::unique_ptr<db::Connection> c_;
  };

  static StoreResult<std::optional<User>> read_user(db::Statement& st) {
    auto row = st.step();
    if (!row.ok()) return Err{std::move(row).error()};
    if (!*row) return std::optional<User>();
    User u;
    auto id = st.int64(0);
    auto email = st.text(1);
    auto hash = st.text(2);
    st.reset();
    if (!id.ok()) return Err{std::move(id).error()};
    if (!email.ok()) return Err{std::move(email).error()};
    if (!hash.ok()) return Err{std::move(hash).error()};
    u.id = *id;
    u.email = std::move(*email);
    u.pw_hash = std::move(*hash);
    return std::optional<User>(std::move(u));
  }

  StoreStatus migrate() {
    PX_TRY(writer_.exec("BEGIN IMMEDIATE"));
    auto st = writer_.prepare("PRAGMA user_version");
    if (!st.ok()) return Err{std::move(st).error()};
    auto row = st->step();
    if (!row.ok()) return Err{std::move(row).error()};
    auto version = st->int64(0);
    st->reset();
    if (!version.ok()) return Err{std::move(version).error()};
    if (*version > kSchemaVersion) {
      (void)writer_.exec("ROLLBACK");
      return Err{StoreError::db("Die Datenbank stammt von einer neueren Serverversion")};
    }
    if (*version < 1) {
      auto r = writer_.exec(kSchemaV1);
      if (!r.ok()) {
        (void)writer_.exec("ROLLBACK");
        return r;
      }
    }
    PX_TRY(writer_.exec("PRAGMA user_version=" + std::to_string(kSchemaVersion)));
    return writer_.exec("COMMIT");
  }

  std::mutex write_mu_;
  db::Connection writer_;
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<db::Connection>> pool_;
};

}  // namespace

StoreResult<std::unique_ptr<Storage>> open_sqlite_storage(const std::string& path, int readers) {
  auto s = std::make_unique<SqliteStorage>();
  PX_TRY(s->init(path, readers));
  return std::unique_ptr<Storage>(std::move(s));
}

}  // namespace pelvarix::server
