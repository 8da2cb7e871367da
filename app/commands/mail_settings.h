// The mail settings with the password kept in the secret store.
#pragma once

#include "app/commands/secret_store.h"
#include "core/mail/settings.h"

namespace pelvarix::commands {

// The stored settings with the password from the secret store (a password
// still found in the stored record serves while the secret store has none).
// The caller holds the store lock. Never fails.
MailSettings load_mail_settings(Store& store, SecretStore& secrets);

// Puts the password into the secret store and the record, without it, under
// "mail_settings"; nothing changes in the store on failure. The caller holds
// the store lock. The error is a display text.
Result<void, std::string> store_mail_settings(Store& store, SecretStore& secrets, const MailSettings& settings);

}  // namespace pelvarix::commands
