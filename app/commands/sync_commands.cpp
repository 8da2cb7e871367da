// The account, sync, sharing, spaces and live-channel commands: each reads
// its arguments and calls the sync client.
#include "app/commands/bodies.h"
#include "app/commands/answers.h"
#include "app/sync/account.h"
#include "app/sync/live.h"
#include "app/sync/relay.h"
#include "app/sync/round.h"
#include "app/sync/sharing.h"
#include "core/json/args.h"
#include "core/json/write.h"

namespace pelvarix::commands {
namespace body {

// This command is registered as Async in the command table, like every command in this file except
// account_status, account_logout, cancel_login and live_url.
Outcome account_login(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  sync::LoginRequest req;
  PX_ASSIGN(req.server, c.text("server"));
  PX_ASSIGN(req.email, c.text("email"));
  PX_ASSIGN(req.password, c.text("password"));
  PX_ASSIGN(req.register_account, c.boolean("register"));
  PX_ASSIGN(std::optional<std::string> attempt, c.opt_text("attempt"));
  sync::LoginControl control;
  // Without an attempt id, control keeps no on_sent callback, so no login-phase event is sent.
  if (attempt) {
    control.attempt = *attempt;
    // The page tells "waiting for the server" from "connecting".
    std::string payload;
    {
      json::ObjectWriter w(payload);
      w.field("attempt", *attempt);
      w.field("phase", std::string("waiting"));
    }
    ShellPort& shell = c.shell();
    // The callback holds shell by reference and payload by copy. An exception from emit is
    // swallowed here, so it never escapes into the login code that calls on_sent.
    control.on_sent = [&shell, payload] {
      try {
        shell.emit("login-phase", payload);
      } catch (...) {
        // Nobody to tell.
      }
    };
  }
  // A failed login returns its error before any round is started.
  auto status = sync::account_login(*s, req, {}, control);
  if (!status.ok()) return Err{std::move(status).error()};
  // The first round runs like any later one, after the answer.
  sync::start_round(*s, c.shell());
  return sync::to_json(*status);
}

Outcome cancel_login(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string attempt, c.text("attempt"));
  s->cancel_login(attempt);
  // The JSON literal null is the success answer of the commands that return nothing.
  return std::string("null");
}

Outcome account_status(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(auto status, sync::account_status(*s));
  return sync::to_json(status);
}

Outcome account_logout(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  return answer(s->with_store([](Store& store) { return sync::account_logout(store); }));
}

Outcome sync_now(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  // While a round runs, the answer says so at once.
  sync::RoundOptions options;
  options.wait_for_running = std::chrono::milliseconds(0);
  auto summary = sync::sync_round(*s, &c.shell(), options);
  if (!summary.ok()) return Err{std::move(summary).error()};
  return sync::to_json(*summary);
}

Outcome share_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  auto url = sync::share_note(*s, &c.shell(), id);
  if (!url.ok()) return Err{std::move(url).error()};
  std::string out;
  // The share URL goes back as a JSON string, quoted and escaped by write_string.
  json::write_string(out, *url);
  return out;
}

Outcome unshare_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  if (auto r = sync::unshare_note(*s, &c.shell(), id); !r.ok()) return Err{std::move(r).error()};
  return std::string("null");
}

Outcome move_notebook_to_space(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  // spaceId may be absent, in which case an empty optional is passed on to move_notebook_to_space.
  PX_ASSIGN(std::optional<std::string> space_id, c.opt_text("spaceId"));
  if (auto r = sync::move_notebook_to_space(*s, &c.shell(), id, space_id); !r.ok()) return Err{std::move(r).error()};
  return std::string("null");
}

Outcome server_request(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string method, c.text("method"));
  PX_ASSIGN(std::string path, c.text("path"));
  PX_ASSIGN(std::optional<json::Value> body, c.opt_value("body"));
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
  // When the store holds no live URL, the answer is JSON null rather than a failure.
  if (!url) return kNull;
  std::string out;
  json::write_string(out, *url);
  return out;
}

}  // namespace body
}  // namespace pelvarix::commands
