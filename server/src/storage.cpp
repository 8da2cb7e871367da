#include "server/src/storage.h"

#include <charconv>

namespace pelvarix::server {

const char* kind_key(Kind k) {
  switch (k) {
    case Kind::Stack: return "stacks";
    case Kind::Notebook: return "notebooks";
    case Kind::Tag: return "tags";
    case Kind::Note: return "notes";
    case Kind::Attachment: return "attachments";
    case Kind::Template: return "templates";
    case Kind::SavedSearch: return "savedSearches";
  }
  return "";
}

std::string user_scope(int64_t user_id) { return "u:" + std::to_string(user_id); }
std::string space_scope(const std::string& space_id) { return "s:" + space_id; }

StoreResult<std::vector<std::string>> visible_scopes(Storage& storage, int64_t user_id) {
  std::vector<std::string> scopes{user_scope(user_id)};
  PX_ASSIGN(auto spaces, storage.member_spaces(user_id));
  for (const auto& s : spaces) scopes.push_back(space_scope(s));
  return scopes;
}

StoreResult<std::vector<std::string>> deleted_space_scopes(Storage& storage, int64_t user_id) {
  std::vector<std::string> scopes;
  PX_ASSIGN(auto spaces, storage.deleted_member_spaces(user_id));
  for (const auto& s : spaces) scopes.push_back(space_scope(s));
  return scopes;
}

StoreResult<std::optional<User>> user_of_token(Storage& storage, const std::string& token_hash, int64_t now,
                                               int64_t lifetime_ms) {
  PX_ASSIGN(auto found, storage.token(token_hash));
  if (!found) return std::optional<User>();
  const int64_t last_used = found->second;
  if (now - last_used > lifetime_ms) {
    PX_TRY(storage.remove_token(token_hash));
    return std::optional<User>();
  }
  // Refresh the sliding expiry at most once an hour per token.
  if (now - last_used > 3600 * 1000) PX_TRY(storage.touch_token(token_hash, now));
  return std::optional<User>(std::move(found->first));
}

StoreResult<std::optional<int64_t>> WriteTxn::take_revocations(const std::vector<int64_t>& user_ids, Kind kind,
                                                               const std::string& id) {
  if (user_ids.empty()) return std::optional<int64_t>();
  PX_ASSIGN(auto newest, newest_revocation(user_ids, kind, id));
  if (newest) PX_TRY(drop_revocations(user_ids, kind, id));
  return newest;
}

namespace {

// The user of "u:<id>", the members of a live space "s:<id>" as `members`
// answers them, nobody for anything else.
template <class Members>
StoreResult<std::vector<int64_t>> users_of_scope(const std::string& scope, Members&& members) {
  if (scope.rfind("u:", 0) == 0) {
    int64_t id = 0;
    const char* b = scope.data() + 2;
    const char* e = scope.data() + scope.size();
    auto [p, ec] = std::from_chars(b, e, id);
    if (ec != std::errc() || p != e) return Err{StoreError::db("bad scope " + scope)};
    return std::vector<int64_t>{id};
  }
  if (scope.rfind("s:", 0) != 0) return std::vector<int64_t>();
  return members(scope.substr(2));
}

}  // namespace

StoreResult<std::vector<int64_t>> WriteTxn::scope_users(const std::string& scope) {
  return users_of_scope(scope, [this](const std::string& space) { return space_user_ids(space); });
}

StoreResult<std::vector<int64_t>> scope_users(Storage& storage, const std::string& scope) {
  return users_of_scope(scope, [&storage](const std::string& space) { return storage.space_user_ids(space); });
}

}  // namespace pelvarix::server
