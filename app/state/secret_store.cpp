#include "app/commands/secret_store.h"

#include "app/commands/app_state.h"

namespace pelvarix::commands {
namespace {

std::string meta_key(std::string_view name) { return "secret." + std::string(name); }

}  // namespace

Result<std::optional<std::string>, std::string> MetaSecretStore::get(AppState& state, std::string_view name) {
  auto value = state.with_store([&](Store& store) { return store.meta_get(meta_key(name)); });
  if (!value.ok()) return Err{value.error().text()};
  return std::move(value).value();
}

Result<void, std::string> MetaSecretStore::set(AppState& state, std::string_view name, std::string_view secret) {
  auto r = state.with_store([&](Store& store) { return store.meta_set(meta_key(name), secret); });
  if (!r.ok()) return Err{r.error().text()};
  return {};
}

}  // namespace pelvarix::commands
