// The SQLite engine: WAL, one writer connection behind a mutex, a small
// pool of reader connections, migrations by user_version.
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/store/sqlite.h"
#include "core/util/clock.h"
#include "core/util/unicode.h"
#include "server/src/auth.h"
#include "server/src/schema.h"
#include "server/src/scopes.h"
#include "server/src/stamps.h"
#include "server/src/tombstones.h"
#include "server/src/storage.h"
#include "server/src/texts.h"
#include "server/src/watch_points.h"

namespace pelvarix::server {

namespace {

StoreResult<db::Connection> open_conn(const std::string& path) {
  auto c = db::Connection::open(path);
  if (!c.ok()) return c;
  PX_TRY(c->exec("PRAGMA busy_timeout=10000; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"));
  return c;
}

// "?,?,?" for n parameters.
std::string placeholders(size_t n) {
  std::string s;
  // The first parameter gets no comma: n=3 yields "?", then ",?", then ",?", giving "?,?,?". n=0
  // yields an empty string.
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Looks the key up in each scope in the order given and returns the first hit, so the order of
// `scopes` decides which copy wins when a record sits in several scopes. One prepared statement is
// rebound for every scope. An empty list, or no hit in any scope, gives an empty optional.
StoreResult<std::optional<StoredRecord>> find_in(db::Connection& c, Kind kind, const std::string& id,
                                                 const std::vector<std::string>& scopes) {
  PX_ASSIGN(auto st, c.prepare("SELECT parent_id, updated_at, deleted, rev, json, first_rev FROM records "
                      "WHERE scope = ? AND kind = ? AND id = ?"));
  for (const auto& scope : scopes) {
    // Reset before rebinding, because the previous scope's step finished the statement.
    st.reset();
    st.bind(1, scope).bind(2, static_cast<int64_t>(kind)).bind(3, id);
    PX_ASSIGN(const bool row, st.step());
    // No row in this scope, so the next scope is tried.
    if (!row) continue;
    StoredRecord r;
    r.scope = scope;
    PX_ASSIGN(auto parent, st.text(0));
    PX_ASSIGN(auto upd, st.int64(1));
    PX_ASSIGN(auto del, st.int64(2));
    PX_ASSIGN(auto rev, st.int64(3));
    PX_ASSIGN(auto json, st.text(4));
    PX_ASSIGN(r.first_rev, st.int64(5));
    r.parent_id = std::move(parent);
    r.updated_at = upd;
    r.deleted = del != 0;
    r.rev = rev;
    r.json = std::move(json);
    // All columns have been copied out by now. The reset ends the statement's read, so it does not
    // stay open on the connection after the return.
    st.reset();
    return std::optional<StoredRecord>(std::move(r));
  }
  return std::optional<StoredRecord>();
}

// Reads one row laid out as kScopedColumns. The indexes 0..6 must follow that column order, so
// changing the SELECT means changing this too.
StoreResult<ScopedRow> read_scoped(const db::Statement& s) {
  ScopedRow r;
  PX_ASSIGN(auto scope, s.text(0));
  PX_ASSIGN(auto kind, s.int64(1));
  PX_ASSIGN(auto id, s.text(2));
  PX_ASSIGN(auto parent, s.text(3));
  PX_ASSIGN(auto upd, s.int64(4));
  PX_ASSIGN(auto del, s.int64(5));
  PX_ASSIGN(auto json, s.text(6));
  r.scope = std::move(scope);
  // kind is stored as the integer value of Kind and is turned back into the enum here.
  r.kind = static_cast<Kind>(kind);
  r.id = std::move(id);
  r.parent_id = std::move(parent);
  r.updated_at = upd;
  r.deleted = del != 0;
  r.json = std::move(json);
  return r;
}

// Ends in a space so that callers can append "WHERE ..." straight after it. Used by rows() and
// scan_in.
constexpr const char* kScopedColumns = "SELECT scope, kind, id, parent_id, updated_at, deleted, json FROM records ";

// A live space with its members, owner first, then by joining time.
StoreResult<std::optional<SpaceInfo>> space_in(db::Connection& c, const std::string& id) {
  // Only live spaces match. A space that is marked deleted reads as absent, even though its row
  // and members stay.
  PX_ASSIGN(auto st, c.prepare("SELECT name, owner_id FROM spaces WHERE id = ? AND deleted_at IS NULL"));
  st.bind(1, id);
  PX_ASSIGN(const bool row, st.step());
  if (!row) return std::optional<SpaceInfo>();
  SpaceInfo sp;
  sp.id = id;
  PX_ASSIGN(auto name, st.text(0));
  PX_ASSIGN(auto owner, st.int64(1));
  // Reset before the second statement, so the first one holds no open read while the members are
  // fetched.
  st.reset();
  sp.name = std::move(name);
  sp.owner_id = owner;
  // `m.role <> 'owner'` is 0 for the owner and 1 for everyone else, so ascending order puts the
  // owner first. added_at then rowid order the rest, and rowid keeps joins made in the same
  // millisecond in insertion order. The inner join drops any member row that has no matching user.
  PX_ASSIGN(auto ms, c.prepare("SELECT m.user_id, u.email, m.role FROM members m JOIN users u ON u.id = m.user_id "
                      "WHERE m.space_id = ? ORDER BY m.role <> 'owner', m.added_at, m.rowid"));
  ms.bind(1, id);
  PX_ASSIGN(sp.members, ms.collect([](const db::Statement& s) -> StoreResult<SpaceMember> {
              SpaceMember m;
              PX_ASSIGN(m.user_id, s.int64(0));
              PX_ASSIGN(m.email, s.text(1));
              PX_ASSIGN(m.role, s.text(2));
              return m;
            }));
  return std::optional<SpaceInfo>(std::move(sp));
}

// The members of a live space.
StoreResult<std::vector<int64_t>> space_user_ids_in(db::Connection& c, const std::string& space_id) {
  // The join with spaces filters out deleted spaces, so a deleted or unknown space gives an empty
  // list, not an error. Ordering by user_id makes the result repeatable.
  PX_ASSIGN(auto st, c.prepare("SELECT m.user_id FROM members m JOIN spaces s ON s.id = m.space_id "
                      "WHERE m.space_id = ? AND s.deleted_at IS NULL ORDER BY m.user_id"));
  st.bind(1, space_id);
  return st.collect([](const db::Statement& s) { return s.int64(0); });
}

// The spaces the user belongs to: the live ones, or the deleted ones.
StoreResult<std::vector<std::string>> member_spaces_in(db::Connection& c, int64_t user_id, bool deleted) {
  // The SQL text is chosen between two fixed fragments by the flag. No caller data enters the
  // text; user_id is bound as a parameter.
  PX_ASSIGN(auto st, c.prepare(std::string("SELECT m.space_id FROM members m JOIN spaces s ON s.id = m.space_id "
                                           "WHERE m.user_id = ? AND s.deleted_at IS ") +
                               (deleted ? "NOT NULL" : "NULL") + " ORDER BY m.space_id"));
  st.bind(1, user_id);
  return st.collect(db::Statement::first_text);
}

// A number kept in meta.
StoreResult<std::optional<int64_t>> read_meta(db::Connection& c, const std::string& key) {
  // A missing key gives an empty optional, which keeps "never set" apart from a stored 0.
  PX_ASSIGN(auto st, c.prepare("SELECT value FROM meta WHERE key = ?"));
  st.bind(1, key);
  PX_ASSIGN(const bool row, st.step());
  if (!row) return std::optional<int64_t>();
  PX_ASSIGN(int64_t v, st.int64(0));
  return std::optional<int64_t>(v);
}

// The revision counter.
StoreResult<int64_t> read_rev(db::Connection& c) {
  // A missing 'rev' row is reported as an error and not read as 0, because every write transaction
  // starts counting from this value.
  PX_ASSIGN(auto st, c.prepare("SELECT value FROM meta WHERE key = 'rev'"));
  PX_ASSIGN(const bool row, st.step());
  if (!row) return Err{StoreError::db("meta rev missing")};
  return st.int64(0);
}

// The space statements on the writer, inside its open transaction.
class SqliteSpaceWrites final : public SpaceWrites {
 public:
  // Borrows the connection it is given. On the writer it is valid only while the caller holds
  // write_mu_ and has a transaction open, as in write_spaces and SqliteWriteTxn.
  explicit SqliteSpaceWrites(db::Connection& c) : c_(c) {}

  // These reads use the same helpers as SqliteStorage, but run on the writer inside the open
  // transaction, so they see that transaction's own uncommitted changes.
  StoreResult<std::vector<int64_t>> space_user_ids(const std::string& space_id) override {
    return space_user_ids_in(c_, space_id);
  }

  StoreResult<std::optional<SpaceInfo>> space(const std::string& id) override { return space_in(c_, id); }

  StoreResult<std::vector<std::string>> member_spaces(int64_t user_id) override {
    return member_spaces_in(c_, user_id, false);
  }

  StoreResult<std::vector<std::string>> deleted_member_spaces(int64_t user_id) override {
    return member_spaces_in(c_, user_id, true);
  }

  // Gives the user stored for this (space, notebook) pair, or an empty optional when none is
  // stored.
  StoreResult<std::optional<int64_t>> mover(const std::string& space_id, const std::string& notebook_id) override {
    PX_ASSIGN(auto st, c_.prepare("SELECT user_id FROM space_movers WHERE space_id = ? AND notebook_id = ?"));
    st.bind(1, space_id).bind(2, notebook_id);
    PX_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<int64_t>();
    PX_ASSIGN(auto v, st.int64(0));
    st.reset();
    return std::optional<int64_t>(v);
  }

  StoreStatus set_mover(const std::string& space_id, const std::string& notebook_id, int64_t user_id) override {
    // INSERT OR REPLACE means a second call for a pair that collides on the table's unique key
    // overwrites the stored user and does not fail.
    PX_ASSIGN(auto st, c_.prepare("INSERT OR REPLACE INTO space_movers(space_id, notebook_id, user_id) VALUES (?, ?, ?)"));
    st.bind(1, space_id).bind(2, notebook_id).bind(3, user_id);
    return st.run();
  }

  StoreResult<int64_t> owned_spaces(int64_t user_id) override {
    // Counts only live spaces, so deleting a space frees one place under the owner's limit.
    PX_ASSIGN(auto st, c_.prepare("SELECT count(*) FROM spaces WHERE owner_id = ? AND deleted_at IS NULL"));
    st.bind(1, user_id);
    return count(st);
  }

  StoreStatus add_space(const std::string& id, const std::string& name, int64_t owner_id, int64_t now) override {
    // created_at is the order that member_spaces_by_age uses.
    PX_ASSIGN(auto st, c_.prepare("INSERT INTO spaces(id, name, owner_id, created_at) VALUES (?, ?, ?, ?)"));
    st.bind(1, id).bind(2, name).bind(3, owner_id).bind(4, now);
    return st.run();
  }

  // Deletion only sets deleted_at. The space row and its member rows stay, so
  // deleted_member_spaces can still find the space for its members. Its mover rows are removed in
  // the same transaction.
  StoreStatus mark_space_deleted(const std::string& id, int64_t now) override {
    PX_ASSIGN(auto st, c_.prepare("UPDATE spaces SET deleted_at = ? WHERE id = ?"));
    st.bind(1, now).bind(2, id);
    PX_TRY(st.run());
    PX_ASSIGN(auto mv, c_.prepare("DELETE FROM space_movers WHERE space_id = ?"));
    mv.bind(1, id);
    return mv.run();
  }

  StoreStatus add_member(const std::string& space_id, int64_t user_id, const std::string& role, int64_t now) override {
    // The role is stored as given; the add_member endpoint passes "member". added_at decides a
    // member's place in space_in's ordering.
    PX_ASSIGN(auto st, c_.prepare("INSERT INTO members(space_id, user_id, role, added_at) VALUES (?, ?, ?, ?)"));
    st.bind(1, space_id).bind(2, user_id).bind(3, role).bind(4, now);
    return st.run();
  }

  StoreResult<int64_t> memberships(int64_t user_id) override {
    // Counts live spaces where the user is a member but not the owner, so spaces they own do not
    // count against the membership limit. The user id is bound twice, once for each `?`.
    PX_ASSIGN(auto st, c_.prepare("SELECT count(*) FROM members m JOIN spaces s ON s.id = m.space_id "
                         "WHERE m.user_id = ? AND s.deleted_at IS NULL AND s.owner_id <> ?"));
    st.bind(1, user_id).bind(2, user_id);
    return count(st);
  }

  // Removing a member also ends the shares that this user created in the space's scope. Both
  // deletes run on the caller's transaction, so they commit or roll back together.
  StoreStatus remove_member(const std::string& space_id, int64_t user_id) override {
    PX_ASSIGN(auto st, c_.prepare("DELETE FROM members WHERE space_id = ? AND user_id = ?"));
    st.bind(1, space_id).bind(2, user_id);
    PX_TRY(st.run());
    // Their shares of the space's notes end: they no longer see them.
    PX_ASSIGN(auto sh, c_.prepare("DELETE FROM shares WHERE scope = ? AND creator_id = ?"));
    sh.bind(1, space_scope(space_id)).bind(2, user_id);
    return sh.run();
  }

 private:
  // Collects every row and returns the first. count(*) always yields one row; the 0 for an empty
  // result only covers a statement that yields none.
  static StoreResult<int64_t> count(db::Statement& st) {
    PX_ASSIGN(auto n, st.collect([](const db::Statement& q) { return q.int64(0); }));
    return n.empty() ? 0 : n[0];
  }

  // Borrowed from the owner of the transaction and never closed here.
  db::Connection& c_;
};

class SqliteStorage;

// One write transaction on the writer connection. It owns the lock on write_mu_ for its whole
// life, so no other write can begin until it is destroyed. rev_ starts at meta 'rev' and each
// stamping call raises it by one; commit() writes it back.
class SqliteWriteTxn final : public WriteTxn {
 public:
  // The lock arrives already held, and begin_write has already run BEGIN IMMEDIATE and read `rev`.
  SqliteWriteTxn(std::unique_lock<std::mutex> lock, db::Connection& c, int64_t rev)
      : lock_(std::move(lock)), c_(c), rev_(rev) {}
  ~SqliteWriteTxn() override {
    // With no successful commit, the transaction is rolled back here. The destructor body runs
    // before lock_ is destroyed, so the rollback still happens under the mutex.
    if (!done_) (void)c_.exec("ROLLBACK");
  }

  StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                 const std::vector<std::string>& scopes) override {
    return find_in(c_, kind, id, scopes);
  }

  StoreResult<int64_t> put(const RecordWrite& r) override {
    // An upsert on (scope, kind, id). first_rev takes ?7, the new rev, on insert. Because
    // first_rev is not in the DO UPDATE list, it keeps that first value afterwards. Example:
    // rev_=41 inserts the record with rev 42 and first_rev 42; a later update at rev 50 keeps
    // first_rev 42.
    PX_ASSIGN(auto st, c_.prepare(
        "INSERT INTO records(scope, kind, id, parent_id, updated_at, deleted, rev, json, first_rev) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?7) ON CONFLICT(scope, kind, id) DO UPDATE SET "
        "parent_id = excluded.parent_id, updated_at = excluded.updated_at, deleted = excluded.deleted, "
        "rev = excluded.rev, json = excluded.json"));
    // The new rev is computed here, but rev_ only advances after the run succeeds, so a failed put
    // leaves the counter where it was.
    const int64_t rev = rev_ + 1;
    st.bind(1, r.scope).bind(2, static_cast<int64_t>(r.kind)).bind(3, r.id).bind(4, r.parent_id)
        .bind(5, r.updated_at).bind(6, r.deleted).bind(7, rev);
    // The record's text is bound in place, not copied: it outlives the run.
    const int rc = sqlite3_bind_text64(st.raw(), 8, r.json.data(), r.json.size(), SQLITE_STATIC, SQLITE_UTF8);
    // A failed bind is turned into the connection's error, the same way the binding helpers report
    // theirs.
    if (rc != SQLITE_OK) return Err{db::error_from(c_.raw(), rc)};
    PX_TRY(st.run());
    rev_ = rev;
    return rev;
  }

  StoreResult<int64_t> move(Kind kind, const std::string& id, const std::string& from,
                            const std::string& to) override {
    // Any record with the same key already in the target scope is deleted first. Otherwise the
    // UPDATE would hit the (scope, kind, id) key. The moved record then replaces it.
    PX_ASSIGN(auto del, c_.prepare("DELETE FROM records WHERE scope = ? AND kind = ? AND id = ?"));
    del.bind(1, to).bind(2, static_cast<int64_t>(kind)).bind(3, id);
    PX_TRY(del.run());
    PX_ASSIGN(auto st, c_.prepare("UPDATE records SET scope = ?, rev = ? WHERE scope = ? AND kind = ? AND id = ?"));
    // The moved record gets a new rev, so feeds of the target scope pick it up after their last
    // revision.
    const int64_t rev = rev_ + 1;
    st.bind(1, to).bind(2, rev).bind(3, from).bind(4, static_cast<int64_t>(kind)).bind(5, id);
    PX_TRY(st.run());
    rev_ = rev;
    if (kind == Kind::Attachment) {
      // An attachment's blob follows it to the new scope. OR REPLACE overwrites a blob the target
      // scope already had under this id.
      PX_ASSIGN(auto b, c_.prepare("UPDATE OR REPLACE blobs SET scope = ? WHERE scope = ? AND att_id = ?"));
      b.bind(1, to).bind(2, from).bind(3, id);
      PX_TRY(b.run());
    }
    if (kind == Kind::Note) {
      // Shares follow their record where their creator sees it, and end
      // elsewhere; those of the record it replaces end.
      PX_ASSIGN(auto gone, c_.prepare("DELETE FROM shares WHERE scope = ? AND note_id = ?"));
      gone.bind(1, to).bind(2, id);
      PX_TRY(gone.run());
      // This drops the shares in `from` whose creator would not see the note in `to`. A creator
      // keeps a share when `to` is their own 'u:' scope, or when they are a member of a live space
      // whose 's:' scope is `to`. Example: a share made by user 7, moved from 'u:7' to 's:abc',
      // survives only if user 7 is a member of live space abc.
      PX_ASSIGN(auto blind, c_.prepare(
          "DELETE FROM shares WHERE scope = ?1 AND note_id = ?2 AND 'u:' || creator_id <> ?3 AND NOT EXISTS "
          "(SELECT 1 FROM members m JOIN spaces s ON s.id = m.space_id WHERE 's:' || m.space_id = ?3 "
          "AND m.user_id = shares.creator_id AND s.deleted_at IS NULL)"));
      blind.bind(1, from).bind(2, id).bind(3, to);
      PX_TRY(blind.run());
      // The shares that are left move with the note.
      PX_ASSIGN(auto sh, c_.prepare("UPDATE shares SET scope = ? WHERE scope = ? AND note_id = ?"));
      sh.bind(1, to).bind(2, from).bind(3, id);
      PX_TRY(sh.run());
    }
    return rev;
  }

  StoreResult<std::vector<std::string>> scopes_holding(Kind kind, const std::string& id) override {
    // Every scope that holds the key, sorted, for a record that may sit in more than one scope.
    PX_ASSIGN(auto st, c_.prepare("SELECT scope FROM records WHERE kind = ? AND id = ? ORDER BY scope"));
    st.bind(1, static_cast<int64_t>(kind)).bind(2, id);
    return st.collect(db::Statement::first_text);
  }

  StoreResult<std::vector<std::string>> ids_also_in(const std::string& scope, Kind kind,
                                                    const std::vector<std::string>& others) override {
    // With no other scopes nothing can match, so the method returns before building a query with
    // an empty IN list.
    if (others.empty()) return std::vector<std::string>();
    // A self-join on kind and id. It returns the ids in `scope` that also exist in any of
    // `others`. If `scope` is itself one of `others`, each of its ids matches itself.
    PX_ASSIGN(auto st, c_.prepare("SELECT DISTINCT r.id FROM records r JOIN records o ON o.kind = r.kind AND "
                                  "o.id = r.id WHERE r.scope = ? AND r.kind = ? AND o.scope IN (" +
                                  placeholders(others.size()) + ")"));
    st.bind(1, scope).bind(2, static_cast<int64_t>(kind));
    // Numbering starts at 3 because scope and kind take parameters 1 and 2.
    int i = 3;
    for (const auto& o : others) st.bind(i++, o);
    return st.collect(db::Statement::first_text);
  }

  StoreResult<std::vector<std::pair<std::string, int64_t>>> newest_revocations_in(
      const std::vector<int64_t>& user_ids, const std::string& scope, Kind kind) override {
    using Newest = std::pair<std::string, int64_t>;
    // With no users there is nothing to group, so the result is empty.
    if (user_ids.empty()) return std::vector<Newest>();
    // For each record of this kind in the scope, this gives the newest revocation time among the
    // given users. Ids that no listed user had revoked do not appear.
    PX_ASSIGN(auto st, c_.prepare("SELECT v.id, max(v.updated_at) FROM records r JOIN revocations v ON "
                                  "v.kind = r.kind AND v.id = r.id WHERE r.scope = ? AND r.kind = ? AND v.user_id IN (" +
                                  placeholders(user_ids.size()) + ") GROUP BY v.id"));
    st.bind(1, scope).bind(2, static_cast<int64_t>(kind));
    int i = 3;
    for (int64_t u : user_ids) st.bind(i++, u);
    return st.collect([](const db::Statement& q) -> StoreResult<Newest> {
      PX_ASSIGN(auto id, q.text(0));
      PX_ASSIGN(auto newest, q.int64(1));
      return Newest{std::move(id), newest};
    });
  }

  StoreResult<std::vector<KeyedRecord>> records_in_several_scopes() override {
    // Prepared uncached. keyed_records reads its result, so the statement must select the nine
    // columns in keyed_records' order.
    PX_ASSIGN(auto st, c_.prepare_uncached(kRecordsInSeveralScopes));
    return keyed_records(st);
  }

  StoreResult<std::vector<KeyedRecord>> records_stamped_after(int64_t t) override {
    PX_ASSIGN(auto st, c_.prepare_uncached(kRecordsStampedAfter));
    st.bind(1, t);
    return keyed_records(st);
  }

  StoreResult<std::vector<KeyedRecord>> deleted_records_after(Kind kind, const std::string& scope,
                                                              const std::string& id, int limit) override {
    // Pages through deleted records after the key (kind, scope, id), at most `limit` rows per
    // call. The caller passes the last key of the previous page.
    PX_ASSIGN(auto st, c_.prepare(kDeletedRecordsAfter));
    st.bind(1, static_cast<int64_t>(kind)).bind(2, scope).bind(3, id).bind(4, static_cast<int64_t>(limit));
    return keyed_records(st);
  }

  StoreResult<std::vector<UserTombstone>> revocations_after(Kind kind, int64_t user_id, const std::string& id,
                                                            int limit) override {
    PX_ASSIGN(auto st, c_.prepare(kRevocationsAfter));
    st.bind(1, static_cast<int64_t>(kind)).bind(2, user_id).bind(3, id).bind(4, static_cast<int64_t>(limit));
    return user_tombstones(st);
  }

  StoreStatus set_record_json(const std::string& scope, Kind kind, const std::string& id,
                              const std::string& json) override {
    // Only the JSON changes; rev stays the same. A client that has already synced past this rev
    // will not receive the new text through the feed.
    PX_ASSIGN(auto st, c_.prepare("UPDATE records SET json = ? WHERE scope = ? AND kind = ? AND id = ?"));
    st.bind(1, json).bind(2, scope).bind(3, static_cast<int64_t>(kind)).bind(4, id);
    return st.run();
  }

  StoreStatus set_revocation_json(int64_t user_id, Kind kind, const std::string& id,
                                  const std::string& json) override {
    PX_ASSIGN(auto st, c_.prepare("UPDATE revocations SET json = ? WHERE user_id = ? AND kind = ? AND id = ?"));
    st.bind(1, json).bind(2, user_id).bind(3, static_cast<int64_t>(kind)).bind(4, id);
    return st.run();
  }

  StoreResult<std::vector<UserTombstone>> tombstones_stamped_after(int64_t t) override {
    PX_ASSIGN(auto st, c_.prepare_uncached(kTombstonesStampedAfter));
    st.bind(1, t);
    return user_tombstones(st);
  }

  // The rows of a statement that selects the columns of kTombstonesStampedAfter.
  static StoreResult<std::vector<UserTombstone>> user_tombstones(db::Statement& st) {
    return st.collect([](const db::Statement& s) -> StoreResult<UserTombstone> {
      UserTombstone u;
      PX_ASSIGN(u.user_id, s.int64(0));
      PX_ASSIGN(auto kind, s.int64(1));
      u.kind = static_cast<Kind>(kind);
      PX_ASSIGN(u.id, s.text(2));
      PX_ASSIGN(u.rec.updated_at, s.int64(3));
      PX_ASSIGN(u.rec.rev, s.int64(4));
      PX_ASSIGN(u.rec.json, s.text(5));
      u.rec.deleted = true;
      return u;
    });
  }

  // The rows of a statement that selects the columns of kRecordsInSeveralScopes.
  static StoreResult<std::vector<KeyedRecord>> keyed_records(db::Statement& st) {
    return st.collect([](const db::Statement& s) -> StoreResult<KeyedRecord> {
      KeyedRecord k;
      PX_ASSIGN(k.rec.scope, s.text(0));
      PX_ASSIGN(auto kind, s.int64(1));
      k.kind = static_cast<Kind>(kind);
      PX_ASSIGN(k.id, s.text(2));
      PX_ASSIGN(k.rec.parent_id, s.text(3));
      PX_ASSIGN(k.rec.updated_at, s.int64(4));
      PX_ASSIGN(auto del, s.int64(5));
      k.rec.deleted = del != 0;
      PX_ASSIGN(k.rec.rev, s.int64(6));
      PX_ASSIGN(k.rec.first_rev, s.int64(7));
      PX_ASSIGN(k.rec.json, s.text(8));
      return k;
    });
  }

  StoreResult<int64_t> rename(Kind kind, const std::string& scope, const std::string& from_id,
                              const std::string& to_id) override {
    // Gives a record a new id within its scope and a new rev, so feeds deliver it again. What
    // refers to the old id is then updated by kind.
    PX_ASSIGN(auto st, c_.prepare("UPDATE records SET id = ?, rev = ? WHERE scope = ? AND kind = ? AND id = ?"));
    const int64_t rev = rev_ + 1;
    st.bind(1, to_id).bind(2, rev).bind(3, scope).bind(4, static_cast<int64_t>(kind)).bind(5, from_id);
    PX_TRY(st.run());
    rev_ = rev;
    if (kind == Kind::Attachment) {
      // The blob is keyed by scope and attachment id, so it takes the new id.
      PX_ASSIGN(auto b, c_.prepare("UPDATE OR REPLACE blobs SET att_id = ? WHERE scope = ? AND att_id = ?"));
      b.bind(1, to_id).bind(2, scope).bind(3, from_id);
      PX_TRY(b.run());
    } else if (kind == Kind::Note) {
      // Shares of the note in this scope take the new id.
      PX_ASSIGN(auto sh, c_.prepare("UPDATE shares SET note_id = ? WHERE scope = ? AND note_id = ?"));
      sh.bind(1, to_id).bind(2, scope).bind(3, from_id);
      PX_TRY(sh.run());
    } else {
      // Any other kind is matched against space_movers' notebook ids. The scope is compared as
      // 's:' plus the space id, so a personal scope updates nothing.
      PX_ASSIGN(auto mv, c_.prepare("UPDATE space_movers SET notebook_id = ? WHERE 's:' || space_id = ? "
                                    "AND notebook_id = ?"));
      mv.bind(1, to_id).bind(2, scope).bind(3, from_id);
      PX_TRY(mv.run());
    }
    return rev;
  }

  StoreStatus end_stray_shares() override {
    // Two fixed statements run in this order; a failure in the first stops before the second.
    PX_TRY(c_.exec(kStrayShares));
    return c_.exec(kSurplusShares);
  }

  StoreResult<bool> take_flag(const std::string& key) override {
    // The key works as a one-time flag: deleting it and reading changes() tells whether it was
    // set. Only the first caller after it was set gets true.
    PX_ASSIGN(auto st, c_.prepare("DELETE FROM meta WHERE key = ?"));
    st.bind(1, key);
    PX_TRY(st.run());
    return c_.changes() > 0;
  }

  StoreResult<std::optional<int64_t>> meta_value(const std::string& key) override { return read_meta(c_, key); }

  StoreStatus set_meta_value(const std::string& key, int64_t value) override {
    // An upsert: the value replaces any earlier one for the key.
    PX_ASSIGN(auto st, c_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)"));
    st.bind(1, key).bind(2, value);
    return st.run();
  }

  StoreStatus drop_blob(const std::string& scope, const std::string& att_id) override {
    // Deletes the blob for this scope and attachment; if there is none, the call still succeeds.
    PX_ASSIGN(auto st, c_.prepare("DELETE FROM blobs WHERE scope = ? AND att_id = ?"));
    st.bind(1, scope).bind(2, att_id);
    return st.run();
  }

  StoreResult<std::vector<ScopedRow>> rows(const std::string& scope, Kind kind,
                                           const std::optional<std::string>& parent_id) override {
    // With a parent, kSqliteChildRows is used, and it must take scope, kind and parent as
    // parameters 1, 2 and 3. Without a parent, all rows of the scope and kind come back in rev
    // order.
    PX_ASSIGN(auto st, c_.prepare(parent_id ? std::string(kSqliteChildRows)
                                            : std::string(kScopedColumns) + "WHERE scope = ? AND kind = ? ORDER BY rev"));
    st.bind(1, scope).bind(2, static_cast<int64_t>(kind));
    if (parent_id) st.bind(3, *parent_id);
    return st.collect(read_scoped);
  }

  StoreResult<std::vector<std::string>> ids(const std::string& scope, Kind kind) override {
    // The ids of a scope and kind in rev order, the same order rows() uses.
    PX_ASSIGN(auto st, c_.prepare("SELECT id FROM records WHERE scope = ? AND kind = ? ORDER BY rev"));
    st.bind(1, scope).bind(2, static_cast<int64_t>(kind));
    return st.collect(db::Statement::first_text);
  }

  StoreResult<int64_t> restamp(const std::string& scope, Kind kind, const std::string& id) override {
    // A new rev with no change to the content, so the record shows up again in every feed that is
    // past its old rev.
    PX_ASSIGN(auto st, c_.prepare("UPDATE records SET rev = ? WHERE scope = ? AND kind = ? AND id = ?"));
    const int64_t rev = rev_ + 1;
    st.bind(1, rev).bind(2, scope).bind(3, static_cast<int64_t>(kind)).bind(4, id);
    PX_TRY(st.run());
    rev_ = rev;
    return rev;
  }

  StoreStatus revoke(int64_t user_id, Kind kind, const std::string& id, int64_t updated_at,
                     const std::string& json) override {
    // A per-user tombstone. The new rev puts it into that user's feed, and OR REPLACE overwrites
    // an earlier revocation of the same record for the same user.
    PX_ASSIGN(auto st, c_.prepare("INSERT OR REPLACE INTO revocations(user_id, kind, id, updated_at, rev, json) "
                         "VALUES (?, ?, ?, ?, ?, ?)"));
    const int64_t rev = rev_ + 1;
    st.bind(1, user_id).bind(2, static_cast<int64_t>(kind)).bind(3, id).bind(4, updated_at).bind(5, rev)
        .bind(6, json);
    PX_TRY(st.run());
    rev_ = rev;
    return {};
  }

  StoreStatus hold_revocation(int64_t user_id, Kind kind, const std::string& id, int64_t updated_at,
                              const std::string& json) override {
    // Stored with rev 0, which is below every rev a stamping call hands out (those start at rev_ +
    // 1). rev_ does not move. held_revocations finds these rows by rev = 0.
    PX_ASSIGN(auto st, c_.prepare("INSERT OR REPLACE INTO revocations(user_id, kind, id, updated_at, rev, json) "
                                  "VALUES (?, ?, ?, ?, 0, ?)"));
    st.bind(1, user_id).bind(2, static_cast<int64_t>(kind)).bind(3, id).bind(4, updated_at).bind(5, json);
    return st.run();
  }

  StoreResult<std::optional<StoredRecord>> revocation(int64_t user_id, Kind kind, const std::string& id) override {
    // Returned as a StoredRecord with deleted=true. scope and parent_id stay at their defaults
    // because revocations hold neither.
    PX_ASSIGN(auto st, c_.prepare("SELECT updated_at, rev, json FROM revocations WHERE user_id = ? AND kind = ? AND id = ?"));
    st.bind(1, user_id).bind(2, static_cast<int64_t>(kind)).bind(3, id);
    PX_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<StoredRecord>();
    StoredRecord r;
    PX_ASSIGN(auto upd, st.int64(0));
    PX_ASSIGN(auto rev, st.int64(1));
    PX_ASSIGN(auto json, st.text(2));
    st.reset();
    r.updated_at = upd;
    r.deleted = true;
    r.rev = rev;
    r.json = std::move(json);
    return std::optional<StoredRecord>(std::move(r));
  }

  StoreResult<std::vector<std::string>> blob_scopes(const std::string& att_id) override {
    // Every scope that holds a blob for this attachment id, sorted.
    PX_ASSIGN(auto st, c_.prepare("SELECT scope FROM blobs WHERE att_id = ? ORDER BY scope"));
    st.bind(1, att_id);
    return st.collect(db::Statement::first_text);
  }

  StoreStatus copy_blob(const std::string& from_scope, const std::string& from_id, const std::string& to_scope,
                        const std::string& to_id) override {
    // INSERT ... SELECT copies size, hash and data inside SQLite. If the source does not exist,
    // nothing is inserted and the call still succeeds.
    PX_ASSIGN(auto st, c_.prepare("INSERT OR REPLACE INTO blobs(scope, att_id, size, sha256, data) "
                         "SELECT ?, ?, size, sha256, data FROM blobs WHERE scope = ? AND att_id = ?"));
    st.bind(1, to_scope).bind(2, to_id).bind(3, from_scope).bind(4, from_id);
    return st.run();
  }

  StoreResult<std::optional<int64_t>> newest_revocation(const std::vector<int64_t>& user_ids, Kind kind,
                                                         const std::string& id) override {
    // Takes the newest revocation of this record among the given users. An aggregate always
    // returns one row, with NULL when nothing matched, which the is_null check below turns into an
    // empty optional.
    PX_ASSIGN(auto sel, c_.prepare("SELECT max(updated_at) FROM revocations WHERE kind = ? AND id = ? AND user_id IN (" +
                          placeholders(user_ids.size()) + ")"));
    sel.bind(1, static_cast<int64_t>(kind)).bind(2, id);
    int i = 3;
    for (int64_t u : user_ids) sel.bind(i++, u);
    PX_ASSIGN(const bool row, sel.step());
    std::optional<int64_t> newest;
    if (row && !sel.is_null(0)) {
      PX_ASSIGN(auto v, sel.int64(0));
      newest = v;
    }
    // The statement is reset here because it is not stepped a second time to its end.
    sel.reset();
    return newest;
  }

  StoreStatus drop_revocations(const std::vector<int64_t>& user_ids, Kind kind, const std::string& id) override {
    // Removes this record's revocations for the listed users only; other users' revocations stay.
    PX_ASSIGN(auto del, c_.prepare("DELETE FROM revocations WHERE kind = ? AND id = ? AND user_id IN (" +
                          placeholders(user_ids.size()) + ")"));
    del.bind(1, static_cast<int64_t>(kind)).bind(2, id);
    int i = 3;
    for (int64_t u : user_ids) del.bind(i++, u);
    return del.run();
  }

  // Shares this transaction's connection, so space writes commit or roll back with the record
  // writes.
  SpaceWrites& spaces() override { return spaces_; }

  StoreStatus commit() override {
    // The counter is written to meta before COMMIT, so the next begin_write starts after the last
    // rev used. Example: opened at rev 41 with two puts, the commit stores 43.
    PX_ASSIGN(auto st, c_.prepare("UPDATE meta SET value = ? WHERE key = 'rev'"));
    st.bind(1, rev_);
    PX_TRY(st.run());
    PX_TRY(c_.exec("COMMIT"));
    // done_ is set only after COMMIT succeeds, so a failed commit is still rolled back by the
    // destructor.
    done_ = true;
    return {};
  }

 private:
  // Released last, when the transaction object is destroyed, which lets the next writer in.
  std::unique_lock<std::mutex> lock_;
  db::Connection& c_;
  // Built from c_, which must be declared above it so that it is initialized first.
  SqliteSpaceWrites spaces_{c_};
  int64_t rev_;
  bool done_ = false;
};

// All writes go through one writer connection guarded by write_mu_. Reads borrow a connection from
// pool_, which is guarded by pool_mu_ and pool_cv_.
class SqliteStorage final : public Storage {
 public:
  StoreStatus init(const std::string& path, int readers) {
    PX_ASSIGN(auto w, open_conn(path));
    writer_ = std::move(w);
    // The WAL mode is stored in the database file, and it lets readers keep reading while the
    // writer writes. It is set, and migrations run, before any reader opens, so readers see the
    // migrated schema.
    PX_TRY(writer_.exec("PRAGMA journal_mode=WAL"));
    PX_TRY(migrate());
    // At least one reader is opened even when `readers` is 0 or negative; otherwise Reader would
    // wait forever.
    for (int i = 0; i < std::max(1, readers); ++i) {
      PX_ASSIGN(auto r, open_conn(path));
      pool_.push_back(std::make_unique<db::Connection>(std::move(r)));
    }
    return {};
  }

  StoreStatus ping() override {
    Reader r(*this);
    // Borrows a reader and runs a trivial query to check that the store answers.
    return r->exec("SELECT 1");
  }

  StoreResult<std::optional<int64_t>> create_user(const std::string& email, const std::string& pw_hash,
                                                  int64_t now) override {
    // BEGIN IMMEDIATE takes SQLite's write lock at the start. A taken address (an empty optional)
    // is rolled back just like an error.
    std::lock_guard lock(write_mu_);
    PX_TRY(writer_.exec("BEGIN IMMEDIATE"));
    auto id = insert_user(email, pw_hash, now);
    if (!id.ok() || !*id) {
      (void)writer_.exec("ROLLBACK");
      return id;
    }
    PX_TRY(writer_.exec("COMMIT"));
    return id;
  }

  // Taken: the same address, one of the same key, or one that looks alike.
  StoreResult<std::optional<int64_t>> insert_user(const std::string& email, const std::string& pw_hash, int64_t now) {
    // Any existing account with the same skeleton blocks the new address before anything is
    // inserted.
    const std::string skeleton = email_skeleton(email);
    PX_ASSIGN(auto held, writer_.prepare("SELECT 1 FROM email_skeletons WHERE skeleton = ?"));
    held.bind(1, skeleton);
    PX_ASSIGN(const bool alike, held.step());
    held.reset();
    if (alike) return std::optional<int64_t>();
    PX_ASSIGN(auto st, writer_.prepare("INSERT INTO users(email, email_key, pw_hash, created_at) VALUES (?, ?, ?, ?) "
                              "ON CONFLICT DO NOTHING"));
    st.bind(1, email).bind(2, email_key(email)).bind(3, pw_hash).bind(4, now);
    PX_TRY(st.run());
    if (writer_.changes() == 0) return std::optional<int64_t>();
    const int64_t id = writer_.last_insert_rowid();
    // The skeleton row is written in the same transaction, so an account and its skeleton commit
    // together.
    PX_ASSIGN(auto keep, writer_.prepare("INSERT INTO email_skeletons(skeleton, user_id) VALUES (?, ?)"));
    keep.bind(1, skeleton).bind(2, id);
    PX_TRY(keep.run());
    return std::optional<int64_t>(id);
  }

  StoreResult<std::optional<User>> find_user_exact(const std::string& email) override {
    Reader r(*this);
    // The column compares without regard to ASCII case; the account is the
    // one of exactly these bytes.
    PX_ASSIGN(auto st,
              r->prepare("SELECT id, email, pw_hash FROM users WHERE email = ?1 AND email = ?1 COLLATE BINARY"));
    // ?1 is one parameter used in both comparisons, so it is bound once.
    st.bind(1, email);
    return read_user(st);
  }

  StoreResult<std::vector<User>> find_users_by_key(const std::string& key) override {
    Reader r(*this);
    // Older accounts that share the key hold none (email_key is NULL).
    PX_ASSIGN(auto all, r->prepare("SELECT id, email, pw_hash, email_key IS NULL FROM users "
                                   "WHERE email_key = ? OR email_key IS NULL ORDER BY id"));
    all.bind(1, key);
    PX_ASSIGN(auto rows, all.collect([](const db::Statement& s) -> StoreResult<std::pair<User, bool>> {
      User u;
      PX_ASSIGN(u.id, s.int64(0));
      PX_ASSIGN(u.email, s.text(1));
      PX_ASSIGN(u.pw_hash, s.text(2));
      PX_ASSIGN(const int64_t keyless, s.int64(3));
      return std::make_pair(std::move(u), keyless != 0);
    }));
    std::vector<User> out;
    for (auto& [u, keyless] : rows) {
      // Example: a keyless account whose computed key equals `key` is kept; one with invalid UTF-8
      // in its address is skipped without computing a key.
      if (!keyless || (is_valid_utf8(u.email) && email_key(u.email) == key)) out.push_back(std::move(u));
    }
    return out;
  }

  StoreStatus add_token(const std::string& token_hash, int64_t user_id, int64_t now) override {
    std::lock_guard lock(write_mu_);
    // Runs under write_mu_ in autocommit, so it cannot interleave with an open write transaction.
    PX_ASSIGN(auto st, writer_.prepare("INSERT INTO tokens(sha256, user_id, created_at, last_used_at) VALUES (?, ?, ?, ?)"));
    st.bind(1, token_hash).bind(2, user_id).bind(3, now).bind(4, now);
    return st.run();
  }

  StoreResult<std::optional<std::pair<User, int64_t>>> token(const std::string& token_hash) override {
    Reader r(*this);
    // Returns the user (without pw_hash) together with the token's last_used_at. A token whose
    // user row is missing finds nothing.
    PX_ASSIGN(auto st, r->prepare("SELECT u.id, u.email, t.last_used_at FROM tokens t JOIN users u ON u.id = t.user_id "
                         "WHERE t.sha256 = ?"));
    st.bind(1, token_hash);
    PX_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<std::pair<User, int64_t>>();
    User u;
    PX_ASSIGN(auto id, st.int64(0));
    PX_ASSIGN(auto email, st.text(1));
    PX_ASSIGN(auto used, st.int64(2));
    st.reset();
    u.id = id;
    u.email = std::move(email);
    return std::optional<std::pair<User, int64_t>>(std::make_pair(std::move(u), used));
  }

  StoreStatus touch_token(const std::string& token_hash, int64_t now) override {
    std::lock_guard lock(write_mu_);
    // Updates the token's last-use time under write_mu_, in autocommit.
    PX_ASSIGN(auto st, writer_.prepare("UPDATE tokens SET last_used_at = ? WHERE sha256 = ?"));
    st.bind(1, now).bind(2, token_hash);
    return st.run();
  }

  StoreStatus remove_token(const std::string& token_hash) override {
    std::lock_guard lock(write_mu_);
    PX_ASSIGN(auto st, writer_.prepare("DELETE FROM tokens WHERE sha256 = ?"));
    st.bind(1, token_hash);
    return st.run();
  }

  StoreResult<std::optional<User>> find_user_id(int64_t user_id) override {
    Reader r(*this);
    // Looks the user up by id; an unknown id gives an empty optional.
    PX_ASSIGN(auto st, r->prepare("SELECT id, email, pw_hash FROM users WHERE id = ?"));
    st.bind(1, user_id);
    return read_user(st);
  }

  StoreResult<std::vector<std::string>> deleted_member_spaces(int64_t user_id) override {
    Reader r(*this);
    return member_spaces_in(*r, user_id, true);
  }

  StoreResult<std::vector<std::string>> member_spaces_by_age(int64_t user_id) override {
    Reader r(*this);
    // Sorted by the spaces' creation time, with ties broken by id, whereas member_spaces sorts by
    // id only.
    PX_ASSIGN(auto st, r->prepare("SELECT s.id FROM members m JOIN spaces s ON s.id = m.space_id "
                         "WHERE m.user_id = ? AND s.deleted_at IS NULL ORDER BY s.created_at, s.id"));
    st.bind(1, user_id);
    return st.collect(db::Statement::first_text);
  }

  StoreResult<std::optional<SpaceInfo>> space(const std::string& id) override {
    // Reads on a reader connection, so it sees only committed state, not a write in progress.
    Reader r(*this);
    return space_in(*r, id);
  }

  // fn's result decides the end of the transaction: true commits, false rolls back, and an error
  // rolls back and is passed on. The owner id is not used: the single writer mutex already
  // serializes every write.
  StoreResult<bool> write_spaces(int64_t /*owner_id*/,
                                 const std::function<StoreResult<bool>(SpaceWrites&)>& fn) override {
    // One writer at a time: spaces of one owner change one after the other.
    std::lock_guard lock(write_mu_);
    PX_TRY(writer_.exec("BEGIN IMMEDIATE"));
    SqliteSpaceWrites spaces(writer_);
    auto done = fn(spaces);
    // When fn succeeded, `end` holds the result of COMMIT or ROLLBACK. When fn failed, `end`
    // carries fn's error, so both cases reach the rollback below.
    StoreStatus end = done.ok() ? writer_.exec(*done ? "COMMIT" : "ROLLBACK") : StoreStatus(Err{done.error()});
    if (!end.ok()) {
      (void)writer_.exec("ROLLBACK");
      return Err{std::move(end).error()};
    }
    return *done;
  }

  StoreStatus rename_space(const std::string& id, const std::string& name) override {
    std::lock_guard lock(write_mu_);
    // A deleted space is not renamed. A run that matches no row still succeeds.
    PX_ASSIGN(auto st, writer_.prepare("UPDATE spaces SET name = ? WHERE id = ? AND deleted_at IS NULL"));
    st.bind(1, name).bind(2, id);
    return st.run();
  }

  StoreResult<std::optional<Share>> share(const std::string& token) override {
    Reader r(*this);
    PX_ASSIGN(auto st, r->prepare("SELECT token, note_id, creator_id, scope FROM shares WHERE token = ?"));
    st.bind(1, token);
    // The first matching row is used; no row gives an empty optional.
    PX_ASSIGN(auto all, st.collect(read_share));
    if (all.empty()) return std::optional<Share>();
    return std::optional<Share>(std::move(all.front()));
  }

  StoreResult<std::vector<Share>> shares_of_note(const std::string& note_id) override {
    Reader r(*this);
    PX_ASSIGN(auto st, r->prepare("SELECT token, note_id, creator_id, scope FROM shares WHERE note_id = ? ORDER BY created_at, token"));
    st.bind(1, note_id);
    return st.collect(read_share);
  }

  StoreStatus add_share(const Share& share, const std::string& scope, int64_t now) override {
    std::lock_guard lock(write_mu_);
    // The stored scope comes from the `scope` argument, not from share.scope.
    PX_ASSIGN(auto st, writer_.prepare("INSERT INTO shares(token, scope, note_id, creator_id, created_at) VALUES (?, ?, ?, ?, ?)"));
    st.bind(1, share.token).bind(2, scope).bind(3, share.note_id).bind(4, share.creator_id).bind(5, now);
    return st.run();
  }

  StoreStatus remove_share(const std::string& token) override {
    std::lock_guard lock(write_mu_);
    PX_ASSIGN(auto st, writer_.prepare("DELETE FROM shares WHERE token = ?"));
    st.bind(1, token);
    return st.run();
  }

  StoreResult<std::optional<std::string>> calendar_secret(int64_t user_id) override {
    Reader r(*this);
    PX_ASSIGN(auto st, r->prepare("SELECT secret FROM calendars WHERE user_id = ?"));
    st.bind(1, user_id);
    // The user's calendar secret, or an empty optional when none is set.
    PX_ASSIGN(auto all, st.collect(db::Statement::first_text));
    if (all.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(all.front()));
  }

  StoreResult<std::optional<int64_t>> calendar_user(const std::string& secret) override {
    Reader r(*this);
    PX_ASSIGN(auto st, r->prepare("SELECT user_id FROM calendars WHERE secret = ?"));
    st.bind(1, secret);
    // The user that a calendar secret belongs to, or an empty optional.
    PX_ASSIGN(auto all, st.collect([](const db::Statement& s) { return s.int64(0); }));
    if (all.empty()) return std::optional<int64_t>();
    return std::optional<int64_t>(all.front());
  }

  StoreStatus set_calendar_secret(int64_t user_id, const std::string& secret) override {
    std::lock_guard lock(write_mu_);
    // One secret per user: a second call replaces the first.
    PX_ASSIGN(auto st, writer_.prepare("INSERT INTO calendars(user_id, secret) VALUES (?, ?) "
                              "ON CONFLICT(user_id) DO UPDATE SET secret = excluded.secret"));
    st.bind(1, user_id).bind(2, secret);
    return st.run();
  }

  StoreStatus scan(const std::vector<std::string>& scopes, Kind kind,
                   const std::function<StoreStatus(const ScopedRow&)>& fn) override {
    Reader r(*this);
    // A read transaction makes the whole scan see one snapshot, even though fn runs between steps.
    // The result of COMMIT is ignored, and the scan's own outcome is returned.
    PX_TRY(r->exec("BEGIN"));
    StoreStatus out = scan_in(*r, scopes, kind, fn);
    (void)r->exec("COMMIT");
    return out;
  }

  StoreResult<std::vector<std::string>> member_spaces(int64_t user_id) override {
    Reader r(*this);
    return member_spaces_in(*r, user_id, false);
  }

  StoreResult<std::vector<int64_t>> space_user_ids(const std::string& space_id) override {
    Reader r(*this);
    return space_user_ids_in(*r, space_id);
  }

  StoreResult<int64_t> max_rev() override {
    Reader r(*this);
    // The committed counter, as of this reader's view.
    return read_rev(*r);
  }

  StoreResult<std::unique_ptr<WriteTxn>> begin_write() override {
    // try_to_lock only serves to count a wait at the watch point; after that the call blocks until
    // the mutex is free.
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      reached(kWriteWaits);
      lock.lock();
    }
    reached(kWriteBegins);
    // If BEGIN fails, the unique_lock goes out of scope and releases the mutex.
    PX_TRY(writer_.exec("BEGIN IMMEDIATE"));
    auto rev = read_rev(writer_);
    if (!rev.ok()) {
      (void)writer_.exec("ROLLBACK");
      return Err{std::move(rev).error()};
    }
    // The lock moves into the transaction, so the mutex stays held until that object is destroyed.
    return std::unique_ptr<WriteTxn>(std::make_unique<SqliteWriteTxn>(std::move(lock), writer_, *rev));
  }

  StoreResult<std::vector<FeedRow>> feed(int64_t user_id, const std::vector<std::string>& scopes, Kind kind,
                                         int64_t after, int64_t upto, int limit) override {
    Reader r(*this);
    // Merges the live records of the scopes with this user's revocations, both in (after, upto],
    // sorted by rev and cut to `limit`. Example of the parameters with two scopes: scopes 1–2,
    // kind 3, after 4, upto 5, user 6, kind 7, after 8, upto 9, limit 10.
    PX_ASSIGN(auto st, r->prepare("SELECT id, rev, json FROM (SELECT id, rev, json FROM records WHERE scope IN (" +
                         placeholders(scopes.size()) +
                         ") AND kind = ? AND rev > ? AND rev <= ? UNION ALL SELECT id, rev, json FROM revocations "
                         "WHERE user_id = ? AND kind = ? AND rev > ? AND rev <= ?) ORDER BY rev LIMIT ?"));
    int i = 1;
    for (const auto& s : scopes) st.bind(i++, s);
    st.bind(i, static_cast<int64_t>(kind)).bind(i + 1, after).bind(i + 2, upto);
    st.bind(i + 3, user_id).bind(i + 4, static_cast<int64_t>(kind)).bind(i + 5, after).bind(i + 6, upto);
    st.bind(i + 7, static_cast<int64_t>(limit));
    return st.collect([](const db::Statement& s) -> StoreResult<FeedRow> {
      FeedRow row;
      PX_ASSIGN(auto id, s.text(0));
      PX_ASSIGN(auto rev, s.int64(1));
      PX_ASSIGN(auto json, s.text(2));
      row.id = std::move(id);
      row.rev = rev;
      row.json = std::move(json);
      return row;
    });
  }

  StoreResult<std::vector<FeedKey>> feed_keys(int64_t user_id, const std::vector<std::string>& scopes, int64_t after,
                                              int64_t upto, int limit) override {
    Reader r(*this);
    // Each scope and the tombstones yield their first `limit` entries from
    // the index; the merge keeps the first `limit` of those.
    std::string sql = "SELECT kind, id, rev FROM (";
    // Each scope adds one branch ending in UNION ALL, and the revocation branch always closes the
    // chain. The SQL is therefore well formed even with no scopes.
    for (size_t i = 0; i < scopes.size(); ++i) {
      sql += "SELECT * FROM (SELECT kind, id, rev FROM records WHERE scope = ? AND rev > ? AND rev <= ? "
             "ORDER BY rev LIMIT ?) UNION ALL ";
    }
    sql += "SELECT * FROM (SELECT kind, id, rev FROM revocations WHERE user_id = ? AND rev > ? AND rev <= ? "
           "ORDER BY rev LIMIT ?)) ORDER BY rev LIMIT ?";
    PX_ASSIGN(auto st, r->prepare(sql));
    int i = 1;
    const auto lim = static_cast<int64_t>(limit);
    // Each scope branch takes four parameters. Example with two scopes: 1–4 and 5–8, then the user
    // branch at 9–12 and the outer limit at 13.
    for (const auto& s : scopes) {
      st.bind(i, s).bind(i + 1, after).bind(i + 2, upto).bind(i + 3, lim);
      i += 4;
    }
    st.bind(i, user_id).bind(i + 1, after).bind(i + 2, upto).bind(i + 3, lim).bind(i + 4, lim);
    return st.collect([](const db::Statement& s) -> StoreResult<FeedKey> {
      FeedKey key;
      PX_ASSIGN(int64_t kind, s.int64(0));
      PX_ASSIGN(key.id, s.text(1));
      PX_ASSIGN(key.rev, s.int64(2));
      key.kind = static_cast<Kind>(kind);
      return key;
    });
  }

  StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                const std::vector<std::string>& scopes) override {
    Reader r(*this);
    // Same lookup as the transaction's find, but on a reader, so the first committed copy in scope
    // order wins.
    return find_in(*r, kind, id, scopes);
  }

  StoreResult<std::optional<int64_t>> meta_value(const std::string& key) override {
    Reader r(*this);
    return read_meta(*r, key);
  }

  StoreResult<std::vector<std::pair<std::string, int64_t>>> held_revocations(int64_t user_id, Kind kind) override {
    Reader r(*this);
    // Exactly the rows written by hold_revocation, found by rev = 0.
    PX_ASSIGN(auto st, r->prepare("SELECT id, updated_at FROM revocations WHERE user_id = ? AND kind = ? AND rev = 0 "
                                  "ORDER BY id"));
    st.bind(1, user_id).bind(2, static_cast<int64_t>(kind));
    return st.collect([](const db::Statement& s) -> StoreResult<std::pair<std::string, int64_t>> {
      PX_ASSIGN(std::string id, s.text(0));
      PX_ASSIGN(int64_t updated_at, s.int64(1));
      return std::make_pair(std::move(id), updated_at);
    });
  }

  StoreResult<std::vector<std::string>> missing_blobs(const std::vector<std::string>& scopes,
                                                      const std::string& after_id, int limit) override {
    Reader r(*this);
    // Pages by att_id: the caller passes the last id of the previous page, and an empty after_id
    // starts from the lowest id.
    PX_ASSIGN(auto st, r->prepare("SELECT att_id FROM missing_files WHERE scope IN (" + placeholders(scopes.size()) +
                         ") AND att_id > ? ORDER BY att_id LIMIT ?"));
    int i = 1;
    for (const auto& s : scopes) st.bind(i++, s);
    st.bind(i, after_id).bind(i + 1, static_cast<int64_t>(limit));
    return st.collect(db::Statement::first_text);
  }

  StoreStatus put_blob(const std::string& scope, const std::string& att_id, std::string_view data) override {
    unsigned char digest[32];
    // The SHA-256 digest is computed before the lock is taken, so hashing a large blob does not
    // hold up other writers.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::lock_guard lock(write_mu_);
    PX_ASSIGN(auto st, writer_.prepare("INSERT OR REPLACE INTO blobs(scope, att_id, size, sha256, data) VALUES (?, ?, ?, ?, ?)"));
    st.bind(1, scope).bind(2, att_id).bind(3, static_cast<int64_t>(data.size()))
        .bind_blob(4, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)).bind_blob(5, data);
    return st.run();
  }

  StoreResult<std::optional<Blob>> get_blob(const std::string& scope, const std::string& att_id) override {
    Reader r(*this);
    PX_ASSIGN(auto st, r->prepare("SELECT data FROM blobs WHERE scope = ? AND att_id = ?"));
    st.bind(1, scope).bind(2, att_id);
    PX_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<Blob>();
    PX_ASSIGN(auto data, st.blob(0));
    st.reset();
    return std::optional<Blob>(Blob{std::move(data)});
  }

 private:
  // A reader connection borrowed from the pool for one call.
  class Reader {
   public:
    // Blocks until a connection is free and then takes the last one. The pool size set in init
    // therefore caps how many reads run at once.
    explicit Reader(SqliteStorage& s) : s_(s) {
      std::unique_lock lock(s_.pool_mu_);
      s_.pool_cv_.wait(lock, [&] { return !s_.pool_.empty(); });
      c_ = std::move(s_.pool_.back());
      s_.pool_.pop_back();
    }
    // Returns the connection and wakes one waiting borrower.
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

  static StoreStatus scan_in(db::Connection& c, const std::vector<std::string>& scopes, Kind kind,
                             const std::function<StoreStatus(const ScopedRow&)>& fn) {
    // Steps the statement directly and calls fn on each row as it is read, so rows are not
    // collected first. An error from fn stops the scan and is returned.
    PX_ASSIGN(auto st, c.prepare(std::string(kScopedColumns) + "WHERE scope IN (" + placeholders(scopes.size()) +
                                 ") AND kind = ?"));
    int i = 1;
    for (const auto& s : scopes) st.bind(i++, s);
    st.bind(i, static_cast<int64_t>(kind));
    for (;;) {
      PX_ASSIGN(const bool row, st.step());
      if (!row) return {};
      PX_ASSIGN(auto rec, read_scoped(st));
      PX_TRY(fn(rec));
    }
  }

  // Reads the four columns that share() and shares_of_note() select, in that order.
  static StoreResult<Share> read_share(const db::Statement& s) {
    Share sh;
    PX_ASSIGN(auto token, s.text(0));
    PX_ASSIGN(auto note, s.text(1));
    PX_ASSIGN(auto creator, s.int64(2));
    PX_ASSIGN(auto scope, s.text(3));
    sh.token = std::move(token);
    sh.note_id = std::move(note);
    sh.creator_id = creator;
    sh.scope = std::move(scope);
    return sh;
  }

  // Reads at most one row and resets the statement afterwards.
  static StoreResult<std::optional<User>> read_user(db::Statement& st) {
    PX_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<User>();
    User u;
    PX_ASSIGN(auto id, st.int64(0));
    PX_ASSIGN(auto email, st.text(1));
    PX_ASSIGN(auto hash, st.text(2));
    st.reset();
    u.id = id;
    u.email = std::move(email);
    u.pw_hash = std::move(hash);
    return std::optional<User>(std::move(u));
  }

  // Gives each account its email key; of several with one key only the
  // first in id order holds it.
  StoreStatus fill_email_keys() {
    // Every user is loaded first; the inner block ends the SELECT before any UPDATE runs. Accounts
    // are handled in id order, so the lowest id takes each key. Example: ids 3 and 8 with the same
    // key leave 3 with the key and 8 with NULL.
    std::vector<std::pair<int64_t, std::string>> users;
    {
      PX_ASSIGN(auto st, writer_.prepare_uncached("SELECT id, email FROM users ORDER BY id"));
      PX_ASSIGN(users, st.collect([](const db::Statement& s) -> StoreResult<std::pair<int64_t, std::string>> {
        PX_ASSIGN(int64_t id, s.int64(0));
        PX_ASSIGN(std::string email, s.text(1));
        return std::make_pair(id, std::move(email));
      }));
    }
    std::set<std::string> taken;
    for (const auto& [id, email] : users) {
      std::string key = email_key(email);
      // insert reports false for a key already given out, and that account stays keyless.
      if (!taken.insert(key).second) continue;
      PX_ASSIGN(auto up, writer_.prepare("UPDATE users SET email_key = ? WHERE id = ?"));
      up.bind(1, key).bind(2, id);
      PX_TRY(up.run());
    }
    return {};
  }

  // Gives each account without a skeleton (every account: `all`) its own,
  // unless an account with a lower id holds it.
  StoreStatus fill_email_skeletons(bool all = false) {
    std::vector<std::pair<int64_t, std::string>> users;
    {
      // all=true revisits every account; otherwise only accounts that have no skeleton row yet are
      // visited.
      PX_ASSIGN(auto st, writer_.prepare_uncached(
                             all ? "SELECT id, email FROM users ORDER BY id"
                                 : "SELECT id, email FROM users u WHERE NOT EXISTS "
                                   "(SELECT 1 FROM email_skeletons s WHERE s.user_id = u.id) ORDER BY id"));
      PX_ASSIGN(users, st.collect([](const db::Statement& s) -> StoreResult<std::pair<int64_t, std::string>> {
        PX_ASSIGN(int64_t id, s.int64(0));
        PX_ASSIGN(std::string email, s.text(1));
        return std::make_pair(id, std::move(email));
      }));
    }
    for (const auto& [id, email] : users) {
      // Accounts are handled in id order and ON CONFLICT DO NOTHING skips clashes, so the lower id
      // keeps a shared skeleton. Rows already in the table stay as they are; only new skeletons
      // are added.
      PX_ASSIGN(auto up, writer_.prepare("INSERT INTO email_skeletons(skeleton, user_id) VALUES (?, ?) "
                                         "ON CONFLICT DO NOTHING"));
      up.bind(1, email_skeleton(email)).bind(2, id);
      PX_TRY(up.run());
    }
    return {};
  }

  // Today's skeleton of every account, once after the rules changed.
  StoreStatus refresh_email_skeletons() {
    PX_ASSIGN(auto rules, read_meta(writer_, kSkeletonRulesKey));
    // meta stores which rules version the skeletons were built with. The pass runs only when that
    // value is absent or below kEmailSkeletonRules.
    if (rules && *rules >= kEmailSkeletonRules) return {};
    PX_TRY(fill_email_skeletons(true));
    PX_ASSIGN(auto st, writer_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)"));
    st.bind(1, kSkeletonRulesKey).bind(2, kEmailSkeletonRules);
    return st.run();
  }

  StoreStatus migrate_step(int v) {
    // When the column is already there, only kFillFirstRev runs, and the schema step for this
    // version is skipped.
    if (v == kFirstRevVersion) {
      // A store whose version was set back holds the column already.
      PX_ASSIGN(auto has, writer_.prepare("SELECT count(*) FROM pragma_table_info('records') WHERE name = 'first_rev'"));
      PX_TRY(has.step());
      PX_ASSIGN(const int64_t n, has.int64(0));
      has.reset();
      if (n > 0) return writer_.exec(kFillFirstRev);
    }
    // The schema step runs first, so the fills that follow find the columns and tables it creates.
    // Any after-step SQL runs last.
    PX_TRY(writer_.exec(schema_step(Engine::Sqlite, v)));
    if (v == kEmailKeyVersion) PX_TRY(fill_email_keys());
    if (v == kEmailSkeletonVersion) PX_TRY(fill_email_skeletons());
    const std::string after = schema_step_after(Engine::Sqlite, v);
    if (after.empty()) return {};
    return writer_.exec(after);
  }

  StoreStatus migrate() {
    // All steps run in one IMMEDIATE transaction, so a failing step leaves the stored version and
    // schema as they were. Example: stored version 5 with kSchemaVersion 7 runs steps 6 and 7.
    PX_TRY(writer_.exec("BEGIN IMMEDIATE"));
    PX_ASSIGN(auto st, writer_.prepare("PRAGMA user_version"));
    PX_TRY(st.step());
    PX_ASSIGN(auto version, st.int64(0));
    st.reset();
    // A store written by newer code is refused instead of being opened with an older schema.
    if (version > kSchemaVersion) {
      (void)writer_.exec("ROLLBACK");
      return Err{StoreError::db(kNewerDatabase)};
    }
    for (int v = static_cast<int>(version) + 1; v <= kSchemaVersion; ++v) {
      auto r = migrate_step(v);
      if (!r.ok()) {
        (void)writer_.exec("ROLLBACK");
        return r;
      }
    }
    if (auto r = refresh_email_skeletons(); !r.ok()) {
      (void)writer_.exec("ROLLBACK");
      return r;
    }
    // user_version is set inside the transaction, so the new version and the new schema commit
    // together.
    PX_TRY(writer_.exec("PRAGMA user_version=" + std::to_string(kSchemaVersion)));
    return writer_.exec("COMMIT");
  }

  // Serializes every write on writer_, both one-shot writes and whole transactions.
  std::mutex write_mu_;
  db::Connection writer_;
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  // The idle reader connections; Reader takes from and returns to the back.
  std::vector<std::unique_ptr<db::Connection>> pool_;
};

}  // namespace

StoreResult<std::unique_ptr<Storage>> open_sqlite_storage(const std::string& path, int readers) {
  // init runs first, then three passes over the opened store, in this order. Any error aborts the
  // open and the storage object is destroyed.
  auto s = std::make_unique<SqliteStorage>();
  PX_TRY(s->init(path, readers));
  PX_TRY(bring_back_stamps(*s, now_ms(), false));
  PX_TRY(repair_shared_ids(*s, false));
  PX_TRY(blank_tombstones(*s, false));
  return std::unique_ptr<Storage>(std::move(s));
}

}  // namespace pelvarix::server
