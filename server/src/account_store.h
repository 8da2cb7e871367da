// Accounts and their sign-in tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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
  virtual StoreResult<std::optional<User>> find_user(const std::string& email) = 0;
  virtual StoreResult<std::optional<User>> find_user_id(int64_t user_id) = 0;

  // Tokens, stored only as hashes; token() answers the user (without the
  // password hash) and the token's last use.
  virtual StoreStatus add_token(const std::string& token_hash, int64_t user_id, int64_t now) = 0;
  virtual StoreResult<std::optional<std::pair<User, int64_t>>> token(const std::string& token_hash) = 0;
  virtual StoreStatus touch_token(const std::string& token_hash, int64_t now) = 0;
  virtual StoreStatus remove_token(const std::string& token_hash) = 0;
};

// The user of a token used within `lifetime_ms`; its last use is refreshed
// (at most once an hour), an expired token is removed.
StoreResult<std::optional<User>> user_of_token(AccountStore& accounts, const std::string& token_hash, int64_t now,
                                               int64_t lifetime_ms);

}  // namespace pelvarix::server
