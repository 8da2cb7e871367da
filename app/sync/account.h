// Login and registration, the account status and logout.
#pragma once

#include <optional>
#include <string>

#include "app/commands/app_state.h"
#include "app/commands/shell_port.h"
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
};
std::string to_json(const AccountStatus& s);

// Gathers the status; the store lock is held by the caller.
StoreResult<AccountStatus> account_status_info(Store& store);

struct LoginRequest {
  std::string server;
  std::string email;
  std::string password;
  bool register_account = false;
};

// Logs in (or registers), switches the account when needed, runs the first
// round and answers the status.
Result<AccountStatus, std::string> account_login(commands::AppState& state, commands::ShellPort* shell,
                                                 const LoginRequest& request, const RoundOptions& options = {});

// Removes the token only.
StoreStatus account_logout(Store& store);

}  // namespace pelvarix::sync
