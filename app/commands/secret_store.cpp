/*
 * Stores secrets as meta entries of the store and turns the store's errors into their display
 * text.
 */
#include "app/commands/secret_store.h"

namespace pelvarix::commands {
namespace {

// kMailPasswordSecret becomes the key "secret.mail_password".
std::string meta_key(std::string_view name) { return "secret." + std::string(name); }

}  // namespace

Result<std::optional<std::string>, std::string> MetaSecretStore::get(Store& store, std::string_view name) {
  auto value = store.meta_get(meta_key(name));
  if (!value.ok()) return Err{value.error().text()};
  return std::move(value).value();
}

Result<void, std::string> MetaSecretStore::set(Store& store, std::string_view name, std::string_view secret) {
  auto r = store.meta_set(meta_key(name), secret);
  if (!r.ok()) return Err{r.error().text()};
  return {};
}

}  // namespace pelvarix::commands
