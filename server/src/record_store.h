// Records by scope and revision, the feed and the files of attachments. A
// write transaction also carries, through its spaces(), the space changes
// made with its records.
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
#include "server/src/space_store.h"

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

// A stored record as the sync logic sees it.
struct StoredRecord {
  std::string scope;
  std::string parent_id;
  int64_t updated_at = 0;
  bool deleted = false;
  int64_t rev = 0;
  std::string json;
  // The revision at which the row was first stored; kept through updates,
  // moves and renames.
  int64_t first_rev = 0;
};

// A stored record with its kind and id.
struct KeyedRecord {
  Kind kind = Kind::Stack;
  std::string id;
  StoredRecord rec;
};

// A user's own tombstone with its key.
struct UserTombstone {
  int64_t user_id = 0;
  Kind kind = Kind::Stack;
  std::string id;
  StoredRecord rec;  // scope and parent empty; rev 0 when held back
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
  // Ids of the rows of one kind in a scope, by revision.
  virtual StoreResult<std::vector<std::string>> ids(const std::string& scope, Kind kind) = 0;
  // Gives a row a fresh revision, so every reader of the scope gets it again.
  virtual StoreResult<int64_t> restamp(const std::string& scope, Kind kind, const std::string& id) = 0;
  // The same for these rows of one kind, in this order.
  virtual StoreStatus restamp_all(const std::string& scope, Kind kind, const std::vector<std::string>& ids);
  // A per-user tombstone for a record the user can no longer see.
  virtual StoreStatus revoke(int64_t user_id, Kind kind, const std::string& id, int64_t updated_at,
                             const std::string& json) = 0;
  // The same tombstone held back: kept with revision 0, so no feed carries
  // it until revoke() writes it again.
  virtual StoreStatus hold_revocation(int64_t user_id, Kind kind, const std::string& id, int64_t updated_at,
                                      const std::string& json) = 0;
  // The user's own tombstone for a record they can no longer see (scope and
  // parent left empty); held back when its rev is 0.
  virtual StoreResult<std::optional<StoredRecord>> revocation(int64_t user_id, Kind kind, const std::string& id) = 0;
  // Every scope holding a row of this kind and id, deleted or not.
  virtual StoreResult<std::vector<std::string>> scopes_holding(Kind kind, const std::string& id) = 0;
  // Ids of the rows of this kind in `scope` that one of `others` holds too.
  virtual StoreResult<std::vector<std::string>> ids_also_in(const std::string& scope, Kind kind,
                                                            const std::vector<std::string>& others) = 0;
  // Of the rows of this kind in `scope`, the ids the users hold tombstones
  // for, each with the newest updatedAt of those tombstones.
  virtual StoreResult<std::vector<std::pair<std::string, int64_t>>> newest_revocations_in(
      const std::vector<int64_t>& user_ids, const std::string& scope, Kind kind) = 0;
  // Every row whose kind and id more than one scope holds, by kind, id and
  // scope.
  virtual StoreResult<std::vector<KeyedRecord>> records_in_several_scopes() = 0;
  // Every row, and every user's tombstone, whose updatedAt is after `t`.
  virtual StoreResult<std::vector<KeyedRecord>> records_stamped_after(int64_t t) = 0;
  virtual StoreResult<std::vector<UserTombstone>> tombstones_stamped_after(int64_t t) = 0;
  // Deleted rows (users' tombstones) of one kind after the key (scope, id)
  // ((user, id)), by that key, at most `limit`.
  virtual StoreResult<std::vector<KeyedRecord>> deleted_records_after(Kind kind, const std::string& scope,
                                                                      const std::string& id, int limit) = 0;
  virtual StoreResult<std::vector<UserTombstone>> revocations_after(Kind kind, int64_t user_id, const std::string& id,
                                                                    int limit) = 0;
  // Another text of a row (a user's tombstone) in the same form; its
  // revision stays.
  virtual StoreStatus set_record_json(const std::string& scope, Kind kind, const std::string& id,
                                      const std::string& json) = 0;
  virtual StoreStatus set_revocation_json(int64_t user_id, Kind kind, const std::string& id,
                                          const std::string& json) = 0;
  // Of these ids, those that a row of this kind holds in any scope.
  virtual StoreResult<std::vector<std::string>> held_ids(Kind kind, const std::vector<std::string>& ids);
  // Rows of one kind in a scope whose id (or, with `by_parent`, parent) is
  // one of `keys`.
  virtual StoreResult<std::vector<ScopedRow>> rows_among(const std::string& scope, Kind kind,
                                                         const std::vector<std::string>& keys, bool by_parent);
  // Gives a row another id with a fresh revision (its text is left as it
  // is); an attachment's file goes along, a note's shares in its scope, and
  // who moved a notebook into its space.
  virtual StoreResult<int64_t> rename(Kind kind, const std::string& scope, const std::string& from_id,
                                      const std::string& to_id) = 0;
  // Ends the shares whose scope no longer holds their note or whose creator
  // cannot see it, and of several shares of one record all but the oldest.
  virtual StoreStatus end_stray_shares() = 0;
  // Whether the flag is set in meta; clears it.
  virtual StoreResult<bool> take_flag(const std::string& key) = 0;
  // A number the server keeps in meta under `key`, and setting it.
  virtual StoreResult<std::optional<int64_t>> meta_value(const std::string& key) = 0;
  virtual StoreStatus set_meta_value(const std::string& key, int64_t value) = 0;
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
  // Space changes made in this transaction, with its record writes.
  virtual SpaceWrites& spaces() = 0;
  virtual StoreStatus commit() = 0;
};

struct Blob {
  std::string data;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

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
  // Ids and updatedAt of the user's tombstones of one kind held back
  // (WriteTxn::hold_revocation).
  virtual StoreResult<std::vector<std::pair<std::string, int64_t>>> held_revocations(int64_t user_id, Kind kind) = 0;
  // A number the server keeps in meta under `key`.
  virtual StoreResult<std::optional<int64_t>> meta_value(const std::string& key) = 0;
  // Ids of live attachments in `scopes` whose file is missing, after `after_id`.
  virtual StoreResult<std::vector<std::string>> missing_blobs(const std::vector<std::string>& scopes,
                                                              const std::string& after_id, int limit) = 0;

  // Files of attachments.
  virtual StoreStatus put_blob(const std::string& scope, const std::string& att_id, std::string_view data) = 0;
  virtual StoreResult<std::optional<Blob>> get_blob(const std::string& scope, const std::string& att_id) = 0;
};

}  // namespace pelvarix::server
