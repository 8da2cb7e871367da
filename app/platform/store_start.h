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
#include "core/store/error.h"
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
// A failure answers store_open_reason().
Result<std::unique_ptr<state::AppState>, std::string> open_app_state(
    const std::filesystem::path& dir, state::ShellPort& shell, const std::atomic<bool>& stop,
    std::unique_ptr<state::SecretStore> secrets, int64_t batch_notes = kRebuildBatchNotes);

// The reason a store could not be opened, as the user reads it: what the
// database or the system said, in German where it is known.
std::string store_open_reason(const StoreError& error);

// The dialog the window shows instead of the notes when the store cannot be
// opened: its caption and its text, which names the reason and the data folder.
inline constexpr std::string_view kStoreFailedCaption = "Pelvarix konnte nicht gestartet werden";
std::string store_failed_text(const std::filesystem::path& dir, std::string_view reason);

}  // namespace pelvarix::platform
