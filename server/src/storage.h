// The server's storage behind one narrow interface: accounts, tokens,
// records by scope and revision, files. SQLite is the default engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"

namespace pelvarix::server {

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

// One feed row.
struct FeedRow {
  std::string id;
  int64_t rev = 0;
  std::string json;
};

// One write transaction (BEGIN IMMEDIATE); revisions become visible in order.
// Nothing is stored unless commit() succeeds.
class WriteTxn {
 public:
  virtual ~WriteTxn() = default;
  // The record with this id in the first of `scopes` that holds it.
  virtual StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                         const std::vector<std::string>& scopes) = 0;
  // Inserts or replaces the row (scope, kind, id); answers its new revision.
  virtual StoreResult<int64_t> put(const RecordWrite& rec) = 0;
  // Moves a row to another scope with a fresh revision.
  virtual StoreResult<int64_t> move(Kind kind, const std::string& id, const std::string& from,
                                    const std::string& to) = 0;
  virtual StoreStatus drop_blob(const std::string& scope, const std::string& att_id) = 0;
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

  // Tokens, stored only as hashes. find_token answers the user of a token used
  // within `lifetime_ms` and refreshes its last use; an expired one is removed.
  virtual StoreStatus add_token(const std::string& token_hash, int64_t user_id, int64_t now) = 0;
  virtual StoreResult<std::optional<User>> find_token(const std::string& token_hash, int64_t now,
                                                      int64_t lifetime_ms) = 0;

  // The spaces the user belongs to.
  virtual StoreResult<std::vector<std::string>> member_spaces(int64_t user_id) = 0;
  // The users who belong to a space (none once it is deleted).
  virtual StoreResult<std::vector<int64_t>> space_user_ids(const std::string& space_id) = 0;

  // Records.
  virtual StoreResult<int64_t> max_rev() = 0;
  virtual StoreResult<std::unique_ptr<WriteTxn>> begin_write() = 0;
  // Up to `limit` rows of one kind in `scopes` with after < rev <= upto, by rev.
  virtual StoreResult<std::vector<FeedRow>> feed(const std::vector<std::string>& scopes, Kind kind, int64_t after,
                                                 int64_t upto, int limit) = 0;
  virtual StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                        const std::vector<std::string>& scopes) = 0;
  // Ids of live attachments in `scopes` whose file is missing, after `after_id`.
  virtual StoreResult<std::vector<std::string>> missing_blobs(const std::vector<std::string>& scopes,
                                                              const std::string& after_id, int limit) = 0;

  // Files of attachments.
  virtual StoreStatus put_blob(const std::string& scope, const std::string& att_id, std::string_view data) = 0;
  virtual StoreResult<std::optional<Blob>> get_blob(const std::string& scope, const std::string& att_id) = 0;
};

// Opens (and creates or migrates) the SQLite database at `path`.
StoreResult<std::unique_ptr<Storage>> open_sqlite_storage(const std::string& path, int readers);

}  // namespace pelvarix::server
