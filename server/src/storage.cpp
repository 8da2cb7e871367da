// The engine-neutral parts of the stores: what combines an engine's answers.
#include "server/src/storage.h"

#include <charconv>

namespace pelvarix::server {

// Gives the JSON key each kind is listed under in a sync reply; the empty string is reached only
// for a value outside the enum.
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

// Scope strings take the form "u:<id>" for a user (user 42 gives "u:42") and "s:<id>" for a space;
// users_of_scope parses these prefixes back, so the two formats must stay in step.
std::string user_scope(int64_t user_id) { return "u:" + std::to_string(user_id); }
std::string space_scope(const std::string& space_id) { return "s:" + space_id; }

namespace {

template <class Spaces>
StoreResult<std::vector<std::string>> visible_scopes_of(Spaces& spaces, int64_t user_id) {
  // The user's own scope always comes first. The push code takes `front()` as the target for
  // personal records, so spaces must only be appended after it.
  std::vector<std::string> scopes{user_scope(user_id)};
  PX_ASSIGN(auto ids, spaces.member_spaces(user_id));
  for (const auto& s : ids) scopes.push_back(space_scope(s));
  return scopes;
}

template <class Spaces>
StoreResult<std::vector<std::string>> deleted_space_scopes_of(Spaces& spaces, int64_t user_id) {
  std::vector<std::string> scopes;
  PX_ASSIGN(auto ids, spaces.deleted_member_spaces(user_id));
  for (const auto& s : ids) scopes.push_back(space_scope(s));
  return scopes;
}

}  // namespace

// The overloads for a plain read and for a write transaction share one template, so the two cannot
// drift apart.
StoreResult<std::vector<std::string>> visible_scopes(SpaceStore& spaces, int64_t user_id) {
  return visible_scopes_of(spaces, user_id);
}

StoreResult<std::vector<std::string>> visible_scopes(SpaceWrites& spaces, int64_t user_id) {
  return visible_scopes_of(spaces, user_id);
}

StoreResult<std::vector<std::string>> deleted_space_scopes(SpaceStore& spaces, int64_t user_id) {
  return deleted_space_scopes_of(spaces, user_id);
}

StoreResult<std::vector<std::string>> deleted_space_scopes(SpaceWrites& spaces, int64_t user_id) {
  return deleted_space_scopes_of(spaces, user_id);
}

StoreResult<std::optional<User>> user_of_token(AccountStore& accounts, const std::string& token_hash, int64_t now,
                                               int64_t lifetime_ms) {
  // The token lookup answers the user together with the time the token was last used.
  PX_ASSIGN(auto found, accounts.token(token_hash));
  if (!found) return std::optional<User>();
  const int64_t last_used = found->second;
  // A token idle longer than its lifetime is deleted here and answers no user. With a lifetime of
  // 1000, last use at 0 and now at 1001, it is removed.
  if (now - last_used > lifetime_ms) {
    PX_TRY(accounts.remove_token(token_hash));
    return std::optional<User>();
  }
  // Refresh the sliding expiry at most once an hour per token.
  if (now - last_used > 3600 * 1000) PX_TRY(accounts.touch_token(token_hash, now));
  return std::optional<User>(std::move(found->first));
}

StoreResult<std::vector<SpaceInfo>> SpaceStore::spaces_of(int64_t user_id) {
  // Ids come oldest membership first. An id whose space lookup answers none is skipped rather than
  // failing.
  PX_ASSIGN(auto ids, member_spaces_by_age(user_id));
  std::vector<SpaceInfo> out;
  for (const auto& id : ids) {
    PX_ASSIGN(auto sp, space(id));
    if (sp) out.push_back(std::move(*sp));
  }
  return out;
}

StoreResult<bool> SpaceStore::create_space(const std::string& id, const std::string& name, int64_t owner_id,
                                           int64_t now, int64_t max_owned) {
  // The count and the inserts run in one write_spaces call, so the limit check and the new space
  // stay together. With max_owned 3 and 3 already owned, it answers false and writes nothing.
  return write_spaces(owner_id, [&](SpaceWrites& spaces) -> StoreResult<bool> {
    PX_ASSIGN(const int64_t owned, spaces.owned_spaces(owner_id));
    if (owned >= max_owned) return false;
    PX_TRY(spaces.add_space(id, name, owner_id, now));
    PX_TRY(spaces.add_member(id, owner_id, "owner", now));
    return true;
  });
}

StoreResult<std::optional<int64_t>> WriteTxn::take_revocations(const std::vector<int64_t>& user_ids, Kind kind,
                                                               const std::string& id) {
  // An empty user list answers none without a query.
  if (user_ids.empty()) return std::optional<int64_t>();
  PX_ASSIGN(auto newest, newest_revocation(user_ids, kind, id));
  // The newest entry is read before all of them are dropped, so the caller still gets it.
  if (newest) PX_TRY(drop_revocations(user_ids, kind, id));
  return newest;
}

namespace {

// The user of "u:<id>", the members of a live space "s:<id>" as `members`
// answers them, nobody for anything else.
template <class Members>
StoreResult<std::vector<int64_t>> users_of_scope(const std::string& scope, Members&& members) {
  // The whole rest of a "u:" scope must be a number. "u:12x" and a bare "u:" are errors, not an
  // empty list.
  if (scope.rfind("u:", 0) == 0) {
    int64_t id = 0;
    const char* b = scope.data() + 2;
    const char* e = scope.data() + scope.size();
    auto [p, ec] = std::from_chars(b, e, id);
    if (ec != std::errc() || p != e) return Err{StoreError::db("bad scope " + scope)};
    return std::vector<int64_t>{id};
  }
  // Any scope that is neither a user's nor a space's has no users.
  if (scope.rfind("s:", 0) != 0) return std::vector<int64_t>();
  return members(scope.substr(2));
}

}  // namespace

StoreResult<std::vector<int64_t>> WriteTxn::scope_users(const std::string& scope) {
  return users_of_scope(scope, [this](const std::string& space) { return spaces().space_user_ids(space); });
}

// Keeps, in input order, only the ids that at least one scope holds.
StoreResult<std::vector<std::string>> WriteTxn::held_ids(Kind kind, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    PX_ASSIGN(auto holders, scopes_holding(kind, id));
    if (!holders.empty()) out.push_back(id);
  }
  return out;
}

StoreStatus WriteTxn::restamp_all(const std::string& scope, Kind kind, const std::vector<std::string>& ids) {
  for (const auto& id : ids) PX_TRY(restamp(scope, kind, id));
  return {};
}

StoreResult<std::vector<ScopedRow>> WriteTxn::rows_among(const std::string& scope, Kind kind,
                                                         const std::vector<std::string>& keys, bool by_parent) {
  std::vector<ScopedRow> out;
  for (const auto& key : keys) {
    // With `by_parent` the keys are parent ids and every child row in the scope is gathered.
    // Otherwise each key is an id looked up in this scope alone, and ids it does not hold are
    // skipped.
    if (by_parent) {
      PX_ASSIGN(auto children, rows(scope, kind, key));
      for (auto& row : children) out.push_back(std::move(row));
      continue;
    }
    PX_ASSIGN(auto rec, find(kind, key, {scope}));
    if (rec) out.push_back(ScopedRow{scope, kind, key, rec->parent_id, rec->updated_at, rec->deleted, rec->json});
  }
  return out;
}

// The same parsing as WriteTxn::scope_users, but it asks the space store outside any transaction.
StoreResult<std::vector<int64_t>> scope_users(SpaceStore& spaces, const std::string& scope) {
  return users_of_scope(scope, [&spaces](const std::string& space) { return spaces.space_user_ids(space); });
}

}  // namespace pelvarix::server
