/*
 * Handles the sync account: its status is read from the store's meta keys, sign-in and
 * registration go to the server over HTTP, and a refused session or a logout is written back to
 * those keys. account_login normalizes the address, registers an optional cancellable attempt,
 * posts the credentials and turns transport failures into texts, probing the other scheme where
 * the handshake points to it. Only after a readable reply does it take the store lock and, in one
 * transaction, switch the account's revisions when the server or email differ, then write the new
 * server, token and email. start_round hands a sync round to the shell's worker pool and reports
 * its failure to the page.
 */
#include "app/sync/account.h"

#include <iostream>

#include "app/sync/http.h"
#include "app/sync/session.h"
#include "core/json/records.h"
#include "core/json/write.h"
#include "core/store/sync_state.h"

namespace pelvarix::sync {

// Fields are written in a fixed order; sessionEnded appears only when true, so the page finds it
// absent otherwise.
std::string to_json(const AccountStatus& s) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("loggedIn", s.logged_in);
  w.field("email", s.email);
  w.field("server", s.server);
  w.field("lastSyncAt", s.last_sync_at);
  w.field("pending", s.pending);
  w.field("firstPull", s.first_pull);
  if (s.session_ended) w.field("sessionEnded", true);
  return out;
}

// A failing read of sync_token counts as signed out, while every other failing read ends the call
// with its error. The session-ended flag is read only when signed out, so it never shows beside a
// token.
StoreResult<AccountStatus> account_status_info(Store& store) {
  AccountStatus s;
  auto token = store.meta_get("sync_token");
  s.logged_in = token.ok() && token->has_value();
  PX_ASSIGN(s.email, store.meta_get("sync_email"));
  PX_ASSIGN(s.server, server_base_url(store));
  PX_ASSIGN(auto last, store.meta_get("sync_last_at"));
  if (last) s.last_sync_at = parse_i64(*last);
  PX_ASSIGN(s.pending, pending_count(store));
  PX_ASSIGN(auto rev, store.meta_get("sync_rev"));
  // A first pull when signed in and sync_rev is absent, unreadable or zero: "0" gives true, "17"
  // gives false.
  s.first_pull = s.logged_in && (!rev || parse_i64(*rev).value_or(0) == 0);
  if (!s.logged_in) {
    PX_ASSIGN(auto ended, store.meta_get(kSessionEndedKey));
    s.session_ended = ended.has_value();
  }
  return s;
}

// The store part runs through with_store; the running-round flag is added afterwards, so a first
// pull that has already moved sync_rev past zero still reports first_pull until its round ends.
StoreResult<AccountStatus> account_status(state::AppState& state) {
  PX_ASSIGN(auto s, state.with_store([](Store& store) { return account_status_info(store); }));
  if (s.logged_in && state.first_pull_round().load()) s.first_pull = true;
  return s;
}

// The token goes first: if its delete fails, the flag is never set, and the status cannot say the
// session ended while a token remains.
StoreStatus end_session(Store& store) {
  PX_TRY(store.meta_delete("sync_token"));
  return store.meta_set(kSessionEndedKey, "1");
}

// The flag is cleared as well, so after a logout the status no longer reports a session ended by
// the server.
StoreStatus account_logout(Store& store) {
  PX_TRY(store.meta_delete("sync_token"));
  return store.meta_delete(kSessionEndedKey);
}

namespace {

struct AuthResponse {
  std::string token;
  std::string email;
};

// Only an object is accepted; keys other than token and email are ignored, a repeated token or
// email is an error, and both must be present. The English error forms "missing field `x`" and
// "duplicate field `x`" are the ones unreadable_problem turns into German sentences.
Result<AuthResponse, std::string> read_auth(const std::string& body) {
  PX_ASSIGN(json::Value v, json::parse(body));
  if (!v.is_object()) return Err{json::invalid_type(v, "struct AuthResponse")};
  const json::Value* token = nullptr;
  const json::Value* email = nullptr;
  for (const auto& [key, value] : v.members) {
    const json::Value** slot = key == "token" ? &token : key == "email" ? &email : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return Err{"duplicate field `" + key + "`"};
    *slot = &value;
  }
  if (token == nullptr) return Err{std::string("missing field `token`")};
  if (email == nullptr) return Err{std::string("missing field `email`")};
  AuthResponse out;
  PX_ASSIGN(out.token, json::read_string(*token));
  PX_ASSIGN(out.email, json::read_string(*email));
  return out;
}

// The key of an account in the revisions kept of it.
std::string account_key(const std::string& server, const std::string& email) { return server + "\n" + email; }

}  // namespace

// Nothing is written to the store until the server has answered with a readable token and email,
// so every failure before that leaves the account as it was.
Result<AccountStatus, std::string> account_login(state::AppState& state, const LoginRequest& request,
                                                 const RoundOptions& options, const LoginControl& control) {
  const std::string base = normalize_server_address(request.server);
  std::shared_ptr<std::atomic<bool>> cancel;
  // Without an attempt name there is no cancel flag and cancelled() stays false; EndAttempt below
  // ends a named attempt on every return path, the error returns included.
  if (!control.attempt.empty()) cancel = state.login_attempt(control.attempt);
  struct EndAttempt {
    state::AppState& state;
    const std::string& attempt;
    ~EndAttempt() {
      if (!attempt.empty()) state.end_login_attempt(attempt);
    }
  } end_attempt{state, control.attempt};
  const auto cancelled = [&] { return cancel && cancel->load(); };
  if (cancelled()) return Err{std::string(kCancelledText)};
  // options.make_client, when set, supplies the client in place of HttpClient::create.
  auto made = options.make_client ? options.make_client() : HttpClient::create();
  if (!made.ok()) return Err{std::move(made).error()};
  HttpClient client = std::move(made).value();

  std::string body;
  {
    json::ObjectWriter w(body);
    w.field("email", request.email);
    w.field("password", request.password);
  }
  HttpRequest req;
  req.method = "POST";
  // The same body goes to the register or the login endpoint, chosen by register_account.
  req.url = base + "/api/auth/" + (request.register_account ? "register" : "login");
  req.body = std::move(body);
  req.content_type = "application/json";
  // The cancel flag lets the progress callback abort the transfer while it runs; on_sent is passed
  // on to fire once the request is out.
  req.cancel = cancel.get();
  req.on_sent = control.on_sent;
  auto sent = client.send(req);
  // Checked before the result, so a cancel during the transfer always ends with kCancelledText,
  // even if the reply arrived.
  if (cancelled()) return Err{std::string(kCancelledText)};
  if (!sent.ok()) {
    const Transport& t = sent.error();
    // Each probe sends a further request to the same host under the other scheme and answers a
    // text only when that scheme answers there.
    if (t.handshake) {
      if (auto plain = plain_http_text(client, base, cancel.get())) return Err{std::move(*plain)};
    }
    if (t.no_http) {
      if (auto tls = tls_only_text(client, base, cancel.get())) return Err{std::move(*tls)};
    }
    // The probes may have taken up to several seconds, during which the attempt may have been
    // cancelled.
    if (cancelled()) return Err{std::string(kCancelledText)};
    return Err{t.description};
  }
  // A status outside 200 to 299 gets the sign-in wording, which tells a refused login from a taken
  // email on registration.
  if (!sent->success()) return Err{sign_in_failure_text(*sent, request.register_account)};
  auto read = read_auth(sent->body);
  if (!read.ok()) return Err{unreadable_reply_text(sent->body, read.error())};
  AuthResponse auth = std::move(read).value();

  {
    // The guard is held from the cancel check to the end of the transaction, so no other command
    // sees the account half switched.
    auto g = state.lock();
    Store& store = g.store();
    // A cancel that came with the answer still holds: nothing is stored.
    if (cancelled()) return Err{std::string(kCancelledText)};
    // All or nothing: a step that fails leaves the store as it was, so a
    // sign-in tried again still finds the revisions kept of each account.
    PX_TRY(atomically(store, [&]() -> StoreStatus {
      PX_ASSIGN(auto stored_email, store.meta_get("sync_email"));
      auto current = server_base_url(store);
      // Same account only when both the stored email and the stored server match; a server address
      // that cannot be read counts as a different account.
      const bool same =
          stored_email.has_value() && *stored_email == auth.email && current.ok() && *current == base;
      if (!same) {
        // The order matters: the old account's revisions are kept before every record is marked
        // dirty, then the new account's are restored, and sync_rev goes to 0 so the next round is
        // a first pull that account_status_info reports.
        PX_TRY(clear_if_pristine(store));
        // The revisions of the account left come back with a sign-in to it
        // again: its server holds this desk's own texts at them.
        if (stored_email && current.ok()) PX_TRY(keep_account_bases(store, account_key(*current, *stored_email)));
        PX_TRY(mark_all_dirty(store));
        PX_TRY(restore_account_bases(store, account_key(base, auth.email)));
        // Any other record the new server may hold already, in a form this
        // desk never sent it.
        if (stored_email) PX_TRY(mark_held_elsewhere(store));
        PX_TRY(store.meta_set("sync_rev", "0"));
      }
      // Written for the same account too, so a new sign-in always replaces the token.
      for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"sync_server", &base},
                                       {"sync_token", &auth.token},
                                       {"sync_email", &auth.email}}) {
        PX_TRY(store.meta_set(key, *value));
      }
      // A successful sign-in ends a session-ended state along with the transaction.
      return store.meta_delete(kSessionEndedKey);
    }));
  }

  // The guard's scope has ended here; account_status reaches the store again through with_store.
  PX_ASSIGN(auto status, account_status(state));
  return status;
}

namespace {

// Runs on a worker thread: the error is logged to stderr and sent as a JSON string payload, and an
// exception from emit is swallowed because no caller is left to receive it.
void run_reported_round(state::AppState& state, state::ShellPort& shell, const RoundOptions& options) {
  auto round = sync_round(state, &shell, options);
  if (round.ok()) return;
  std::cerr << "sync failed: " << round.error() << std::endl;
  std::string payload;
  json::write_string(payload, round.error());
  try {
    shell.emit("sync-error", std::move(payload));
  } catch (...) {
    // Nobody to tell.
  }
}

}  // namespace

// state and shell are captured by reference and must outlive the task; options is copied into it.
void start_round(state::AppState& state, state::ShellPort& shell, const RoundOptions& options) {
  try {
    shell.run_task([&state, &shell, options] { run_reported_round(state, shell, options); });
  } catch (...) {
    // No worker: the next round of the page or the background task runs it.
  }
}

}  // namespace pelvarix::sync
