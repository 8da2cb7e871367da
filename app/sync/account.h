// Login and registration, the account status and logout.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/state/app_state.h"
#include "app/state/shell_port.h"
#include "app/sync/round.h"
#include "core/store/store.h"
#include "core/util/result.h"

namespace pelvarix::sync {

struct AccountStatus {
  bool logged_in = false;
  std::optional<std::string> email;
  std::string server;
  std::optional<int64_t> last_sync_at;
  int64_t pending = 0;
  // Signed in, and the store holds none of the account yet: its first pull
  // is due or running.
  bool first_pull = false;
  // Signed out because the server refused the login (401), not by the user.
  bool session_ended = false;
};
std::string to_json(const AccountStatus& s);

// Gathers the status; the store lock is held by the caller. A first pull
// is known here until the store holds a page of the account.
StoreResult<AccountStatus> account_status_info(Store& store);
// The status with the running round: a first pull stays one until the
// round that makes it ends.
StoreResult<AccountStatus> account_status(state::AppState& state);

struct LoginRequest {
  std::string server;
  std::string email;
  std::string password;
  bool register_account = false;
};

// How the page follows a sign-in and ends it.
struct LoginControl {
  // The page's name of the attempt, by which cancel_login ends it; empty:
  // it cannot be cancelled.
  std::string attempt{};
  // Called once the request has gone out and the server's answer is awaited.
  std::function<void()> on_sent{};
};

// Logs in (or registers), switches the account when needed and answers the
// status once the account is stored; the first round is the caller's. A
// cancel of its attempt before the account is stored ends it with
// kCancelledText and leaves the store as it was.
Result<AccountStatus, std::string> account_login(state::AppState& state, const LoginRequest& request,
                                                 const RoundOptions& options = {}, const LoginControl& control = {});

// Runs a round on the shell's worker pool, like a round of the background
// task: its events go to the page, a failure as "sync-error".
void start_round(state::AppState& state, state::ShellPort& shell, const RoundOptions& options = {});

// The meta key set while the account is signed out by a refused login.
inline constexpr const char* kSessionEndedKey = "sync_session_ended";

// Removes the token, as the server refused it: the status says so until
// the next login or logout.
StoreStatus end_session(Store& store);

// Removes the token only.
StoreStatus account_logout(Store& store);

}  // namespace pelvarix::sync
