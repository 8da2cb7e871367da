#include "app/state/app_state.h"

#include <exception>

namespace pelvarix::state {

AppState::AppState(Store store, std::unique_ptr<SecretStore> secrets)
    : store_(std::move(store)), secrets_(std::move(secrets)) {
  if (!secrets_) secrets_ = std::make_unique<MetaSecretStore>();
  // Reads fall back to the store lock when the file cannot be opened twice.
  if (auto reader = Store::open_reader(store_.dir()); reader.ok()) reader_.emplace(std::move(reader).value());
}

AppState::Guard::Guard(AppState& state)
    : state_(&state), lock_(state.store_mutex_), exceptions_(std::uncaught_exceptions()) {}

AppState::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned_.store(true);
}

}  // namespace pelvarix::state
