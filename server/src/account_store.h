// Accounts and their sign-in tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"

namespace pelvarix::server {

struct User {
  int64_t id = 0;
  std::string email;
  std::string pw_hash;
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // create_user answers nothing when the address is taken.
  virtual StoreResult<std::optional<int64_t>> create_user(const std::string& email, const std::string& pw_hash,
                                                          int64_t now) = 0;
  // The account stored under exactly `email`, byte for byte.
  virtual StoreResult<std::optional<User>> find_user_exact(const std::string& email) = 0;
  // Every account whose address has the key `key` (auth.h, email_key), in id
  // order: older accounts may share one, of which only the first holds it.
  virtual StoreResult<std::vector<User>> find_users_by_key(const std::string& key) = 0;
  virtual StoreResult<std::optional<User>> find_user_id(int64_t user_id) = 0;

  // Tokens, stored only as hashes; token() answers the user (without the
  // password hash) and the token's last use.
  virtual StoreStatus add_token(const std::string& token_hash, int64_t user_id, int64_t now) = 0;
  virtual StoreResult<std::optional<std::pair<User, int64_t>>> token(const std::string& token_hash) = 0;
  virtual StoreStatus touch_token(const std::string& token_hash, int64_t now) = 0;
  virtual StoreStatus remove_token(const std::string& token_hash) = 0;
};

// The accounts a typed address names at sign-in and among a space's
// members: the one stored as exactly that text (without the white space
// around it) alone; else those whose address reads as it in any case or
// composition, in id order. None when the address is not one.
StoreResult<std::vector<User>> accounts_named(AccountStore& accounts, std::string_view typed);

// The user of a token used within `lifetime_ms`; its last use is refreshed
// (at most once an hour), an expired token is removed.
StoreResult<std::optional<User>> user_of_token(AccountStore& accounts, const std::string& token_hash, int64_t now,
                                               int64_t lifetime_ms);

}  // namespace pelvarix::server
