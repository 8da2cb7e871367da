// Note sharing, spaces seen from this device: share_note, unshare_note,
// move_notebook_to_space and leave_space.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/state/app_state.h"
#include "app/state/shell_port.h"
#include "app/sync/relay.h"
#include "app/sync/round.h"
#include "core/util/result.h"

namespace pelvarix::sync {

struct SharingOptions {
  RoundOptions round;         // for the sync rounds the commands run
  ClientFactory make_client;  // HttpClient::create when empty
  // How long an action waits for a running round before it answers
  // kRoundRunningText, having changed nothing.
  std::chrono::milliseconds wait_for_round{std::chrono::seconds(3)};
};

// Answers the share address (the reply's url). A note with no unsent
// changes is asked for at once, also while a round runs; one with unsent
// changes, or one the server does not know, first takes the round's turn
// and runs a round. A note the server holds as deleted (410) is not waited
// for: it was deleted on another device.
Result<std::string, std::string> share_note(state::AppState& state, state::ShellPort* shell,
                                            const std::string& id, const SharingOptions& options = {});
Result<void, std::string> unshare_note(state::AppState& state, state::ShellPort* shell, const std::string& id,
                                       const SharingOptions& options = {});
Result<void, std::string> move_notebook_to_space(state::AppState& state, state::ShellPort* shell,
                                                 const std::string& id, const std::optional<std::string>& space_id,
                                                 const SharingOptions& options = {});
Result<void, std::string> leave_space(state::AppState& state, state::ShellPort* shell, const std::string& id,
                                      const SharingOptions& options = {});

}  // namespace pelvarix::sync
