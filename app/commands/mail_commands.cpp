// The mail settings commands. The secret store is only ever used outside
// the store lock, so a keyring that waits to be unlocked holds up nothing
// but the command that asked it.
#include "app/commands/bodies.h"
#include "app/commands/answers.h"
#include "app/mail/import.h"
#include "app/state/mail_settings.h"
#include "core/json/write.h"

namespace pelvarix::commands {

using state::kMailPasswordSecret;
using state::SecretStore;

namespace {
// Set once a password went to the secret store, so the page can say that
// one is kept without the secret store being asked.
constexpr std::string_view kMailPasswordMark = "mail_password_stored";
}  // namespace

namespace body {

Outcome mail_settings(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  bool stored = false;
  // The secret store is not asked here: it may wait to be unlocked.
  MailSettings m = s->with_store([&](Store& store) {
    auto mark = store.meta_get(kMailPasswordMark);
    stored = mark.ok() && mark->has_value();
    MailSettings loaded = pelvarix::load_mail_settings(store);
    // The page shows lastError as soon as it has it.
    if (loaded.last_error) (void)mail::note_report_shown(store);
    return loaded;
  });
  stored = stored || !m.password.empty();
  // The password never goes to the page, only whether one is kept; saving
  // an empty one keeps it.
  m.password.clear();
  std::string text;
  {
    json::ObjectWriter w(text);
    json::write_fields(w, m);
    w.field("passwordStored", stored);
  }
  return text;
}

Outcome save_mail_settings(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(MailSettings incoming, c.record<MailSettings>("settings", [](const json::Value& v) {
    return json::read_mail_settings(v, true);
  }));
  SecretStore& secrets = s->secrets();

  // The password to put into the secret store, if any: the one sent, or a
  // password still kept in an older record while the secret store has none.
  std::string password = std::move(incoming.password);
  if (password.empty()) {
    std::string older = s->with_store([](Store& store) { return pelvarix::load_mail_settings(store).password; });
    if (!older.empty()) {
      PX_ASSIGN(std::optional<std::string> kept, secrets.get(*s, kMailPasswordSecret));
      if (!kept) password = std::move(older);
    }
  }
  std::optional<std::string> previous;
  if (!password.empty()) {
    if (auto before = secrets.get(*s, kMailPasswordSecret); before.ok()) previous = std::move(before).value();
    PX_TRY(secrets.set(*s, kMailPasswordSecret, password));
  }

  // The record without the password, read, merged and written under one
  // hold of the lock, so the mail check's fields are never lost.
  const StoreStatus written = s->with_store([&](Store& store) {
    const MailSettings stored = pelvarix::load_mail_settings(store);
    incoming.last_check_at = stored.last_check_at;
    incoming.last_error = stored.last_error;
    incoming.password.clear();
    StoreStatus status = pelvarix::store_mail_settings(store, incoming);
    if (status.ok() && !password.empty()) (void)store.meta_set(kMailPasswordMark, "1");
    return status;
  });
  if (!written.ok()) {
    // The password that was stored before comes back with the old record.
    if (previous && *previous != password) (void)secrets.set(*s, kMailPasswordSecret, *previous);
    return Err{written.error().text()};
  }
  return kNull;
}

Outcome check_mail_now(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  auto made = mail::check_mail(*s, &c.shell(), mail::MailConnector::standard());
  if (!made.ok()) return Err{std::move(made).error()};
  return std::to_string(made.value());
}

}  // namespace body
}  // namespace pelvarix::commands
