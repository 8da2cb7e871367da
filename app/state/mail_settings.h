// The mail settings with the password kept in the secret store.
#pragma once

#include "app/state/app_state.h"
#include "core/mail/settings.h"

namespace pelvarix::state {

// The stored settings with the password from the secret store (a password
// still found in the stored record serves while the secret store has none).
// Takes the store lock only to read the record; the secret store is asked
// without it. Never fails.
MailSettings load_mail_settings(AppState& state);

}  // namespace pelvarix::state
