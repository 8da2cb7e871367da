// The PostgreSQL engine on libpq: one writer connection behind a mutex, a
// small pool of reader connections, migrations by a version table. Writers of
// all processes are serialised by a transaction-level advisory lock held from
// the revision read to the commit, so revisions become visible in order.
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/util/clock.h"
#include "core/util/unicode.h"
#include "server/src/auth.h"
#include "server/src/pg_conn.h"
#include "server/src/postgres_storage.h"
#include "server/src/schema.h"
#include "server/src/scopes.h"
#include "server/src/stamps.h"
#include "server/src/tombstones.h"
#include "server/src/storage.h"
#include "server/src/texts.h"

namespace pelvarix::server {

namespace {

// The statement each writer runs to start its critical section. pg_advisory_xact_lock waits until
// the lock is free and releases it only at COMMIT or ROLLBACK, so no code here unlocks it. It is
// sent with kPgRevisionLock as the key by PgWriteTxn::start, put_blob and migrate_in_txn.
constexpr const char* kRevLock = "SELECT pg_advisory_xact_lock($1)";

// Used by prefetch: if any wanted id holds a NUL byte, it reads nothing ahead, and those lookups
// go to find_in one by one.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// read_record reads these columns by position (scope 0 through first_rev 8), so their order must
// match it. The trailing space lets a WHERE clause be appended directly.
constexpr const char* kRecordColumns =
    "SELECT scope, kind, id, parent_id, updated_at, deleted, rev, json, first_rev FROM records ";

// A record with its key as read by kRecordColumns.
StoreResult<std::pair<std::pair<int, std::string>, StoredRecord>> read_record(const PgResult& r, int i) {
  // Builds the record column by column. Kind and id go into the returned key (kind as int, id),
  // which is the same key shape as PgWriteTxn::cache_. The deleted column is stored as an integer,
  // and any nonzero value counts as deleted. A malformed number makes PX_ASSIGN return its error
  // at once.
  StoredRecord rec;
  rec.scope = text(r, i, 0);
  PX_ASSIGN(auto kind, int64(r, i, 1));
  std::string id = text(r, i, 2);
  rec.parent_id = text(r, i, 3);
  PX_ASSIGN(rec.updated_at, int64(r, i, 4));
  PX_ASSIGN(auto del, int64(r, i, 5));
  rec.deleted = del != 0;
  PX_ASSIGN(rec.rev, int64(r, i, 6));
  rec.json = text(r, i, 7);
  PX_ASSIGN(rec.first_rev, int64(r, i, 8));
  return std::make_pair(std::make_pair(static_cast<int>(kind), std::move(id)), std::move(rec));
}

// Of a record's rows, the one in the first of `scopes` that holds it.
std::optional<StoredRecord> first_in_scopes(std::vector<StoredRecord> rows, const std::vector<std::string>& scopes) {
  // Priority follows the order of `scopes`, not the order of the rows. For example, with scopes
  // {"a", "b"} and rows from b then a, the outer loop tries "a" first and returns a's row. Empty
  // scopes, or no row in any of them, give nullopt. The rows are taken by value so that the match
  // can be moved out.
  for (const auto& scope : scopes) {
    for (auto& rec : rows) {
      if (rec.scope == scope) return std::move(rec);
    }
  }
  return std::nullopt;
}

// A number kept in meta.
StoreResult<std::optional<int64_t>> read_meta(PgConn& c, const std::string& key) {
  // A missing key gives an empty optional, which callers can tell apart from a failed query.
  PX_ASSIGN(auto q, c.run("SELECT value FROM meta WHERE key = $1", {key}));
  if (PQntuples(q.get()) == 0) return std::optional<int64_t>();
  PX_ASSIGN(int64_t v, int64(q, 0, 0));
  return std::optional<int64_t>(v);
}

StoreResult<std::optional<StoredRecord>> find_in(PgConn& c, Kind kind, const std::string& id,
                                                 const std::vector<std::string>& scopes) {
  // An empty scope list returns "absent" without a query. Otherwise one statement fetches the
  // record's rows in all the scopes, and first_in_scopes picks one in the caller's order, because
  // ANY gives no ordering.
  if (scopes.empty()) return std::optional<StoredRecord>();
  PX_ASSIGN(auto r, c.run(std::string(kRecordColumns) + "WHERE kind = $1 AND id = $2 AND scope = ANY($3::text[])",
                          {kind, id, array_literal(scopes)}));
  std::vector<StoredRecord> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    PX_ASSIGN(auto row, read_record(r, i));
    rows.push_back(std::move(row.second));
  }
  return first_in_scopes(std::move(rows), scopes);
}

// Like read_record but without rev and first_rev, so json is column 6 here. The order matches
// kScopedColumns.
StoreResult<ScopedRow> read_scoped(const PgResult& r, int i) {
  ScopedRow row;
  row.scope = text(r, i, 0);
  PX_ASSIGN(auto kind, int64(r, i, 1));
  row.kind = static_cast<Kind>(kind);
  row.id = text(r, i, 2);
  row.parent_id = text(r, i, 3);
  PX_ASSIGN(row.updated_at, int64(r, i, 4));
  PX_ASSIGN(auto del, int64(r, i, 5));
  row.deleted = del != 0;
  row.json = text(r, i, 6);
  return row;
}

// Column order that read_scoped expects.
constexpr const char* kScopedColumns = "SELECT scope, kind, id, parent_id, updated_at, deleted, json FROM records ";

// A soft-deleted space (deleted_at set) reads as absent. Members are sorted owner first, because
// `role <> 'owner'` is false for the owner and false sorts before true. The rest follow by
// added_at, with seq breaking ties between members added at the same moment.
StoreResult<std::optional<SpaceInfo>> space_in(PgConn& c, const std::string& id) {
  PX_ASSIGN(auto r, c.run("SELECT name, owner_id FROM spaces WHERE id = $1 AND deleted_at IS NULL", {id}));
  if (PQntuples(r.get()) == 0) return std::optional<SpaceInfo>();
  SpaceInfo sp;
  sp.id = id;
  sp.name = text(r, 0, 0);
  PX_ASSIGN(sp.owner_id, int64(r, 0, 1));
  PX_ASSIGN(auto ms, c.run("SELECT m.user_id, u.email, m.role FROM members m JOIN users u ON u.id = m.user_id "
                           "WHERE m.space_id = $1 ORDER BY m.role <> 'owner', m.added_at, m.seq",
                           {id}));
  PX_ASSIGN(sp.members, collect<SpaceMember>(ms, [](const PgResult& q, int i) -> StoreResult<SpaceMember> {
              SpaceMember m;
              PX_ASSIGN(m.user_id, int64(q, i, 0));
              m.email = text(q, i, 1);
              m.role = text(q, i, 2);
              return m;
            }));
  return std::optional<SpaceInfo>(std::move(sp));
}

// The members of a live space.
StoreResult<std::vector<int64_t>> space_user_ids_in(PgConn& c, const std::string& space_id) {
  // The join on spaces with `deleted_at IS NULL` makes a deleted space yield an empty list rather
  // than its old members.
  PX_ASSIGN(auto r, c.run("SELECT m.user_id FROM members m JOIN spaces s ON s.id = m.space_id "
                          "WHERE m.space_id = $1 AND s.deleted_at IS NULL ORDER BY m.user_id",
                          {space_id}));
  return ints(r);
}

// The spaces the user belongs to: the live ones, or the deleted ones.
StoreResult<std::vector<std::string>> member_spaces_in(PgConn& c, int64_t user_id, bool deleted) {
  // `deleted` only picks one of two fixed SQL fragments; the user id stays a bound parameter.
  PX_ASSIGN(auto r, c.run(std::string("SELECT m.space_id FROM members m JOIN spaces s ON s.id = m.space_id "
                                      "WHERE m.user_id = $1 AND s.deleted_at IS ") +
                              (deleted ? "NOT NULL" : "NULL") + " ORDER BY m.space_id",
                          {user_id}));
  return texts(r);
}

// The space statements on the writer, inside its open transaction.
class PgSpaceWrites final : public SpaceWrites {
 public:
  // Keeps a reference to a connection it does not own. It sends no BEGIN or COMMIT: its statements
  // rely on the caller's open transaction, which is either write_spaces (on the stack) or a
  // PgWriteTxn (as spaces_).
  explicit PgSpaceWrites(PgConn& c) : c_(c) {}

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

  // At most one row exists per (space, notebook): set_mover keeps it so through its ON CONFLICT
  // target.
  StoreResult<std::optional<int64_t>> mover(const std::string& space_id, const std::string& notebook_id) override {
    PX_ASSIGN(auto r, c_.run("SELECT user_id FROM space_movers WHERE space_id = $1 AND notebook_id = $2",
                             {space_id, notebook_id}));
    if (PQntuples(r.get()) == 0) return std::optional<int64_t>();
    PX_ASSIGN(auto v, int64(r, 0, 0));
    return std::optional<int64_t>(v);
  }

  // An upsert: a second call for the same notebook replaces the user rather than failing.
  StoreStatus set_mover(const std::string& space_id, const std::string& notebook_id, int64_t user_id) override {
    PX_TRY(c_.run("INSERT INTO space_movers(space_id, notebook_id, user_id) VALUES ($1, $2, $3) "
                  "ON CONFLICT(space_id, notebook_id) DO UPDATE SET user_id = excluded.user_id",
                  {space_id, notebook_id, user_id}));
    return {};
  }

  // count(*) always yields exactly one row, so row 0 exists even for a user who owns nothing.
  StoreResult<int64_t> owned_spaces(int64_t user_id) override {
    PX_ASSIGN(auto q, c_.run("SELECT count(*) FROM spaces WHERE owner_id = $1 AND deleted_at IS NULL", {user_id}));
    return int64(q, 0, 0);
  }

  StoreStatus add_space(const std::string& id, const std::string& name, int64_t owner_id, int64_t now) override {
    PX_TRY(c_.run("INSERT INTO spaces(id, name, owner_id, created_at) VALUES ($1, $2, $3, $4)",
                  {id, name, owner_id, now}));
    return {};
  }

  // A soft delete. The spaces row stays with deleted_at set, so space_in and the member lists
  // treat the space as gone, while the members rows remain for deleted_member_spaces to find. Only
  // the movers of the space are removed outright.
  StoreStatus mark_space_deleted(const std::string& id, int64_t now) override {
    PX_TRY(c_.run("UPDATE spaces SET deleted_at = $1 WHERE id = $2", {now, id}));
    PX_TRY(c_.run("DELETE FROM space_movers WHERE space_id = $1", {id}));
    return {};
  }

  StoreStatus add_member(const std::string& space_id, int64_t user_id, const std::string& role, int64_t now) override {
    PX_TRY(c_.run("INSERT INTO members(space_id, user_id, role, added_at) VALUES ($1, $2, $3, $4)",
                  {space_id, user_id, role, now}));
    return {};
  }

  // Counts the live spaces the user belongs to without owning them; $1 is bound once and used
  // twice.
  StoreResult<int64_t> memberships(int64_t user_id) override {
    PX_ASSIGN(auto q, c_.run("SELECT count(*) FROM members m JOIN spaces s ON s.id = m.space_id "
                             "WHERE m.user_id = $1 AND s.deleted_at IS NULL AND s.owner_id <> $1",
                             {user_id}));
    return int64(q, 0, 0);
  }

  // Removes the membership and, through space_scope, that user's shares under the space's scope,
  // all in the caller's transaction.
  StoreStatus remove_member(const std::string& space_id, int64_t user_id) override {
    PX_TRY(c_.run("DELETE FROM members WHERE space_id = $1 AND user_id = $2", {space_id, user_id}));
    // Their shares of the space's notes end: they no longer see them.
    PX_TRY(c_.run("DELETE FROM shares WHERE scope = $1 AND creator_id = $2", {space_scope(space_id), user_id}));
    return {};
  }

 private:
  PgConn& c_;
};

// A write transaction. BEGIN, the lock and the counter read are queued and go
// out with the first statement that needs an answer; record writes are queued
// too, so the lock is held for few round trips.
class PgWriteTxn final : public WriteTxn {
  // Ids per statement of the reads by many ids.
  static constexpr size_t kIdSlice = 5000;

 public:
  // Takes ownership of the writer mutex lock. Every statement on c_ from this process stays with
  // this transaction until the object is destroyed.
  PgWriteTxn(std::unique_lock<std::mutex> lock, PgConn& c) : lock_(std::move(lock)), c_(c) {}
  // If commit() never completed, sync() first drains whatever is still queued and its results,
  // then ROLLBACK ends the transaction, which also frees the advisory lock. Both results are
  // ignored because a destructor has no way to report them.
  ~PgWriteTxn() override {
    if (!done_) {
      (void)c_.sync();
      (void)c_.exec("ROLLBACK");
    }
  }

  // Must be the first thing done on the transaction; begin_write calls it right after
  // construction. The three statements are only queued. counter_ receives the third result, which
  // next_rev waits for on the first revision taken.
  StoreStatus start() {
    PX_TRY(c_.queue("BEGIN"));
    PX_TRY(c_.queue(kRevLock, {kPgRevisionLock}));
    // Each statement reads what was committed before it started, so the
    // counter is read after the lock is granted.
    return c_.queue("SELECT value FROM meta WHERE key = 'rev'", {}, &counter_);
  }

  // Reads ahead the rows of many (kind, id) pairs in one statement. It does nothing, and reports
  // success, when the scope list is empty or differs from the list an already filled cache was
  // built for; later finds then query normally. Each new key first gets an empty entry, so a key
  // with no rows is remembered as absent. For example, wanted {(Note,"a"), (Note,"b")} with only
  // "a" stored leaves a→[row] and b→[].
  StoreStatus prefetch(const std::vector<std::pair<Kind, std::string>>& wanted,
                       const std::vector<std::string>& scopes) override {
    if (scopes.empty() || (!cache_.empty() && scopes != cached_scopes_)) return {};
    for (const auto& w : wanted) {
      if (has_nul(w.second)) return {};
    }
    std::vector<std::string> kinds;
    std::vector<std::string> ids;
    for (const auto& [kind, id] : wanted) {
      const auto key = std::make_pair(static_cast<int>(kind), id);
      if (cache_.count(key)) continue;
      // The empty entry marks the key as absent until a row for it arrives below.
      cache_[key];
      // Kinds are sent as decimal strings because they travel inside a text array literal cast to
      // int[].
      kinds.push_back(std::to_string(static_cast<int>(kind)));
      ids.push_back(id);
    }
    if (ids.empty()) return {};
    // Set only when a query is about to run, so a call that fetched nothing leaves the cached list
    // as it was.
    cached_scopes_ = scopes;
    // One index lookup per record (the fence keeps the planner from scanning
    // the whole scope instead).
    auto r = c_.run("SELECT r.scope, r.kind, r.id, r.parent_id, r.updated_at, r.deleted, r.rev, r.json, r.first_rev "
                    "FROM unnest($1::int[], $2::text[]) AS w(kind, id) CROSS JOIN LATERAL "
                    "(SELECT * FROM records WHERE kind = w.kind AND id = w.id AND scope = ANY($3::text[]) OFFSET 0) r",
                    {array_literal(kinds), array_literal(ids), array_literal(scopes)});
    // On failure the whole cache is cleared, since the empty entries made above would otherwise
    // claim that records were absent.
    if (!r.ok()) {
      cache_.clear();
      return Err{std::move(r).error()};
    }
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      auto row = read_record(*r, i);
      if (!row.ok()) {
        cache_.clear();
        return Err{std::move(row).error()};
      }
      cache_[row->first].push_back(std::move(row->second));
    }
    return {};
  }

  // Uses the cache only for exactly the scope list it was filled with. A cached key with no rows
  // answers "absent" without a query. Any other lookup queries the writer connection inside this
  // transaction.
  StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                 const std::vector<std::string>& scopes) override {
    if (scopes == cached_scopes_) {
      auto it = cache_.find(std::make_pair(static_cast<int>(kind), id));
      if (it != cache_.end()) return first_in_scopes(it->second, scopes);
    }
    return find_in(c_, kind, id, scopes);
  }

  // Takes the next revision and drops any prefetched entry, so find cannot return the old row. It
  // then queues an upsert. $7 fills both rev and first_rev on insert, but the conflict branch
  // leaves first_rev alone, so it keeps the revision at which the record first appeared in that
  // scope. rev_ advances only after the queue call succeeds. For example, with a counter of 41 the
  // first put gets 42 and the next gets 43.
  StoreResult<int64_t> put(const RecordWrite& r) override {
    PX_ASSIGN(const int64_t rev, next_rev());
    forget(r.kind, r.id);
    PX_TRY(c_.queue("INSERT INTO records(scope, kind, id, parent_id, updated_at, deleted, rev, json, first_rev) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $7) ON CONFLICT(scope, kind, id) DO UPDATE SET "
                    "parent_id = excluded.parent_id, updated_at = excluded.updated_at, deleted = excluded.deleted, "
                    "rev = excluded.rev, json = excluded.json",
                    {r.scope, r.kind, r.id, r.parent_id, r.updated_at, r.deleted ? 1 : 0, rev, Param::in_place(r.json)}));
    rev_ = rev;
    return rev;
  }

  // Moves a record from scope `from` to `to` under one new revision. Any row already in `to` is
  // deleted first, so the UPDATE cannot clash on (scope, kind, id). first_rev is not touched, so
  // it carries over from the source row.
  StoreResult<int64_t> move(Kind kind, const std::string& id, const std::string& from,
                            const std::string& to) override {
    PX_ASSIGN(const int64_t rev, next_rev());
    forget(kind, id);
    // Sent ahead like put(): nothing here is read back.
    PX_TRY(c_.queue("DELETE FROM records WHERE scope = $1 AND kind = $2 AND id = $3", {to, kind, id}));
    PX_TRY(c_.queue("UPDATE records SET scope = $1, rev = $2 WHERE scope = $3 AND kind = $4 AND id = $5",
                    {to, rev, from, kind, id}));
    rev_ = rev;
    // An attachment's file follows it: the target's blob is dropped only when the source has one,
    // then the source blob is renamed. If the source has no blob, the target's blob stays.
    if (kind == Kind::Attachment) {
      PX_TRY(c_.queue("DELETE FROM blobs WHERE scope = $1 AND att_id = $2 AND "
                      "EXISTS (SELECT 1 FROM blobs WHERE scope = $3 AND att_id = $2)",
                      {to, id, from}));
      PX_TRY(c_.queue("UPDATE blobs SET scope = $1 WHERE scope = $2 AND att_id = $3", {to, from, id}));
    }
    if (kind == Kind::Note) {
      // Shares follow their record where their creator sees it, and end
      // elsewhere; those of the record it replaces end.
      PX_TRY(c_.queue("DELETE FROM shares WHERE scope = $1 AND note_id = $2", {to, id}));
      // Drops the shares in `from` whose creator would not see `to`. That is the case when `to` is
      // not the creator's own 'u:' scope and the creator is not a member of a live space whose
      // 's:' scope is `to`. The shares that remain are moved by the next statement.
      PX_TRY(c_.queue("DELETE FROM shares WHERE scope = $1 AND note_id = $2 AND ('u:' || creator_id) <> $3 AND "
                      "NOT EXISTS (SELECT 1 FROM members m JOIN spaces s ON s.id = m.space_id WHERE "
                      "('s:' || m.space_id) = $3 AND m.user_id = shares.creator_id AND s.deleted_at IS NULL)",
                      {from, id, to}));
      PX_TRY(c_.queue("UPDATE shares SET scope = $1 WHERE scope = $2 AND note_id = $3", {to, from, id}));
    }
    return rev;
  }

  // Sorted by scope, so the result order does not depend on the table's layout.
  StoreResult<std::vector<std::string>> scopes_holding(Kind kind, const std::string& id) override {
    PX_ASSIGN(auto r, c_.run("SELECT scope FROM records WHERE kind = $1 AND id = $2 ORDER BY scope", {kind, id}));
    return texts(r);
  }

  // Ids of `kind` stored in `scope` that also have a row in any of `others`. DISTINCT removes the
  // repeats when an id sits in several of the others. An empty `others` returns at once without a
  // query.
  StoreResult<std::vector<std::string>> ids_also_in(const std::string& scope, Kind kind,
                                                    const std::vector<std::string>& others) override {
    if (others.empty()) return std::vector<std::string>();
    PX_ASSIGN(auto r, c_.run("SELECT DISTINCT r.id FROM records r JOIN records o ON o.kind = r.kind AND o.id = r.id "
                             "WHERE r.scope = $1 AND r.kind = $2 AND o.scope = ANY($3::text[])",
                             {scope, kind, array_literal(others)}));
    return texts(r);
  }

  // For each record of `kind` in `scope`, the latest revocation time among the given users, as
  // pairs of (id, max updated_at). The user ids go in as decimal strings inside a bigint array
  // literal.
  StoreResult<std::vector<std::pair<std::string, int64_t>>> newest_revocations_in(
      const std::vector<int64_t>& user_ids, const std::string& scope, Kind kind) override {
    using Newest = std::pair<std::string, int64_t>;
    if (user_ids.empty()) return std::vector<Newest>();
    std::vector<std::string> users;
    for (int64_t u : user_ids) users.push_back(std::to_string(u));
    PX_ASSIGN(auto r, c_.run("SELECT v.id, max(v.updated_at) FROM records r JOIN revocations v ON v.kind = r.kind "
                             "AND v.id = r.id WHERE r.scope = $1 AND r.kind = $2 AND v.user_id = ANY($3::bigint[]) "
                             "GROUP BY v.id",
                             {scope, kind, array_literal(users)}));
    return collect<Newest>(r, [](const PgResult& q, int i) -> StoreResult<Newest> {
      PX_ASSIGN(auto newest, int64(q, i, 1));
      return Newest{text(q, i, 0), newest};
    });
  }

  StoreResult<std::vector<KeyedRecord>> records_in_several_scopes() override {
    // keyed_records reads the rows by position, so the statement's columns must come in that
    // order.
    PX_ASSIGN(auto r, c_.run(kRecordsInSeveralScopes));
    return keyed_records(r);
  }

  StoreResult<std::vector<KeyedRecord>> records_stamped_after(int64_t t) override {
    PX_ASSIGN(auto r, c_.run(kRecordsStampedAfter, {t}));
    return keyed_records(r);
  }

  // Rows read as scope, kind, id, parent, updatedAt, deleted, rev, first_rev, json.
  static StoreResult<std::vector<KeyedRecord>> keyed_records(const PgResult& r) {
    std::vector<KeyedRecord> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      KeyedRecord k;
      k.rec.scope = text(r, i, 0);
      PX_ASSIGN(const int64_t kind, int64(r, i, 1));
      k.kind = static_cast<Kind>(kind);
      k.id = text(r, i, 2);
      k.rec.parent_id = text(r, i, 3);
      PX_ASSIGN(k.rec.updated_at, int64(r, i, 4));
      PX_ASSIGN(const int64_t del, int64(r, i, 5));
      k.rec.deleted = del != 0;
      PX_ASSIGN(k.rec.rev, int64(r, i, 6));
      PX_ASSIGN(k.rec.first_rev, int64(r, i, 7));
      k.rec.json = text(r, i, 8);
      out.push_back(std::move(k));
    }
    return out;
  }

  StoreResult<std::vector<KeyedRecord>> deleted_records_after(Kind kind, const std::string& scope,
                                                              const std::string& id, int limit) override {
    // The parameters are bound as $1 to $4 in the order kind, scope, id, limit.
    PX_ASSIGN(auto r, c_.run(kDeletedRecordsAfter, {kind, scope, id, limit}));
    return keyed_records(r);
  }

  StoreResult<std::vector<UserTombstone>> revocations_after(Kind kind, int64_t user_id, const std::string& id,
                                                            int limit) override {
    PX_ASSIGN(auto r, c_.run(kRevocationsAfter, {kind, user_id, id, limit}));
    return user_tombstones(r);
  }

  // Rewrites the json in place without taking a revision. The row's rev stays the same, so feed,
  // which selects by rev range, does not list the row again. The cache entry is still dropped,
  // because it holds the old json.
  StoreStatus set_record_json(const std::string& scope, Kind kind, const std::string& id,
                              const std::string& json) override {
    forget(kind, id);
    PX_TRY(c_.run("UPDATE records SET json = $4 WHERE scope = $1 AND kind = $2 AND id = $3",
                  {scope, kind, id, Param::in_place(json)}));
    return {};
  }

  StoreStatus set_revocation_json(int64_t user_id, Kind kind, const std::string& id,
                                  const std::string& json) override {
    PX_TRY(c_.run("UPDATE revocations SET json = $4 WHERE user_id = $1 AND kind = $2 AND id = $3",
                  {user_id, kind, id, Param::in_place(json)}));
    return {};
  }

  StoreResult<std::vector<UserTombstone>> tombstones_stamped_after(int64_t t) override {
    PX_ASSIGN(auto r, c_.run(kTombstonesStampedAfter, {t}));
    return user_tombstones(r);
  }

  // Rows read as user, kind, id, updatedAt, rev, json.
  static StoreResult<std::vector<UserTombstone>> user_tombstones(const PgResult& r) {
    std::vector<UserTombstone> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      UserTombstone u;
      PX_ASSIGN(u.user_id, int64(r, i, 0));
      PX_ASSIGN(const int64_t kind, int64(r, i, 1));
      u.kind = static_cast<Kind>(kind);
      u.id = text(r, i, 2);
      PX_ASSIGN(u.rec.updated_at, int64(r, i, 3));
      PX_ASSIGN(u.rec.rev, int64(r, i, 4));
      u.rec.json = text(r, i, 5);
      u.rec.deleted = true;
      out.push_back(std::move(u));
    }
    return out;
  }

  // One statement for many ids, in slices that keep each array small.
  StoreResult<std::vector<std::string>> held_ids(Kind kind, const std::vector<std::string>& ids) override {
    std::vector<std::string> out;
    for (size_t at = 0; at < ids.size(); at += kIdSlice) {
      const std::vector<std::string> slice(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdSlice)));
      PX_ASSIGN(auto r, c_.run("SELECT DISTINCT id FROM records WHERE kind = $1 AND id = ANY($2::text[])",
                               {kind, array_literal(slice)}));
      PX_ASSIGN(auto held, texts(r));
      out.insert(out.end(), held.begin(), held.end());
    }
    return out;
  }

  // `by_parent` only chooses between two fixed column names. Sorting by rev happens within each
  // slice, so with more than kIdSlice keys the output runs slice by slice.
  StoreResult<std::vector<ScopedRow>> rows_among(const std::string& scope, Kind kind,
                                                 const std::vector<std::string>& keys, bool by_parent) override {
    std::vector<ScopedRow> out;
    for (size_t at = 0; at < keys.size(); at += kIdSlice) {
      const std::vector<std::string> slice(keys.begin() + static_cast<std::ptrdiff_t>(at),
                                           keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), at + kIdSlice)));
      // One index lookup per key: with "= ANY" the planner read every row
      // of the scope and kind through records_rev and filtered the keys.
      PX_ASSIGN(auto r, c_.run(std::string("SELECT r.scope, r.kind, r.id, r.parent_id, r.updated_at, r.deleted, r.json "
                                           "FROM unnest($3::text[]) AS w(key) CROSS JOIN LATERAL (SELECT * FROM records "
                                           "WHERE scope = $1 AND kind = $2 AND ") +
                                   (by_parent ? "parent_id" : "id") + " = w.key OFFSET 0) r ORDER BY r.rev",
                               {scope, kind, array_literal(slice)}));
      PX_ASSIGN(auto rows, collect<ScopedRow>(r, read_scoped));
      for (auto& row : rows) out.push_back(std::move(row));
    }
    return out;
  }

  // Renames a record within one scope under one new revision. Both ids are dropped from the cache,
  // because prefetch may have noted to_id as absent. Blobs follow the same drop-then-rename rule
  // as move(), shares follow a note, and every other kind updates space_movers, whose rows are
  // keyed by notebook id under the space's 's:' scope.
  StoreResult<int64_t> rename(Kind kind, const std::string& scope, const std::string& from_id,
                              const std::string& to_id) override {
    PX_ASSIGN(const int64_t rev, next_rev());
    forget(kind, from_id);
    forget(kind, to_id);
    PX_TRY(c_.queue("UPDATE records SET id = $1, rev = $2 WHERE scope = $3 AND kind = $4 AND id = $5",
                    {to_id, rev, scope, kind, from_id}));
    rev_ = rev;
    if (kind == Kind::Attachment) {
      PX_TRY(c_.queue("DELETE FROM blobs WHERE scope = $1 AND att_id = $2 AND "
                      "EXISTS (SELECT 1 FROM blobs WHERE scope = $1 AND att_id = $3)",
                      {scope, to_id, from_id}));
      PX_TRY(c_.queue("UPDATE blobs SET att_id = $1 WHERE scope = $2 AND att_id = $3", {to_id, scope, from_id}));
    } else if (kind == Kind::Note) {
      PX_TRY(c_.queue("UPDATE shares SET note_id = $1 WHERE scope = $2 AND note_id = $3", {to_id, scope, from_id}));
    } else {
      PX_TRY(c_.queue("UPDATE space_movers SET notebook_id = $1 WHERE ('s:' || space_id) = $2 AND notebook_id = $3",
                      {to_id, scope, from_id}));
    }
    return rev;
  }

  StoreStatus end_stray_shares() override {
    PX_TRY(c_.run(kStrayShares));
    PX_TRY(c_.run(kSurplusShares));
    return {};
  }

  // The key is deleted and RETURNING reports whether it was there, so a flag is taken once: a
  // second take finds no row and returns false.
  StoreResult<bool> take_flag(const std::string& key) override {
    PX_ASSIGN(auto r, c_.run("DELETE FROM meta WHERE key = $1 RETURNING key", {key}));
    return PQntuples(r.get()) > 0;
  }

  StoreResult<std::optional<int64_t>> meta_value(const std::string& key) override { return read_meta(c_, key); }

  // An upsert: it writes the value whether or not the key exists yet.
  StoreStatus set_meta_value(const std::string& key, int64_t value) override {
    PX_TRY(c_.run("INSERT INTO meta(key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                  {key, value}));
    return {};
  }

  StoreStatus drop_blob(const std::string& scope, const std::string& att_id) override {
    PX_TRY(c_.run("DELETE FROM blobs WHERE scope = $1 AND att_id = $2", {scope, att_id}));
    return {};
  }

  // $3 is bound only when a parent is given, so the number of parameters always matches the
  // placeholders in the text.
  StoreResult<std::vector<ScopedRow>> rows(const std::string& scope, Kind kind,
                                           const std::optional<std::string>& parent_id) override {
    std::vector<Param> params{scope, kind};
    if (parent_id) params.emplace_back(*parent_id);
    PX_ASSIGN(auto r, c_.run(std::string(kScopedColumns) + "WHERE scope = $1 AND kind = $2" +
                                 (parent_id ? " AND parent_id = $3" : "") + " ORDER BY rev",
                             params));
    return collect<ScopedRow>(r, read_scoped);
  }

  StoreResult<std::vector<std::string>> ids(const std::string& scope, Kind kind) override {
    PX_ASSIGN(auto r, c_.run("SELECT id FROM records WHERE scope = $1 AND kind = $2 ORDER BY rev", {scope, kind}));
    return texts(r);
  }

  // Only the revision changes, which lets feed list the row again to anyone whose `after` is below
  // the new rev.
  StoreResult<int64_t> restamp(const std::string& scope, Kind kind, const std::string& id) override {
    PX_ASSIGN(const int64_t rev, next_rev());
    forget(kind, id);
    PX_TRY(c_.run("UPDATE records SET rev = $1 WHERE scope = $2 AND kind = $3 AND id = $4", {rev, scope, kind, id}));
    rev_ = rev;
    return rev;
  }

  // One statement per slice of ids: each row takes the next revision in the
  // order given.
  StoreStatus restamp_all(const std::string& scope, Kind kind, const std::vector<std::string>& ids) override {
    for (size_t at = 0; at < ids.size(); at += kIdSlice) {
      const std::vector<std::string> slice(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdSlice)));
      PX_ASSIGN(const int64_t first, next_rev());
      for (const auto& id : slice) forget(kind, id);
      PX_TRY(c_.queue("UPDATE records r SET rev = $3::bigint - 1 + w.n FROM unnest($4::text[]) WITH ORDINALITY "
                      "AS w(id, n) WHERE r.scope = $1 AND r.kind = $2 AND r.id = w.id",
                      {scope, kind, first, array_literal(slice)}));
      rev_ = first - 1 + static_cast<int64_t>(slice.size());
    }
    return {};
  }

  // A tombstone for one user under a new revision. feed and feed_keys read revocations by user_id
  // and rev range, so the tombstone reaches that user's feed.
  StoreStatus revoke(int64_t user_id, Kind kind, const std::string& id, int64_t updated_at,
                     const std::string& json) override {
    PX_ASSIGN(const int64_t rev, next_rev());
    // Sent ahead like put(): nothing here is read back.
    PX_TRY(c_.queue("INSERT INTO revocations(user_id, kind, id, updated_at, rev, json) VALUES ($1, $2, $3, $4, $5, $6) "
                    "ON CONFLICT(user_id, kind, id) DO UPDATE SET updated_at = excluded.updated_at, "
                    "rev = excluded.rev, json = excluded.json",
                    {user_id, kind, id, updated_at, rev, json}));
    rev_ = rev;
    return {};
  }

  // Stores a tombstone with rev 0 and takes no revision, so a feed with `after` of 0 or more skips
  // it, while held_revocations finds it. On conflict it also sets an existing revocation back to
  // rev 0.
  StoreStatus hold_revocation(int64_t user_id, Kind kind, const std::string& id, int64_t updated_at,
                              const std::string& json) override {
    PX_TRY(c_.run("INSERT INTO revocations(user_id, kind, id, updated_at, rev, json) VALUES ($1, $2, $3, $4, 0, $5) "
                  "ON CONFLICT(user_id, kind, id) DO UPDATE SET updated_at = excluded.updated_at, "
                  "rev = excluded.rev, json = excluded.json",
                  {user_id, kind, id, updated_at, json}));
    return {};
  }

  // A revocation read as a deleted record. Scope and parent_id stay empty.
  StoreResult<std::optional<StoredRecord>> revocation(int64_t user_id, Kind kind, const std::string& id) override {
    PX_ASSIGN(auto r, c_.run("SELECT updated_at, rev, json FROM revocations WHERE user_id = $1 AND kind = $2 AND id = $3",
                             {user_id, kind, id}));
    if (PQntuples(r.get()) == 0) return std::optional<StoredRecord>();
    StoredRecord out;
    PX_ASSIGN(out.updated_at, int64(r, 0, 0));
    PX_ASSIGN(out.rev, int64(r, 0, 1));
    out.json = text(r, 0, 2);
    out.deleted = true;
    return std::optional<StoredRecord>(std::move(out));
  }

  StoreResult<std::vector<std::string>> blob_scopes(const std::string& att_id) override {
    PX_ASSIGN(auto r, c_.run("SELECT scope FROM blobs WHERE att_id = $1 ORDER BY scope", {att_id}));
    return texts(r);
  }

  // Copies the file row by row inside SQL, replacing any blob already at the target. If the source
  // has no row, nothing is inserted.
  StoreStatus copy_blob(const std::string& from_scope, const std::string& from_id, const std::string& to_scope,
                        const std::string& to_id) override {
    PX_TRY(c_.run("INSERT INTO blobs(scope, att_id, size, sha256, data) SELECT $1, $2, size, sha256, data FROM blobs "
                  "WHERE scope = $3 AND att_id = $4 ON CONFLICT(scope, att_id) DO UPDATE SET size = excluded.size, "
                  "sha256 = excluded.sha256, data = excluded.data",
                  {to_scope, to_id, from_scope, from_id}));
    return {};
  }

  StoreResult<std::optional<int64_t>> newest_revocation(const std::vector<int64_t>& user_ids, Kind kind,
                                                         const std::string& id) override {
    std::vector<Param> params{kind, id};
    for (int64_t u : user_ids) params.emplace_back(u);
    // The user ids are bound as $3 onward, one placeholder each, after kind and id.
    PX_ASSIGN(auto r, c_.run("SELECT max(updated_at) FROM revocations WHERE kind = $1 AND id = $2 AND user_id IN (" +
                                 placeholders(3, user_ids.size()) + ")",
                             params));
    // max() over no rows still returns one row holding NULL, which this check turns into an empty
    // optional.
    if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return std::optional<int64_t>();
    PX_ASSIGN(auto v, int64(r, 0, 0));
    return std::optional<int64_t>(v);
  }

  StoreStatus drop_revocations(const std::vector<int64_t>& user_ids, Kind kind, const std::string& id) override {
    std::vector<Param> params{kind, id};
    for (int64_t u : user_ids) params.emplace_back(u);
    PX_TRY(c_.queue("DELETE FROM revocations WHERE kind = $1 AND id = $2 AND user_id IN (" +
                        placeholders(3, user_ids.size()) + ")",
                    params));
    return {};
  }

  SpaceWrites& spaces() override { return spaces_; }

  // rev_ is set only when some write took a revision, and then the counter in meta is raised to
  // the highest revision used, in the same transaction as the records. done_ is set only after
  // sync() succeeds; otherwise the destructor rolls back.
  StoreStatus commit() override {
    // The queued writes, the counter and the commit in one round trip; after
    // a failure PostgreSQL skips the rest and the destructor rolls back.
    if (rev_) {
      PX_TRY(c_.queue("UPDATE meta SET value = $1 WHERE key = 'rev'", {*rev_}));
    }
    PX_TRY(c_.queue("COMMIT"));
    PX_TRY(c_.sync());
    done_ = true;
    return {};
  }

 private:
  // The revision for the next write; reads the counter on first use.
  StoreResult<int64_t> next_rev() {
    if (!rev_) {
      PX_TRY(c_.sync());
      if (!counter_ || PQntuples(counter_.get()) == 0) return Err{StoreError::db("meta rev missing")};
      PX_ASSIGN(const int64_t v, int64(counter_, 0, 0));
      rev_ = v;
    }
    return *rev_ + 1;
  }

  void forget(Kind kind, const std::string& id) { cache_.erase(std::make_pair(static_cast<int>(kind), id)); }

  // Declared first, so it is destroyed last: the mutex is released only after the destructor body
  // has sent ROLLBACK.
  std::unique_lock<std::mutex> lock_;
  PgConn& c_;
  // Declared after c_, so c_ is already bound when this member is built from it.
  PgSpaceWrites spaces_{c_};
  // Null until start() queues the counter read; afterwards it holds that statement's result, owned
  // through PQclear.
  PgResult counter_{nullptr, &PQclear};
  // Empty until the first revision is taken; afterwards it holds the highest revision this
  // transaction has assigned.
  std::optional<int64_t> rev_;
  // Rows read ahead by prefetch(), by (kind, id); an entry without rows is a
  // record known to be absent. Writes of a record drop its entry.
  std::map<std::pair<int, std::string>, std::vector<StoredRecord>> cache_;
  // The scope list the cache was filled for. find consults the cache only when its scopes are
  // equal to this list.
  std::vector<std::string> cached_scopes_;
  bool done_ = false;
};

// Storage on PostgreSQL. All writes go through w() while holding write_mu_, and all reads borrow a
// pooled connection through Reader, so reads never wait on the writer mutex.
class PgStorage final : public Storage {
 public:
  // The writer opens and migrates before any reader connects, so readers always see the final
  // schema. A count below 1 still opens one reader, without which every Reader would wait forever.
  StoreStatus init(const std::string& url, int readers) {
    PX_ASSIGN(writer_, PgConn::open(url));
    PX_TRY(migrate());
    for (int i = 0; i < std::max(1, readers); ++i) {
      PX_ASSIGN(auto r, PgConn::open(url));
      pool_.push_back(std::make_unique<PgConn>(std::move(r)));
    }
    return {};
  }

  StoreStatus ping() override {
    Reader r(*this);
    return r->exec("SELECT 1");
  }

  // Returns an empty optional when the address is taken. The users insert happens only when no
  // skeleton row matches, and ON CONFLICT DO NOTHING covers a clash on users itself. Either way
  // `added` is empty, no skeleton is inserted, and zero rows come back.
  StoreResult<std::optional<int64_t>> create_user(const std::string& email, const std::string& pw_hash,
                                                  int64_t now) override {
    std::lock_guard lock(write_mu_);
    // Taken: the same address, one of the same key, or one that looks alike.
    // One statement: a look-alike added meanwhile by another process makes
    // it fail whole, and the address is then taken like any other.
    const std::string skeleton = email_skeleton(email);
    auto added = w().run("WITH added AS (INSERT INTO users(email, email_key, pw_hash, created_at) "
                         "SELECT $1, $2, $3, $4::bigint WHERE NOT EXISTS "
                         "(SELECT 1 FROM email_skeletons WHERE skeleton = $5) "
                         "ON CONFLICT DO NOTHING RETURNING id) "
                         "INSERT INTO email_skeletons(skeleton, user_id) SELECT $5, id FROM added "
                         "RETURNING user_id",
                         {email, email_key(email), pw_hash, now, skeleton});
    // On an error, a skeleton that is now present means another writer took a look-alike first, so
    // the call reports "taken". Any other error is returned.
    if (!added.ok()) {
      PX_ASSIGN(auto held, w().run("SELECT 1 FROM email_skeletons WHERE skeleton = $1", {skeleton}));
      if (PQntuples(held.get()) > 0) return std::optional<int64_t>();
      return Err{std::move(added).error()};
    }
    PgResult r = std::move(added).value();
    if (PQntuples(r.get()) == 0) return std::optional<int64_t>();
    PX_ASSIGN(auto id, int64(r, 0, 0));
    return std::optional<int64_t>(id);
  }

  StoreResult<std::optional<User>> find_user_exact(const std::string& email) override {
    Reader r(*this);
    // lower() finds the row through the column's index, whatever the
    // database's locale folds; the account is the one of exactly these bytes.
    PX_ASSIGN(auto q, r->run("SELECT id, email, pw_hash FROM users WHERE lower(email) = lower($1) AND email = $1",
                             {email}));
    return read_user(q);
  }

  // Reading the email_key IS NULL flag lets keyless rows be filtered here in C++.
  StoreResult<std::vector<User>> find_users_by_key(const std::string& key) override {
    Reader r(*this);
    // Older accounts that share the key hold none (email_key is NULL).
    PX_ASSIGN(auto all, r->run("SELECT id, email, pw_hash, email_key IS NULL FROM users "
                               "WHERE email_key = $1 OR email_key IS NULL ORDER BY id",
                               {key}));
    std::vector<User> out;
    for (int i = 0; i < PQntuples(all.get()); ++i) {
      User u;
      PX_ASSIGN(u.id, int64(all, i, 0));
      u.email = text(all, i, 1);
      u.pw_hash = text(all, i, 2);
      // PostgreSQL renders a true boolean as "t" in text results. A keyless account is kept only
      // when its valid UTF-8 address yields the requested key; invalid addresses are left out.
      const bool keyless = text(all, i, 3) == "t";
      if (!keyless || (is_valid_utf8(u.email) && email_key(u.email) == key)) out.push_back(std::move(u));
    }
    return out;
  }

  // Like the other single-statement writes of this class, it takes write_mu_ only for the one
  // statement on the writer, with no explicit transaction.
  StoreStatus add_token(const std::string& token_hash, int64_t user_id, int64_t now) override {
    std::lock_guard lock(write_mu_);
    PX_TRY(w().run("INSERT INTO tokens(sha256, user_id, created_at, last_used_at) VALUES ($1, $2, $3, $4)",
                   {token_hash, user_id, now, now}));
    return {};
  }

  // The user comes back without pw_hash; the second value of the pair is last_used_at.
  StoreResult<std::optional<std::pair<User, int64_t>>> token(const std::string& token_hash) override {
    Reader r(*this);
    PX_ASSIGN(auto q, r->run("SELECT u.id, u.email, t.last_used_at FROM tokens t JOIN users u ON u.id = t.user_id "
                             "WHERE t.sha256 = $1",
                             {token_hash}));
    if (PQntuples(q.get()) == 0) return std::optional<std::pair<User, int64_t>>();
    User u;
    PX_ASSIGN(u.id, int64(q, 0, 0));
    u.email = text(q, 0, 1);
    PX_ASSIGN(const int64_t last_used, int64(q, 0, 2));
    return std::optional<std::pair<User, int64_t>>(std::make_pair(std::move(u), last_used));
  }

  StoreStatus touch_token(const std::string& token_hash, int64_t now) override {
    std::lock_guard lock(write_mu_);
    PX_TRY(w().run("UPDATE tokens SET last_used_at = $1 WHERE sha256 = $2", {now, token_hash}));
    return {};
  }

  StoreStatus remove_token(const std::string& token_hash) override {
    std::lock_guard lock(write_mu_);
    PX_TRY(w().run("DELETE FROM tokens WHERE sha256 = $1", {token_hash}));
    return {};
  }

  StoreResult<std::optional<User>> find_user_id(int64_t user_id) override {
    Reader r(*this);
    PX_ASSIGN(auto q, r->run("SELECT id, email, pw_hash FROM users WHERE id = $1", {user_id}));
    return read_user(q);
  }

  StoreResult<std::vector<std::string>> member_spaces(int64_t user_id) override {
    Reader r(*this);
    return member_spaces_in(*r, user_id, false);
  }

  StoreResult<std::vector<std::string>> deleted_member_spaces(int64_t user_id) override {
    Reader r(*this);
    return member_spaces_in(*r, user_id, true);
  }

  // Oldest space first; the id breaks ties between spaces created at the same moment.
  StoreResult<std::vector<std::string>> member_spaces_by_age(int64_t user_id) override {
    Reader r(*this);
    PX_ASSIGN(auto q, r->run("SELECT s.id FROM members m JOIN spaces s ON s.id = m.space_id "
                             "WHERE m.user_id = $1 AND s.deleted_at IS NULL ORDER BY s.created_at, s.id",
                             {user_id}));
    return texts(q);
  }

  StoreResult<std::optional<SpaceInfo>> space(const std::string& id) override {
    Reader r(*this);
    return space_in(*r, id);
  }

  // `fn` returns true to commit and false to roll back, and an error from fn, or from the row
  // lock, also rolls back. For example, if fn returns false, ROLLBACK is sent and false is
  // returned. If COMMIT or ROLLBACK itself fails, another ROLLBACK is sent and that error is
  // returned.
  StoreResult<bool> write_spaces(int64_t owner_id,
                                 const std::function<StoreResult<bool>(SpaceWrites&)>& fn) override {
    std::lock_guard lock(write_mu_);
    PX_TRY(w().exec("BEGIN"));
    // The owner's row is locked, so that the writes of one owner in several
    // processes come one after the other.
    StoreResult<bool> done = false;
    if (auto locked = w().run("SELECT 1 FROM users WHERE id = $1 FOR UPDATE", {owner_id}); locked.ok()) {
      PgSpaceWrites spaces(w());
      done = fn(spaces);
    } else {
      done = Err{std::move(locked).error()};
    }
    StoreStatus out = done.ok() ? w().exec(*done ? "COMMIT" : "ROLLBACK") : StoreStatus(Err{done.error()});
    if (!out.ok()) {
      (void)w().exec("ROLLBACK");
      return Err{std::move(out).error()};
    }
    return *done;
  }

  // Deleted spaces are not renamed. The row count is not checked, so an unknown id is not an
  // error.
  StoreStatus rename_space(const std::string& id, const std::string& name) override {
    std::lock_guard lock(write_mu_);
    PX_TRY(w().run("UPDATE spaces SET name = $1 WHERE id = $2 AND deleted_at IS NULL", {name, id}));
    return {};
  }

  // Only the first row is used; no row gives an empty optional.
  StoreResult<std::optional<Share>> share(const std::string& token) override {
    Reader r(*this);
    PX_ASSIGN(auto q, r->run("SELECT token, note_id, creator_id, scope FROM shares WHERE token = $1", {token}));
    PX_ASSIGN(auto all, collect<Share>(q, read_share));
    if (all.empty()) return std::optional<Share>();
    return std::optional<Share>(std::move(all.front()));
  }

  StoreResult<std::vector<Share>> shares_of_note(const std::string& note_id) override {
    Reader r(*this);
    PX_ASSIGN(auto q, r->run("SELECT token, note_id, creator_id, scope FROM shares WHERE note_id = $1 "
                             "ORDER BY created_at, token",
                             {note_id}));
    return collect<Share>(q, read_share);
  }

  StoreStatus add_share(const Share& share, const std::string& scope, int64_t now) override {
    std::lock_guard lock(write_mu_);
    PX_TRY(w().run("INSERT INTO shares(token, scope, note_id, creator_id, created_at) VALUES ($1, $2, $3, $4, $5)",
                   {share.token, scope, share.note_id, share.creator_id, now}));
    return {};
  }

  StoreStatus remove_share(const std::string& token) override {
    std::lock_guard lock(write_mu_);
    PX_TRY(w().run("DELETE FROM shares WHERE token = $1", {token}));
    return {};
  }

  StoreResult<std::optional<std::string>> calendar_secret(int64_t user_id) override {
    Reader r(*this);
    PX_ASSIGN(auto q, r->run("SELECT secret FROM calendars WHERE user_id = $1", {user_id}));
    if (PQntuples(q.get()) == 0) return std::optional<std::string>();
    return std::optional<std::string>(text(q, 0, 0));
  }

  StoreResult<std::optional<int64_t>> calendar_user(const std::string& secret) override {
    Reader r(*this);
    PX_ASSIGN(auto q, r->run("SELECT user_id FROM calendars WHERE secret = $1", {secret}));
    if (PQntuples(q.get()) == 0) return std::optional<int64_t>();
    PX_ASSIGN(auto v, int64(q, 0, 0));
    return std::optional<int64_t>(v);
  }

  StoreStatus set_calendar_secret(int64_t user_id, const std::string& secret) override {
    std::lock_guard lock(write_mu_);
    PX_TRY(w().run("INSERT INTO calendars(user_id, secret) VALUES ($1, $2) "
                   "ON CONFLICT(user_id) DO UPDATE SET secret = excluded.secret",
                   {user_id, secret}));
    return {};
  }

  StoreResult<std::vector<int64_t>> space_user_ids(const std::string& space_id) override {
    Reader r(*this);
    return space_user_ids_in(*r, space_id);
  }

  // Reads the committed counter on a reader. PgWriteTxn raises it in the same commit as its
  // records, so the value seen here never runs ahead of committed rows.
  StoreResult<int64_t> max_rev() override {
    Reader r(*this);
    PX_ASSIGN(auto q, r->run("SELECT value FROM meta WHERE key = 'rev'"));
    if (PQntuples(q.get()) == 0) return Err{StoreError::db("meta rev missing")};
    return int64(q, 0, 0);
  }

  // The lock moves into the transaction. If start() fails, the transaction object is destroyed on
  // return: its destructor syncs and rolls back, and the mutex is released after that.
  StoreResult<std::unique_ptr<WriteTxn>> begin_write() override {
    std::unique_lock lock(write_mu_);
    PgConn& c = w();
    auto txn = std::make_unique<PgWriteTxn>(std::move(lock), c);
    PX_TRY(txn->start());
    return std::unique_ptr<WriteTxn>(std::move(txn));
  }

  // Returns rows with rev in (after, upto]. The first five parameters are fixed, so scope i is
  // bound as $6+i. For example, two scopes give subqueries s0 on $6 and s1 on $7, then t on
  // revocations; with no scopes only t remains. Each part yields at most `limit` rows, and the
  // outer ORDER BY and LIMIT merge them.
  StoreResult<std::vector<FeedRow>> feed(int64_t user_id, const std::vector<std::string>& scopes, Kind kind,
                                         int64_t after, int64_t upto, int limit) override {
    Reader r(*this);
    // Each scope and the tombstones yield their first `limit` rows from the
    // (scope, kind, rev) index, so a page reads only what it may send, not
    // every row after it; the merge keeps the first `limit` of those.
    std::vector<Param> params{Param(kind), Param(after), Param(upto), Param(limit), Param(user_id)};
    std::string sql = "SELECT id, rev, json FROM (";
    for (size_t i = 0; i < scopes.size(); ++i) {
      params.emplace_back(scopes[i]);
      sql += "SELECT * FROM (SELECT id, rev, json FROM records WHERE scope = $" + std::to_string(params.size()) +
             " AND kind = $1 AND rev > $2 AND rev <= $3 ORDER BY rev LIMIT $4) s" + std::to_string(i) + " UNION ALL ";
    }
    sql += "SELECT * FROM (SELECT id, rev, json FROM revocations WHERE user_id = $5 AND kind = $1 AND rev > $2 "
           "AND rev <= $3 ORDER BY rev LIMIT $4) t) f ORDER BY rev LIMIT $4";
    PX_ASSIGN(auto q, r->run(sql, params));
    return collect<FeedRow>(q, [](const PgResult& s, int i) -> StoreResult<FeedRow> {
      FeedRow row;
      row.id = text(s, i, 0);
      PX_ASSIGN(row.rev, int64(s, i, 1));
      row.json = text(s, i, 2);
      return row;
    });
  }

  // Same shape as feed but across all kinds, so only four fixed parameters come first and scope i
  // is bound as $5+i.
  StoreResult<std::vector<FeedKey>> feed_keys(int64_t user_id, const std::vector<std::string>& scopes, int64_t after,
                                              int64_t upto, int limit) override {
    Reader r(*this);
    // Each scope and the tombstones yield their first `limit` entries from
    // the index; the merge keeps the first `limit` of those.
    std::vector<Param> params{Param(after), Param(upto), Param(limit), Param(user_id)};
    std::string sql = "SELECT kind, id, rev FROM (";
    for (size_t i = 0; i < scopes.size(); ++i) {
      params.emplace_back(scopes[i]);
      sql += "SELECT * FROM (SELECT kind, id, rev FROM records WHERE scope = $" + std::to_string(params.size()) +
             " AND rev > $1 AND rev <= $2 ORDER BY rev LIMIT $3) s" + std::to_string(i) + " UNION ALL ";
    }
    sql += "SELECT * FROM (SELECT kind, id, rev FROM revocations WHERE user_id = $4 AND rev > $1 AND rev <= $2 "
           "ORDER BY rev LIMIT $3) t) f ORDER BY rev LIMIT $3";
    PX_ASSIGN(auto q, r->run(sql, params));
    return collect<FeedKey>(q, [](const PgResult& s, int i) -> StoreResult<FeedKey> {
      FeedKey key;
      PX_ASSIGN(int64_t kind, int64(s, i, 0));
      key.kind = static_cast<Kind>(kind);
      key.id = text(s, i, 1);
      PX_ASSIGN(key.rev, int64(s, i, 2));
      return key;
    });
  }

  // The reader sits in its own block, so it goes back to the pool before fn runs; fn can then call
  // back into the storage without holding a connection. q starts as an error only so that it can
  // be assigned inside that block. No ORDER BY is given, so rows arrive in whatever order
  // PostgreSQL returns them.
  StoreStatus scan(const std::vector<std::string>& scopes, Kind kind,
                   const std::function<StoreStatus(const ScopedRow&)>& fn) override {
    if (scopes.empty()) return {};
    std::vector<Param> params;
    for (const auto& s : scopes) params.emplace_back(s);
    params.emplace_back(kind);
    StoreResult<PgResult> q = Err{StoreError::db("")};
    {
      Reader r(*this);
      q = r->run(std::string(kScopedColumns) + "WHERE scope IN (" + placeholders(1, scopes.size()) + ") AND kind = $" +
                     std::to_string(scopes.size() + 1),
                 params);
    }
    if (!q.ok()) return Err{std::move(q).error()};
    for (int i = 0; i < PQntuples(q->get()); ++i) {
      PX_ASSIGN(auto row, read_scoped(*q, i));
      PX_TRY(fn(row));
    }
    return {};
  }

  StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                const std::vector<std::string>& scopes) override {
    Reader r(*this);
    return find_in(*r, kind, id, scopes);
  }

  StoreResult<std::optional<int64_t>> meta_value(const std::string& key) override {
    Reader r(*this);
    return read_meta(*r, key);
  }

  // rev = 0 selects exactly the tombstones stored by hold_revocation.
  StoreResult<std::vector<std::pair<std::string, int64_t>>> held_revocations(int64_t user_id, Kind kind) override {
    Reader r(*this);
    PX_ASSIGN(auto q, r->run("SELECT id, updated_at FROM revocations WHERE user_id = $1 AND kind = $2 AND rev = 0 "
                             "ORDER BY id",
                             {user_id, kind}));
    std::vector<std::pair<std::string, int64_t>> out;
    for (int i = 0; i < PQntuples(q.get()); ++i) {
      PX_ASSIGN(int64_t updated_at, int64(q, i, 1));
      out.emplace_back(text(q, i, 0), updated_at);
    }
    return out;
  }

  // Paged by att_id: pass the last id of one page as after_id to get the next. Scopes are bound as
  // $1 to $n, then after_id as $n+1 and limit as $n+2.
  StoreResult<std::vector<std::string>> missing_blobs(const std::vector<std::string>& scopes,
                                                      const std::string& after_id, int limit) override {
    if (scopes.empty()) return std::vector<std::string>();
    Reader r(*this);
    std::vector<Param> params;
    for (const auto& s : scopes) params.emplace_back(s);
    const size_t n = scopes.size();
    params.emplace_back(after_id);
    params.emplace_back(limit);
    PX_ASSIGN(auto q, r->run("SELECT att_id FROM missing_files WHERE scope IN (" + placeholders(1, n) +
                                 ") AND att_id > $" + std::to_string(n + 1) + " ORDER BY att_id LIMIT $" +
                                 std::to_string(n + 2),
                             params));
    return texts(q);
  }

  // The SHA-256 digest (32 bytes) is computed before write_mu_ is taken, so hashing a large file
  // does not hold up other writers.
  StoreStatus put_blob(const std::string& scope, const std::string& att_id, std::string_view data) override {
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::lock_guard lock(write_mu_);
    // Under the revision lock, as every writer of records and files: the
    // trigger keeping missing_files then sees the records as committed.
    PX_TRY(w().queue("BEGIN"));
    PX_TRY(w().queue(kRevLock, {kPgRevisionLock}));
    PX_TRY(w().queue("INSERT INTO blobs(scope, att_id, size, sha256, data) VALUES ($1, $2, $3, $4, $5) "
                     "ON CONFLICT(scope, att_id) DO UPDATE SET size = excluded.size, sha256 = excluded.sha256, "
                     "data = excluded.data",
                     {scope, att_id, static_cast<int64_t>(data.size()),
                      Param::bytes(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)),
                      Param::bytes(data)}));
    PX_TRY(w().queue("COMMIT"));
    // BEGIN, lock, insert and COMMIT travel together, and sync() waits for all of them. On failure
    // a ROLLBACK ends whatever transaction is still open before the error is returned.
    auto done = w().sync();
    if (!done.ok()) (void)w().exec("ROLLBACK");
    return done;
  }

  StoreResult<std::optional<Blob>> get_blob(const std::string& scope, const std::string& att_id) override {
    Reader r(*this);
    // Returns an empty optional when the scope holds no such file.
    PX_ASSIGN(auto q, r->run("SELECT data FROM blobs WHERE scope = $1 AND att_id = $2", {scope, att_id}, true));
    if (PQntuples(q.get()) == 0) return std::optional<Blob>();
    return std::optional<Blob>(Blob{text(q, 0, 0)});
  }

 private:
  // A reader connection borrowed from the pool for one call.
  class Reader {
   public:
    // Blocks until a connection is free and takes the most recently returned one. A broken
    // connection is reset here, before use, rather than when it is returned.
    explicit Reader(PgStorage& s) : s_(s) {
      std::unique_lock lock(s_.pool_mu_);
      s_.pool_cv_.wait(lock, [&] { return !s_.pool_.empty(); });
      c_ = std::move(s_.pool_.back());
      s_.pool_.pop_back();
      if (c_->broken()) c_->reset();
    }
    // Every borrowed connection goes back, broken or not, and one waiting Reader is woken.
    ~Reader() {
      std::lock_guard lock(s_.pool_mu_);
      s_.pool_.push_back(std::move(c_));
      s_.pool_cv_.notify_one();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    PgConn* operator->() { return c_.get(); }
    PgConn& operator*() { return *c_; }

   private:
    PgStorage& s_;
    std::unique_ptr<PgConn> c_;
  };

  // The writer, opened again when the server dropped it; call with write_mu_ held.
  PgConn& w() {
    // Resets the connection if the server dropped it. Must be called with write_mu_ held, since it
    // may replace the connection that other writers use.
    if (writer_.broken()) writer_.reset();
    return writer_;
  }

  // Columns by position: token, note_id, creator_id, scope.
  static StoreResult<Share> read_share(const PgResult& q, int i) {
    Share sh;
    sh.token = text(q, i, 0);
    sh.note_id = text(q, i, 1);
    PX_ASSIGN(sh.creator_id, int64(q, i, 2));
    sh.scope = text(q, i, 3);
    return sh;
  }

  // Only the first row is read; no row gives an empty optional.
  static StoreResult<std::optional<User>> read_user(const PgResult& q) {
    if (PQntuples(q.get()) == 0) return std::optional<User>();
    User u;
    PX_ASSIGN(u.id, int64(q, 0, 0));
    u.email = text(q, 0, 1);
    u.pw_hash = text(q, 0, 2);
    return std::optional<User>(std::move(u));
  }

  // Brings the schema up to date in one transaction; the advisory lock keeps
  // processes starting at once from migrating twice.
  StoreStatus migrate() {
    // Any failed step rolls the whole migration back, so the schema is never left halfway between
    // versions.
    PX_TRY(writer_.exec("BEGIN"));
    auto out = migrate_in_txn();
    if (!out.ok()) {
      (void)writer_.exec("ROLLBACK");
      return out;
    }
    return writer_.exec("COMMIT");
  }

  // Gives each account its email key; of several with one key only the
  // first in id order holds it.
  StoreStatus fill_email_keys() {
    // Rows come in ascending id order and a key already in `taken` is skipped. For example, ids 3
    // and 7 with one key leave 7 with a NULL key, which find_users_by_key handles through its
    // keyless branch. The updates are only queued and go out with the next statement that waits
    // for an answer.
    PX_ASSIGN(auto q, writer_.run("SELECT id, email FROM users ORDER BY id"));
    std::set<std::string> taken;
    for (int i = 0; i < PQntuples(q.get()); ++i) {
      PX_ASSIGN(const int64_t id, int64(q, i, 0));
      std::string key = email_key(text(q, i, 1));
      if (!taken.insert(key).second) continue;
      PX_TRY(writer_.queue("UPDATE users SET email_key = $1 WHERE id = $2", {key, id}));
    }
    return {};
  }

  // Gives each account without a skeleton (every account: `all`) its own,
  // unless an account with a lower id holds it.
  StoreStatus fill_email_skeletons(bool all = false) {
    // Ids are handled in ascending order and a clashing insert is ignored, so the lowest id keeps
    // a shared skeleton. With `all` set, accounts that already have a skeleton are visited too.
    PX_ASSIGN(auto q, writer_.run(all ? "SELECT id, email FROM users ORDER BY id"
                                      : "SELECT id, email FROM users u WHERE NOT EXISTS "
                                        "(SELECT 1 FROM email_skeletons s WHERE s.user_id = u.id) ORDER BY id"));
    for (int i = 0; i < PQntuples(q.get()); ++i) {
      PX_ASSIGN(const int64_t id, int64(q, i, 0));
      PX_TRY(writer_.run("INSERT INTO email_skeletons(skeleton, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                         {email_skeleton(text(q, i, 1)), id}));
    }
    return {};
  }

  // Today's skeleton of every account, once after the rules changed.
  StoreStatus refresh_email_skeletons() {
    // The rules number in meta records which rules the stored skeletons were made with. A missing
    // or lower number triggers a full refill, and then the number is stored.
    PX_ASSIGN(auto rules, read_meta(writer_, kSkeletonRulesKey));
    if (rules && *rules >= kEmailSkeletonRules) return {};
    PX_TRY(fill_email_skeletons(true));
    PX_TRY(writer_.run("INSERT INTO meta(key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = "
                       "excluded.value",
                       {kSkeletonRulesKey, kEmailSkeletonRules}));
    return {};
  }

  // Order within one version: the schema statement, then the data fill that version needs, then
  // the optional follow-up statement, which can rely on the filled data.
  StoreStatus migrate_step(int v) {
    PX_TRY(writer_.exec(schema_step(Engine::Postgres, v)));
    if (v == kEmailKeyVersion) PX_TRY(fill_email_keys());
    if (v == kEmailSkeletonVersion) PX_TRY(fill_email_skeletons());
    const std::string after = schema_step_after(Engine::Postgres, v);
    if (after.empty()) return {};
    return writer_.exec(after);
  }

  // The advisory lock comes first, so a second process starting at once waits here and then sees
  // the version already raised. An empty schema_version gives NULL, which counts as 0. For
  // example, with stored version 5 and kSchemaVersion 8, steps 6, 7 and 8 run, then the table is
  // left with the single row 8. A database newer than this code is refused.
  StoreStatus migrate_in_txn() {
    PX_TRY(writer_.run(kRevLock, {kPgRevisionLock}));
    PX_TRY(writer_.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    PX_ASSIGN(auto q, writer_.run("SELECT max(version) FROM schema_version"));
    int64_t version = 0;
    if (PQntuples(q.get()) > 0 && !PQgetisnull(q.get(), 0, 0)) {
      PX_ASSIGN(version, int64(q, 0, 0));
    }
    if (version > kSchemaVersion) return Err{StoreError::db(kNewerDatabase)};
    for (int v = static_cast<int>(version) + 1; v <= kSchemaVersion; ++v) PX_TRY(migrate_step(v));
    if (version < kSchemaVersion) {
      PX_TRY(writer_.run("DELETE FROM schema_version"));
      PX_TRY(writer_.run("INSERT INTO schema_version(version) VALUES ($1)", {kSchemaVersion}));
    }
    return refresh_email_skeletons();
  }

  // Guards writer_ and every PgWriteTxn, which holds it for its whole lifetime.
  std::mutex write_mu_;
  PgConn writer_;
  // pool_mu_ guards pool_; pool_cv_ is signalled each time a Reader returns a connection.
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<PgConn>> pool_;
};

}  // namespace

// rfind at position 0 is a prefix test; both spellings of the scheme are accepted.
bool is_postgres_url(const std::string& db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

// The storage is opened and migrated, then three passes run on it before it is handed out. If any
// step fails, the unique_ptr frees the storage and only the error is returned.
StoreResult<std::unique_ptr<Storage>> open_postgres_storage(const std::string& url, int readers) {
  auto s = std::make_unique<PgStorage>();
  PX_TRY(s->init(url, readers));
  PX_TRY(bring_back_stamps(*s, now_ms(), false));
  PX_TRY(repair_shared_ids(*s, false));
  PX_TRY(blank_tombstones(*s, false));
  return std::unique_ptr<Storage>(std::move(s));
}

}  // namespace pelvarix::server
