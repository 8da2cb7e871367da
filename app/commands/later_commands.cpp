// Commands of the sync, mail, web clipping, import and export subsystems:
// each reads its arguments and calls its subsystem.
#include "app/commands/bodies.h"
#include "app/clip/web_clip.h"
#include "app/commands/body_support.h"
#include "app/mail/import.h"
#include "app/sync/account.h"
#include "app/sync/live.h"
#include "app/sync/relay.h"
#include "app/sync/round.h"
#include "app/sync/sharing.h"
#include "core/export/export_notes.h"
#include "core/json/args.h"
#include "core/json/write.h"

namespace pelvarix::commands {
namespace body {

// Reads the server, email, password and register flag; an error from account_login is passed back
// as it stands.
Outcome account_login(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  sync::LoginRequest req;
  PX_ASSIGN(req.server, c.text("server"));
  PX_ASSIGN(req.email, c.text("email"));
  PX_ASSIGN(req.password, c.text("password"));
  PX_ASSIGN(req.register_account, c.boolean("register"));
  auto status = sync::account_login(*s, req);
  if (!status.ok()) return Err{std::move(status).error()};
  // The first round runs like any later one, after the answer.
  sync::start_round(*s, c.shell());
  // The answer is the status from the login, not from the round started above.
  return sync::to_json(*status);
}

// Reads the account status under the store hold; a store error is answered with its display text.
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
  // The round runs inside this call with the shell passed in, and its summary is the answer.
  auto summary = sync::sync_round(*s, &c.shell());
  if (!summary.ok()) return Err{std::move(summary).error()};
  return sync::to_json(*summary);
}

Outcome share_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  auto url = sync::share_note(*s, &c.shell(), id);
  if (!url.ok()) return Err{std::move(url).error()};
  std::string out;
  // The share URL is answered as a JSON string.
  json::write_string(out, *url);
  return out;
}

Outcome unshare_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  if (auto r = sync::unshare_note(*s, &c.shell(), id); !r.ok()) return Err{std::move(r).error()};
  // Success carries no data and is answered with JSON null; leave_space and move_notebook_to_space
  // do the same.
  return std::string("null");
}

Outcome move_notebook_to_space(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  // spaceId is optional, and it is handed on absent or present as sync::move_notebook_to_space
  // takes it.
  PX_ASSIGN(std::optional<std::string> space_id, c.opt_text("spaceId"));
  if (auto r = sync::move_notebook_to_space(*s, &c.shell(), id, space_id); !r.ok()) return Err{std::move(r).error()};
  return std::string("null");
}

Outcome server_request(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string method, c.text("method"));
  PX_ASSIGN(std::string path, c.text("path"));
  PX_ASSIGN(std::optional<json::Value> body, c.opt_value("body"));
  // Method, path and optional JSON body are handed on as they are, and sync::server_request's own
  // Outcome is the answer.
  return sync::server_request(*s, method, path, body);
}

Outcome leave_space(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  if (auto r = sync::leave_space(*s, &c.shell(), id); !r.ok()) return Err{std::move(r).error()};
  return std::string("null");
}

Outcome live_url(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  auto url = s->with_store([](Store& store) { return sync::live_url(store); });
  // With no live URL the answer is JSON null rather than an error.
  if (!url) return kNull;
  std::string out;
  json::write_string(out, *url);
  return out;
}

Outcome check_mail_now(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  // Uses the standard mail connector and answers with the returned count as a bare JSON number.
  auto made = mail::check_mail(*s, &c.shell(), mail::MailConnector::standard());
  if (!made.ok()) return Err{std::move(made).error()};
  return std::to_string(made.value());
}

Outcome clip_url(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string url, c.text("url"));
  PX_ASSIGN(std::optional<std::string> notebook_id, c.opt_text("notebookId"));
  PX_ASSIGN(bool full_page, c.boolean("fullPage"));
  auto note = webclip::clip_url(*s, url, notebook_id, full_page);
  if (!note.ok()) return Err{std::move(note).error()};
  return to_json_text(*note);
}

Outcome export_notes(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(const std::vector<std::string> ids, c.text_list("ids"));
  PX_ASSIGN(const json::ExportFormat format, c.record<json::ExportFormat>("format", &json::read_export_format));
  PX_ASSIGN(const std::string path, c.text("path"));
  // Only Enex and Html are matched; every other format value exports as Markdown.
  const auto kind = format == json::ExportFormat::Enex   ? exporting::Format::Enex
                    : format == json::ExportFormat::Html ? exporting::Format::Html
                                                         : exporting::Format::Markdown;
  auto count = s->with_store([&](Store& store) { return exporting::export_notes(store, ids, kind, path); });
  if (!count.ok()) return Err{std::move(count).error()};
  // The answer is the count returned by export_notes.
  return std::to_string(*count);
}

}  // namespace body
}  // namespace pelvarix::commands
