/*
 * Keeps each secret as a meta row keyed "secret.<name>", read and written under the store lock.
 */
#include "app/state/secret_store.h"

#include "app/state/app_state.h"

namespace pelvarix::state {
namespace {

std::string meta_key(std::string_view name) { return "secret." + std::string(name); }

}  // namespace

Result<std::optional<std::string>, std::string> MetaSecretStore::get(AppState& state, std::string_view name) {
  // An error from the meta read passes on; otherwise the stored value is the secret.
  PX_ASSIGN(auto value, state.with_store([&](Store& store) { return store.meta_get(meta_key(name)); }));
  return value;
}

Result<void, std::string> MetaSecretStore::set(AppState& state, std::string_view name, std::string_view secret) {
  PX_TRY(state.with_store([&](Store& store) { return store.meta_set(meta_key(name), secret); }));
  return {};
}

}  // namespace pelvarix::state
