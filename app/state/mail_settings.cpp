/*
 * Reads the record under the store lock, then asks the secret store outside it; an error or absent
 * secret keeps the record's password.
 */
#include "app/state/mail_settings.h"

namespace pelvarix::state {

MailSettings load_mail_settings(AppState& state) {
  MailSettings m = state.with_store([](Store& store) { return pelvarix::load_mail_settings(store); });
  auto secret = state.secrets().get(state, kMailPasswordSecret);
  if (secret.ok() && secret->has_value()) m.password = **secret;
  return m;
}

}  // namespace pelvarix::state
