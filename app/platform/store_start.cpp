#include "app/platform/store_start.h"

#include "core/json/write.h"
#include "core/store/seed.h"
#include "core/store/store.h"

namespace pelvarix::platform {

std::string store_progress_json(int64_t done, int64_t total, bool ready) {
  std::string out;
  json::ObjectWriter(out).field("done", done).field("total", total).field("ready", ready);
  return out;
}

Result<std::unique_ptr<state::AppState>, std::string> open_app_state(
    const std::filesystem::path& dir, state::ShellPort& shell, const std::atomic<bool>& stop,
    std::unique_ptr<state::SecretStore> secrets, int64_t batch_notes) {
  bool rebuilt = false;
  int64_t last_total = 0;
  OpenOptions options;
  options.rebuild_batch_notes = batch_notes;
  options.rebuild_progress = [&](int64_t done, int64_t total) {
    rebuilt = true;
    last_total = total;
    shell.emit(kStoreProgressEvent, store_progress_json(done, total, false));
    return !stop.load();
  };
  PX_ASSIGN(auto store, Store::open(dir, options));
  PX_TRY(seed_if_needed(store));
  auto state = std::make_unique<state::AppState>(std::move(store), std::move(secrets));
  if (rebuilt) shell.emit(kStoreProgressEvent, store_progress_json(last_total, last_total, true));
  return state;
}

}  // namespace pelvarix::platform
