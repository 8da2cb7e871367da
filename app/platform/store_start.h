// Opening the store after the window is up. The shell runs it as the first
// task of the command thread, so that the commands the page sends meanwhile
// wait behind it in their order; while the full-text table is rebuilt the
// page gets "store-progress" events.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/state/app_state.h"
#include "app/state/secret_store.h"
#include "app/state/shell_port.h"
#include "core/store/notes.h"
#include "core/util/result.h"

namespace pelvarix::platform {

inline constexpr std::string_view kStoreProgressEvent = "store-progress";

// The event's payload: {"done":N,"total":N,"ready":false}; the last one,
// sent when the store is ready after a rebuild, has "ready":true.
std::string store_progress_json(int64_t done, int64_t total, bool ready);

// Opens the store in `dir` (rebuilding its full-text table when it must),
// seeds it and makes the application state. Setting `stop` makes a running
// rebuild stop after its current batch; the store rebuilds at its next open.
Result<std::unique_ptr<state::AppState>, std::string> open_app_state(
    const std::filesystem::path& dir, state::ShellPort& shell, const std::atomic<bool>& stop,
    std::unique_ptr<state::SecretStore> secrets, int64_t batch_notes = kRebuildBatchNotes);

}  // namespace pelvarix::platform
