// Secrets in the desktop's Secret Service (libsecret) when it answers in
// time, else in the store's meta table (the data folder is private).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/secret_store.h"

namespace pelvarix::platform {

class SecretServiceStore final : public state::SecretStore {
 public:
  // `probe_ms` bounds the first look for the service; `call_ms` each call.
  explicit SecretServiceStore(int probe_ms = 2000, int call_ms = 60000);

  Result<std::optional<std::string>, std::string> get(state::AppState& state, std::string_view name) override;
  Result<void, std::string> set(state::AppState& state, std::string_view name, std::string_view secret) override;

  // Whether the Secret Service is used; decided on first use.
  bool service_available();

 private:
  int probe_ms_;
  int call_ms_;
  std::once_flag probed_;
  bool available_ = false;
  state::MetaSecretStore fallback_;
};

}  // namespace pelvarix::platform
