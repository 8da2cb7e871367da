#include "app/platform/store_start.h"

#include "core/store/seed.h"
#include "core/store/store.h"

namespace pelvarix::shell {

std::string store_progress_json(int64_t done, int64_t total, bool ready) {
  return "{\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) +
         ",\"ready\":" + (ready ? "true" : "false") + "}";
}

Result<std::unique_ptr<commands::AppState>, std::string> open_app_state(
    const std::filesystem::path& dir, commands::ShellPort& shell, const std::atomic<bool>& stop,
    std::unique_ptr<commands::SecretStore> secrets, int64_t batch_notes) {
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
  auto store = Store::open(dir, options);
  if (!store.ok()) return Err{store.error().text()};
  if (auto seeded = seed_if_needed(store.value()); !seeded.ok()) return Err{seeded.error().text()};
  auto state = std::make_unique<commands::AppState>(std::move(store).value(), std::move(secrets));
  if (rebuilt) shell.emit(kStoreProgressEvent, store_progress_json(last_total, last_total, true));
  return state;
}

}  // namespace pelvarix::shell
