#include "app/sync/sharing.h"

#include "app/sync/account.h"
#include "app/sync/http.h"
#include "app/sync/session.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/sync_records.h"
#include "core/util/clock.h"
#include "core/util/texts.h"

namespace pelvarix::sync {

namespace {

constexpr const char* kShareSignIn = "Zum Teilen bitte unter Einstellungen → Konto anmelden";
// Why a note waits for a running round before it is shared, and what to do.
constexpr const char* kUnsentChanges = "Die Notiz hat Änderungen, die noch nicht beim Server sind: ";
constexpr const char* kUnknownToServer = "Der Server kennt die Notiz noch nicht: ";
constexpr const char* kShareAfterRound =
    "Sie wird erst nach der laufenden Synchronisierung geteilt. Bitte warten, bis diese fertig ist, und den Link "
    "dann noch einmal erstellen.";
// The server holds the note as deleted (410): no round brings it there.
constexpr const char* kDeletedElsewhere = "Die Notiz wurde auf einem anderen Gerät gelöscht.";
constexpr const char* kDefaultStaysPrivate =
    "Das Standard-Notizbuch bleibt privat. Lege im Space ein neues Notizbuch an.";

struct ShareResp {
  std::string token;
  std::string url;
};

Result<ShareResp, std::string> read_share_resp(const std::string& body) {
  PX_ASSIGN(json::Value v, json::parse(body));
  if (!v.is_object()) return Err{json::invalid_type(v, "struct ShareResp")};
  const json::Value* token = nullptr;
  const json::Value* url = nullptr;
  for (const auto& [key, value] : v.members) {
    const json::Value** slot = key == "token" ? &token : key == "url" ? &url : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return Err{"duplicate field `" + key + "`"};
    *slot = &value;
  }
  if (token == nullptr) return Err{std::string("missing field `token`")};
  if (url == nullptr) return Err{std::string("missing field `url`")};
  ShareResp out;
  PX_ASSIGN(out.token, json::read_string(*token));
  PX_ASSIGN(out.url, json::read_string(*url));
  return out;
}

Result<HttpClient, std::string> client_of(const SharingOptions& o) {
  return o.make_client ? o.make_client() : HttpClient::create();
}

Result<Session, std::string> session_of(state::AppState& state) {
  return state.with_store([](Store& s) { return require_session(s); });
}

StoreStatus set_share_token(state::AppState& state, const std::string& id, std::optional<std::string> token) {
  NotePatch patch;
  patch.share_token = token ? Clearable<std::string>::set(std::move(*token)) : Clearable<std::string>::clear();
  auto r = state.with_store([&](Store& s) { return update_note(s, id, patch); });
  if (!r.ok()) return Err{std::move(r).error()};
  return {};
}

HttpRequest delete_share(const Session& session, const std::string& token) {
  HttpRequest req;
  req.method = "DELETE";
  req.url = session.base + "/api/shares/" + token;
  req.bearer = session.token;
  return req;
}

}  // namespace

Result<std::string, std::string> share_note(state::AppState& state, state::ShellPort* shell,
                                            const std::string& id, const SharingOptions& options) {
  bool unsent = false;
  {
    auto g = state.lock();
    auto token = g.store().meta_get("sync_token");
    if (!token.ok() || !*token) return Err{std::string(kShareSignIn)};
    // The note must exist before the server is asked for anything.
    PX_ASSIGN(auto note, get_note(g.store(), id));
    if (!note) return Err{StoreError::not_found("Notiz " + id).text()};
    PX_ASSIGN(auto text, live_note_text(g.store(), id));
    unsent = !text || text->dirty;
  }
  // The round's turn only when a round must run first: a note the server
  // holds as it is here is shared at once, also while a round runs.
  // `why`: the reason the note waits, when another round holds the turn.
  RoundTurn turn;
  auto round_first = [&](const char* why) -> Result<void, std::string> {
    auto taken = take_round_turn(state, options.wait_for_round);
    if (!taken.ok()) {
      return Err{taken.error() == kRoundRunningText ? std::string(why) + kShareAfterRound : std::move(taken).error()};
    }
    turn = std::move(taken).value();
    PX_TRY(sync_round(state, shell, turn, options.round));
    return {};
  };
  // A note with changes the server has not seen goes there first, so the
  // share shows what is written here.
  if (unsent) PX_TRY(round_first(kUnsentChanges));
  PX_ASSIGN(Session session, session_of(state));
  PX_ASSIGN(HttpClient client, client_of(options));

  std::string body;
  json::ObjectWriter(body).field("noteId", id);
  HttpRequest req;
  req.method = "POST";
  req.url = session.base + "/api/shares";
  req.bearer = session.token;
  req.body = std::move(body);
  req.content_type = "application/json";
  auto sent = client.send(req);
  // A note the server does not know after all: the round brings it.
  if (!unsent && sent.ok() && sent->status == 404) {
    PX_TRY(round_first(kUnknownToServer));
    sent = client.send(req);
  }
  if (!sent.ok()) return Err{sent.error().description};
  if (sent->status == 410) return Err{std::string(kDeletedElsewhere)};
  if (!sent->success()) return Err{server_error_text(*sent)};
  auto read = read_share_resp(sent->body);
  if (!read.ok()) return Err{unreadable_reply_text(sent->body, read.error())};
  ShareResp resp = std::move(read).value();

  if (auto stored = set_share_token(state, id, resp.token); !stored.ok()) {
    // Without a local token the user could never end this share: end it now.
    (void)client.send(delete_share(session, resp.token));
    return Err{stored.error().text()};
  }
  // The link is made; the token reaches the other devices with a round
  // that runs after the answer.
  if (turn.owns_lock()) turn.unlock();
  if (shell != nullptr) {
    RoundOptions after = options.round;
    after.wait_for_running = std::chrono::milliseconds(-1);
    start_round(state, *shell, after);
  }
  return resp.url;
}

Result<void, std::string> unshare_note(state::AppState& state, state::ShellPort* shell, const std::string& id,
                                       const SharingOptions& options) {
  PX_ASSIGN(RoundTurn turn, take_round_turn(state, options.wait_for_round));
  PX_ASSIGN(auto note, state.with_store([&](Store& s) { return get_note(s, id); }));
  if (note && (note)->share_token) {
    PX_ASSIGN(Session session, session_of(state));
    PX_ASSIGN(HttpClient client, client_of(options));
    auto sent = client.send(delete_share(session, *(note)->share_token));
    if (!sent.ok()) return Err{sent.error().description};
    // 404: the share is gone already, which is what was asked for.
    if (!sent->success() && sent->status != 404) return Err{server_error_text(*sent)};
  }
  PX_TRY(set_share_token(state, id, std::nullopt));
  (void)sync_round(state, shell, turn, options.round);
  return {};
}

Result<void, std::string> move_notebook_to_space(state::AppState& state, state::ShellPort* shell,
                                                 const std::string& id, const std::optional<std::string>& space_id,
                                                 const SharingOptions& options) {
  PX_ASSIGN(RoundTurn turn, take_round_turn(state, options.wait_for_round));
  auto written = state.with_store([&](Store& s) -> StoreStatus {
    PX_ASSIGN(auto nb, get_notebook(s, id));
    if (!nb) return Err{StoreError::not_found("Notizbuch " + id)};
    if (space_id && nb->is_default) return Err{StoreError::invalid(kDefaultStaysPrivate)};
    return set_notebook_space(s, id, space_id, now_ms());
  });
  if (!written.ok()) return Err{written.error().text()};
  (void)sync_round(state, shell, turn, options.round);
  return {};
}

Result<void, std::string> leave_space(state::AppState& state, state::ShellPort* shell, const std::string& id,
                                      const SharingOptions& options) {
  auto email = state.with_store([](Store& s) { return s.meta_get("sync_email"); });
  if (!email.ok() || !*email) return Err{std::string(kNotSignedInText)};
  // Both go in as one path segment each.
  const std::string path = "/api/spaces/" + encode_segment(id) + "/members/" + encode_segment(**email);
  if (auto r = api_request(state, "DELETE", path, std::nullopt, options.make_client); !r.ok()) {
    return Err{std::move(r).error()};
  }
  auto removed = state.with_store([&](Store& s) { return remove_space_notebooks(s, id); });
  if (!removed.ok()) return Err{removed.error().text()};
  if (shell != nullptr) shell->emit("data-changed", "null");
  return {};
}

}  // namespace pelvarix::sync
