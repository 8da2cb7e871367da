// Commands whose bodies come with the sync, mail and clipping, and import
// and export subsystems. Each reads its arguments as the command table says
// and hands them to its subsystem, which is not available yet.
#include "app/commands/bodies.h"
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
  PX_TRY(c.state());
  PX_TRY(c.text("server"));
  PX_TRY(c.text("email"));
  PX_TRY(c.text("password"));
  PX_TRY(c.boolean("register"));
  return sync_subsystem();
}

Outcome account_status(Call& c) {
  PX_TRY(c.state());
  return sync_subsystem();
}

Outcome account_logout(Call& c) {
  PX_TRY(c.state());
  return sync_subsystem();
}

Outcome sync_now(Call& c) {
  PX_TRY(c.state());
  return sync_subsystem();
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
  PX_TRY(c.state());
  return sync_subsystem();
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
