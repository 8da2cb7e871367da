// Commands whose bodies come with the sync, mail and clipping, and import
// and export subsystems. The account and sync commands call the sync client;
// the others read their arguments and answer that they are not available yet.
#include "app/commands/bodies.h"
#include "app/commands/body_support.h"
#include "app/sync/account.h"
#include "app/sync/live.h"
#include "app/sync/round.h"
#include "core/json/args.h"

namespace pelvarix::commands {
namespace {

const std::string kNotAvailable = "Noch nicht verfügbar";

// The entry points of the three subsystems.
Outcome sync_subsystem() { return Err{kNotAvailable}; }
Outcome mail_clip_subsystem() { return Err{kNotAvailable}; }
Outcome import_export_subsystem() { return Err{kNotAvailable}; }

}  // namespace

namespace body {

Outcome account_login(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  sync::LoginRequest req;
  PX_ASSIGN(req.server, c.text("server"));
  PX_ASSIGN(req.email, c.text("email"));
  PX_ASSIGN(req.password, c.text("password"));
  PX_ASSIGN(req.register_account, c.boolean("register"));
  auto status = sync::account_login(*s, &c.shell(), req);
  if (!status.ok()) return Err{std::move(status).error()};
  return sync::to_json(*status);
}

Outcome account_status(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  auto status = s->with_store([](Store& store) { return sync::account_status_info(store); });
  if (!status.ok()) return Err{status.error().text()};
  return sync::to_json(*status);
}

Outcome account_logout(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  return answer(s->with_store([](Store& store) { return sync::account_logout(store); }));
}

Outcome sync_now(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  auto summary = sync::sync_round(*s, &c.shell());
  if (!summary.ok()) return Err{std::move(summary).error()};
  return sync::to_json(*summary);
}

Outcome share_note(Call& c) {
  PX_TRY(c.state());
  PX_TRY(c.text("id"));
  return sync_subsystem();
}

Outcome unshare_note(Call& c) {
  PX_TRY(c.state());
  PX_TRY(c.text("id"));
  return sync_subsystem();
}

Outcome move_notebook_to_space(Call& c) {
  PX_TRY(c.state());
  PX_TRY(c.text("id"));
  PX_TRY(c.opt_text("spaceId"));
  return sync_subsystem();
}

Outcome server_request(Call& c) {
  PX_TRY(c.state());
  PX_TRY(c.text("method"));
  PX_TRY(c.text("path"));
  PX_TRY(c.opt_value("body"));
  return sync_subsystem();
}

Outcome leave_space(Call& c) {
  PX_TRY(c.state());
  PX_TRY(c.text("id"));
  return sync_subsystem();
}

Outcome live_url(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  auto url = s->with_store([](Store& store) { return sync::live_url(store); });
  if (!url) return kNull;
  std::string out;
  json::write_string(out, *url);
  return out;
}

Outcome check_mail_now(Call& c) {
  PX_TRY(c.state());
  return mail_clip_subsystem();
}

Outcome clip_url(Call& c) {
  PX_TRY(c.state());
  PX_TRY(c.text("url"));
  PX_TRY(c.opt_text("notebookId"));
  PX_TRY(c.boolean("fullPage"));
  return mail_clip_subsystem();
}

Outcome import_files(Call& c) {
  PX_TRY(c.state());
  PX_TRY(c.text_list("paths"));
  PX_TRY(c.opt_text("notebookId"));
  return import_export_subsystem();
}

Outcome export_notes(Call& c) {
  PX_TRY(c.state());
  PX_TRY(c.text_list("ids"));
  PX_TRY(c.record<json::ExportFormat>("format", &json::read_export_format));
  PX_TRY(c.text("path"));
  return import_export_subsystem();
}

}  // namespace body
}  // namespace pelvarix::commands
