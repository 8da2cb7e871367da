// Where secrets (the IMAP password) are kept, away from the records that
// reach the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/store/store.h"

namespace pelvarix::commands {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The caller holds the store lock; implementations outside the database
  // ignore `store`. Errors are display texts.
  virtual Result<std::optional<std::string>, std::string> get(Store& store, std::string_view name) = 0;
  virtual Result<void, std::string> set(Store& store, std::string_view name, std::string_view secret) = 0;
};

// Keeps secrets in the meta table of the store, inside the private data
// folder, under "secret." followed by the name.
class MetaSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>, std::string> get(Store& store, std::string_view name) override;
  Result<void, std::string> set(Store& store, std::string_view name, std::string_view secret) override;
};

inline constexpr std::string_view kMailPasswordSecret = "mail_password";

}  // namespace pelvarix::commands
