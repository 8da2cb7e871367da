// Spaces and their members, shared notes and calendar feed secrets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/store/error.h"

namespace pelvarix::server {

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

// Space changes inside one write transaction: the record store's (see
// WriteTxn::spaces) or one of their own (SpaceStore::write_spaces).
class SpaceWrites {
 public:
  virtual ~SpaceWrites() = default;
  // The members of a live space by id (none once it is deleted).
  virtual StoreResult<std::vector<int64_t>> space_user_ids(const std::string& space_id) = 0;
  virtual StoreResult<std::optional<SpaceInfo>> space(const std::string& id) = 0;
  // The live spaces the user belongs to, and the deleted ones, as this
  // transaction sees them.
  virtual StoreResult<std::vector<std::string>> member_spaces(int64_t user_id) = 0;
  virtual StoreResult<std::vector<std::string>> deleted_member_spaces(int64_t user_id) = 0;
  // Live spaces the user owns.
  virtual StoreResult<int64_t> owned_spaces(int64_t user_id) = 0;
  // Live spaces of others that the user belongs to.
  virtual StoreResult<int64_t> memberships(int64_t user_id) = 0;
  // A new space without members.
  virtual StoreStatus add_space(const std::string& id, const std::string& name, int64_t owner_id, int64_t now) = 0;
  // The space stays with its members; who moved notebooks in is forgotten.
  virtual StoreStatus mark_space_deleted(const std::string& id, int64_t now) = 0;
  virtual StoreStatus add_member(const std::string& space_id, int64_t user_id, const std::string& role,
                                 int64_t now) = 0;
  // The member's shares of the space's notes end with it.
  virtual StoreStatus remove_member(const std::string& space_id, int64_t user_id) = 0;
  // Who moved a notebook into a space.
  virtual StoreResult<std::optional<int64_t>> mover(const std::string& space_id, const std::string& notebook_id) = 0;
  virtual StoreStatus set_mover(const std::string& space_id, const std::string& notebook_id, int64_t user_id) = 0;
};

class SpaceStore {
 public:
  virtual ~SpaceStore() = default;

  // The live spaces the user belongs to.
  virtual StoreResult<std::vector<std::string>> member_spaces(int64_t user_id) = 0;
  // The same, oldest first.
  virtual StoreResult<std::vector<std::string>> member_spaces_by_age(int64_t user_id) = 0;
  // Deleted spaces the user belonged to: their tombstones still reach them.
  virtual StoreResult<std::vector<std::string>> deleted_member_spaces(int64_t user_id) = 0;
  // The user's live spaces with members, oldest first.
  StoreResult<std::vector<SpaceInfo>> spaces_of(int64_t user_id);
  virtual StoreResult<std::optional<SpaceInfo>> space(const std::string& id) = 0;
  // Creates a space with its owner as first member, unless the owner already
  // owns `max_owned` live spaces: then answers false and stores nothing.
  StoreResult<bool> create_space(const std::string& id, const std::string& name, int64_t owner_id, int64_t now,
                                 int64_t max_owned);
  // Runs `fn` in a write transaction of its own; those of one owner run one
  // after the other, also across server processes. Commits when `fn`
  // answers true, else stores nothing.
  virtual StoreResult<bool> write_spaces(int64_t owner_id,
                                         const std::function<StoreResult<bool>(SpaceWrites&)>& fn) = 0;
  virtual StoreStatus rename_space(const std::string& id, const std::string& name) = 0;
  // The users who belong to a space (none once it is deleted).
  virtual StoreResult<std::vector<int64_t>> space_user_ids(const std::string& space_id) = 0;

  // Shares.
  virtual StoreResult<std::optional<Share>> share(const std::string& token) = 0;
  virtual StoreResult<std::vector<Share>> shares_of_note(const std::string& note_id) = 0;
  virtual StoreStatus add_share(const Share& share, const std::string& scope, int64_t now) = 0;
  virtual StoreStatus remove_share(const std::string& token) = 0;

  // Calendar feed secrets, one per user.
  virtual StoreResult<std::optional<std::string>> calendar_secret(int64_t user_id) = 0;
  virtual StoreResult<std::optional<int64_t>> calendar_user(const std::string& secret) = 0;
  virtual StoreStatus set_calendar_secret(int64_t user_id, const std::string& secret) = 0;
};

// The scope of a user's own records and that of a space.
std::string user_scope(int64_t user_id);
std::string space_scope(const std::string& space_id);
// "u:<user>" and the scopes of the user's live spaces.
StoreResult<std::vector<std::string>> visible_scopes(SpaceStore& spaces, int64_t user_id);
// The same inside a write transaction. Write transactions run one at a time,
// so no join adds a scope between this read and the commit.
StoreResult<std::vector<std::string>> visible_scopes(SpaceWrites& spaces, int64_t user_id);
// The scopes of deleted spaces the user belonged to.
StoreResult<std::vector<std::string>> deleted_space_scopes(SpaceStore& spaces, int64_t user_id);
StoreResult<std::vector<std::string>> deleted_space_scopes(SpaceWrites& spaces, int64_t user_id);
// Users who can see a scope (as WriteTxn::scope_users, outside a write).
StoreResult<std::vector<int64_t>> scope_users(SpaceStore& spaces, const std::string& scope);

}  // namespace pelvarix::server
