// Spaces and their members, shared notes and calendar feed secrets.
#pragma once

#include <cstdint>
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
  virtual StoreResult<bool> create_space(const std::string& id, const std::string& name, int64_t owner_id,
                                         int64_t now, int64_t max_owned) = 0;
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
// The scopes of deleted spaces the user belonged to.
StoreResult<std::vector<std::string>> deleted_space_scopes(SpaceStore& spaces, int64_t user_id);
// Users who can see a scope (as WriteTxn::scope_users, outside a write).
StoreResult<std::vector<int64_t>> scope_users(SpaceStore& spaces, const std::string& scope);

}  // namespace pelvarix::server
