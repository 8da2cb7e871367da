// Where secrets (the IMAP password) are kept, away from the records that
// reach the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace pelvarix::state {

class AppState;

// Called without the store lock: a store outside the database may take long
// (a keyring waiting to be unlocked) and must not hold up other commands;
// one inside the database takes the lock itself. Errors are display texts.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<std::string>, std::string> get(AppState& state, std::string_view name) = 0;
  virtual Result<void, std::string> set(AppState& state, std::string_view name, std::string_view secret) = 0;
};

// Keeps secrets in the meta table of the store, inside the private data
// folder, under "secret." followed by the name.
class MetaSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>, std::string> get(AppState& state, std::string_view name) override;
  Result<void, std::string> set(AppState& state, std::string_view name, std::string_view secret) override;
};

inline constexpr std::string_view kMailPasswordSecret = "mail_password";

}  // namespace pelvarix::state
