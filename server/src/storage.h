// The server's storage behind one narrow interface: accounts, tokens,
// records by scope and revision, files. SQLite is the default engine,
// PostgreSQL the one for a connection string.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"

namespace pelvarix::server {

// Times a record may carry in createdAt, updatedAt and trashedAt, in Unix
// milliseconds: the years 0000 to 9999 (UTC).
inline constexpr int64_t kMinRecordTime = -62167219200000;  // 0000-01-01T00:00:00Z
inline constexpr int64_t kMaxRecordTime = 253402300799999;  // 9999-12-31T23:59:59.999Z

// The updatedAt of a change the server makes to a record stamped `t`: one
// later, held at the last accepted time so that clients can push it back (a
// stamp already past it, from an older server, stays as it is).
constexpr int64_t later_stamp(int64_t t) { return t < kMaxRecordTime ? t + 1 : t; }
// The same, but no earlier than `now`.
constexpr int64_t later_stamp(int64_t t, int64_t now) { return now > t ? now : later_stamp(t); }

// The seven synced tables, in the order of a change set.
enum class Kind : int { Stack = 0, Notebook, Tag, Note, Attachment, Template, SavedSearch };
inline constexpr int kKindCount = 7;
// The key of each kind in a change set.
const char* kind_key(Kind k);

struct User {
  int64_t id = 0;
  std::string email;
  std::string pw_hash;
};

// A stored record as the sync logic sees it.
struct StoredRecord {
  std::string scope;
  std::string parent_id;
  int64_t updated_at = 0;
  bool deleted = false;
  int64_t rev = 0;
  std::string json;
};

// A record to write; the engine assigns the next revision.
struct RecordWrite {
  std::string scope;
  Kind kind = Kind::Stack;
  std::string id;
  std::string parent_id;
  int64_t updated_at = 0;
  bool deleted = false;
  std::string json;
};

// A stored record with its key, for walks over a scope.
struct ScopedRow {
  std::string scope;
  Kind kind = Kind::Stack;
  std::string id;
  std::string parent_id;
  int64_t updated_at = 0;
  bool deleted = false;
  std::string json;
};

struct SpaceMember {
  int64_t user_id = 0;
  std::string email;
  std::string role;  // "owner" or "member"
};

// A space with its members: the owner first, then by joining time.
struct SpaceInfo {
  std::string id;
  std::string name;
  int64_t owner_id = 0;
  std::vector<SpaceMember> members;
};

struct Share {
  std::string token;
  std::string note_id;
  int64_t creator_id = 0;
  std::string scope;  // where the note was when it was shared
};

// One feed row.
struct FeedRow {
  std::string id;
  int64_t rev = 0;
  std::string json;
};

// One feed entry without its text, for paging the feed.
struct FeedKey {
  Kind kind = Kind::Stack;
  std::string id;
  int64_t rev = 0;
};

// One write transaction (BEGIN IMMEDIATE); revisions become visible in order.
// Nothing is stored unless commit() succeeds.
class WriteTxn {
 public:
  virtual ~WriteTxn() = default;
  // The record with this id in the first of `scopes` that holds it.
  virtual StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                         const std::vector<std::string>& scopes) = 0;
  // Reads ahead the records that find() will be asked for with these scopes;
  // an engine may ignore it.
  virtual StoreStatus prefetch(const std::vector<std::pair<Kind, std::string>>& wanted,
                               const std::vector<std::string>& scopes) {
    (void)wanted;
    (void)scopes;
    return {};
  }
  // Inserts or replaces the row (scope, kind, id); answers its new revision.
  virtual StoreResult<int64_t> put(const RecordWrite& rec) = 0;
  // Moves a row to another scope with a fresh revision.
  virtual StoreResult<int64_t> move(Kind kind, const std::string& id, const std::string& from,
                                    const std::string& to) = 0;
  virtual StoreStatus drop_blob(const std::string& scope, const std::string& att_id) = 0;
  // Rows of one kind in a scope, all of them or those of one parent.
  virtual StoreResult<std::vector<ScopedRow>> rows(const std::string& scope, Kind kind,
                                                   const std::optional<std::string>& parent_id) = 0;
  // Gives a row a fresh revision, so every reader of the scope gets it again.
  virtual StoreResult<int64_t> restamp(const std::string& scope, Kind kind, const std::string& id) = 0;
  // A per-user tombstone for a record the user can no longer see.
  virtual StoreStatus revoke(int64_t user_id, Kind kind, const std::string& id, int64_t updated_at,
                             const std::string& json) = 0;
  // The user's own tombstone for a record they can no longer see (scope and
  // parent left empty).
  virtual StoreResult<std::optional<StoredRecord>> revocation(int64_t user_id, Kind kind, const std::string& id) = 0;
  // Scopes holding a file under this attachment id.
  virtual StoreResult<std::vector<std::string>> blob_scopes(const std::string& att_id) = 0;
  // Copies a stored file to another scope and attachment id.
  virtual StoreStatus copy_blob(const std::string& from_scope, const std::string& from_id, const std::string& to_scope,
                                const std::string& to_id) = 0;
  // The newest updatedAt of the users' tombstones for a record; removes them.
  StoreResult<std::optional<int64_t>> take_revocations(const std::vector<int64_t>& user_ids, Kind kind,
                                                        const std::string& id);
  // Users who can see a scope: the user of "u:<id>", the members of a live space.
  StoreResult<std::vector<int64_t>> scope_users(const std::string& scope);
  // The newest updatedAt of the users' tombstones for a record, if any.
  virtual StoreResult<std::optional<int64_t>> newest_revocation(const std::vector<int64_t>& user_ids, Kind kind,
                                                                 const std::string& id) = 0;
  virtual StoreStatus drop_revocations(const std::vector<int64_t>& user_ids, Kind kind, const std::string& id) = 0;
  // The members of a live space by id (none once it is deleted).
  virtual StoreResult<std::vector<int64_t>> space_user_ids(const std::string& space_id) = 0;
  virtual StoreResult<std::optional<SpaceInfo>> space(const std::string& id) = 0;
  // Who moved a notebook into a space.
  virtual StoreResult<std::optional<int64_t>> mover(const std::string& space_id, const std::string& notebook_id) = 0;
  virtual StoreStatus set_mover(const std::string& space_id, const std::string& notebook_id, int64_t user_id) = 0;
  // Space changes inside the same transaction as the record writes.
  virtual StoreStatus mark_space_deleted(const std::string& id, int64_t now) = 0;
  virtual StoreStatus add_member(const std::string& space_id, int64_t user_id, const std::string& role,
                                 int64_t now) = 0;
  // Live spaces of others that the user belongs to.
  virtual StoreResult<int64_t> memberships(int64_t user_id) = 0;
  virtual StoreStatus remove_member(const std::string& space_id, int64_t user_id) = 0;
  virtual StoreStatus commit() = 0;
};

struct Blob {
  std::string data;
};

class Storage {
 public:
  virtual ~Storage() = default;

  virtual StoreStatus ping() = 0;

  // Accounts. create_user answers nothing when the address is taken.
  virtual StoreResult<std::optional<int64_t>> create_user(const std::string& email, const std::string& pw_hash,
                                                          int64_t now) = 0;
  virtual StoreResult<std::optional<User>> find_user(const std::string& email) = 0;

  // Tokens, stored only as hashes; token() answers the user (without the
  // password hash) and the token's last use.
  virtual StoreStatus add_token(const std::string& token_hash, int64_t user_id, int64_t now) = 0;
  virtual StoreResult<std::optional<std::pair<User, int64_t>>> token(const std::string& token_hash) = 0;
  virtual StoreStatus touch_token(const std::string& token_hash, int64_t now) = 0;
  virtual StoreStatus remove_token(const std::string& token_hash) = 0;

  virtual StoreResult<std::optional<User>> find_user_id(int64_t user_id) = 0;

  // The live spaces the user belongs to.
  virtual StoreResult<std::vector<std::string>> member_spaces(int64_t user_id) = 0;
  // Deleted spaces the user belonged to: their tombstones still reach them.
  virtual StoreResult<std::vector<std::string>> deleted_member_spaces(int64_t user_id) = 0;
  // The user's live spaces with members, oldest first.
  virtual StoreResult<std::vector<SpaceInfo>> spaces_of(int64_t user_id) = 0;
  virtual StoreResult<std::optional<SpaceInfo>> space(const std::string& id) = 0;
  // Creates a space with its owner as first member, unless the owner already
  // owns `max_owned` live spaces: then answers false and stores nothing.
  virtual StoreResult<bool> create_space(const std::string& id, const std::string& name, int64_t owner_id,
                                         int64_t now, int64_t max_owned) = 0;
  virtual StoreStatus rename_space(const std::string& id, const std::string& name) = 0;

  // Shares.
  virtual StoreResult<std::optional<Share>> share(const std::string& token) = 0;
  virtual StoreResult<std::vector<Share>> shares_of_note(const std::string& note_id) = 0;
  virtual StoreStatus add_share(const Share& share, const std::string& scope, int64_t now) = 0;
  virtual StoreStatus remove_share(const std::string& token) = 0;

  // Calendar feed secrets, one per user.
  virtual StoreResult<std::optional<std::string>> calendar_secret(int64_t user_id) = 0;
  virtual StoreResult<std::optional<int64_t>> calendar_user(const std::string& secret) = 0;
  virtual StoreStatus set_calendar_secret(int64_t user_id, const std::string& secret) = 0;
  // The users who belong to a space (none once it is deleted).
  virtual StoreResult<std::vector<int64_t>> space_user_ids(const std::string& space_id) = 0;

  // Records.
  virtual StoreResult<int64_t> max_rev() = 0;
  virtual StoreResult<std::unique_ptr<WriteTxn>> begin_write() = 0;
  // Up to `limit` rows of one kind in `scopes`, and the user's own
  // tombstones, with after < rev <= upto, by rev.
  virtual StoreResult<std::vector<FeedRow>> feed(int64_t user_id, const std::vector<std::string>& scopes, Kind kind,
                                                 int64_t after, int64_t upto, int limit) = 0;
  // Up to `limit` entries of every kind in `scopes`, and the user's own
  // tombstones, with after < rev <= upto, by rev. Each scope is read through
  // its (scope, rev) index, so the cost follows `limit`, not the account.
  virtual StoreResult<std::vector<FeedKey>> feed_keys(int64_t user_id, const std::vector<std::string>& scopes,
                                                      int64_t after, int64_t upto, int limit) = 0;
  // Every row of one kind in `scopes`, in no particular order.
  virtual StoreStatus scan(const std::vector<std::string>& scopes, Kind kind,
                           const std::function<StoreStatus(const ScopedRow&)>& fn) = 0;
  virtual StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                        const std::vector<std::string>& scopes) = 0;
  // Ids of live attachments in `scopes` whose file is missing, after `after_id`.
  virtual StoreResult<std::vector<std::string>> missing_blobs(const std::vector<std::string>& scopes,
                                                              const std::string& after_id, int limit) = 0;

  // Files of attachments.
  virtual StoreStatus put_blob(const std::string& scope, const std::string& att_id, std::string_view data) = 0;
  virtual StoreResult<std::optional<Blob>> get_blob(const std::string& scope, const std::string& att_id) = 0;
};

// The scope of a user's own records and that of a space.
std::string user_scope(int64_t user_id);
std::string space_scope(const std::string& space_id);
// "u:<user>" and the scopes of the user's live spaces.
StoreResult<std::vector<std::string>> visible_scopes(Storage& storage, int64_t user_id);
// The scopes of deleted spaces the user belonged to.
StoreResult<std::vector<std::string>> deleted_space_scopes(Storage& storage, int64_t user_id);
// Users who can see a scope (as WriteTxn::scope_users, outside a write).
StoreResult<std::vector<int64_t>> scope_users(Storage& storage, const std::string& scope);
// The user of a token used within `lifetime_ms`; its last use is refreshed
// (at most once an hour), an expired token is removed.
StoreResult<std::optional<User>> user_of_token(Storage& storage, const std::string& token_hash, int64_t now,
                                               int64_t lifetime_ms);

// Opens (and creates or migrates) the SQLite database at `path`.
StoreResult<std::unique_ptr<Storage>> open_sqlite_storage(const std::string& path, int readers);
// True for a "postgresql://" or "postgres://" connection string.
bool is_postgres_url(const std::string& db);
// Connects to PostgreSQL and creates or migrates the schema.
StoreResult<std::unique_ptr<Storage>> open_postgres_storage(const std::string& url, int readers);
// The transaction-level advisory lock PostgreSQL writers hold from reading the
// revision counter to the commit ("pxrev").
inline constexpr int64_t kPgRevisionLock = 7370488309366;

}  // namespace pelvarix::server
