// The mail settings commands.
#include "app/commands/bodies.h"
#include "app/commands/body_support.h"
#include "app/commands/mail_settings.h"

namespace pelvarix::commands {

MailSettings load_mail_settings(Store& store, SecretStore& secrets) {
  MailSettings m = pelvarix::load_mail_settings(store);
  auto secret = secrets.get(store, kMailPasswordSecret);
  if (secret.ok() && secret->has_value()) m.password = **secret;
  return m;
}

Result<void, std::string> store_mail_settings(Store& store, SecretStore& secrets, const MailSettings& settings) {
  auto r = atomically(store, [&]() -> StoreStatus {
    auto put = secrets.set(store, kMailPasswordSecret, settings.password);
    if (!put.ok()) return Err{StoreError::invalid(put.error())};
    MailSettings without_password = settings;
    without_password.password.clear();
    return pelvarix::store_mail_settings(store, without_password);
  });
  if (!r.ok()) return Err{r.error().text()};
  return {};
}

namespace body {

Outcome mail_settings(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  MailSettings m;
  {
    auto g = s->lock();
    m = load_mail_settings(g.store(), g.secrets());
  }
  // The password never goes to the page; saving an empty one keeps it.
  m.password.clear();
  return to_json_text(m);
}

Outcome save_mail_settings(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(MailSettings incoming, c.record<MailSettings>("settings", [](const json::Value& v) {
    return json::read_mail_settings(v, false);
  }));
  auto g = s->lock();
  const MailSettings stored = load_mail_settings(g.store(), g.secrets());
  incoming.last_check_at = stored.last_check_at;
  incoming.last_error = stored.last_error;
  if (incoming.password.empty()) incoming.password = stored.password;
  PX_TRY(store_mail_settings(g.store(), g.secrets(), incoming));
  return kNull;
}

}  // namespace body
}  // namespace pelvarix::commands
