#include "app/sync/progress.h"

#include "core/util/clock.h"

namespace pelvarix::sync {

std::string progress_json(const SyncProgress& p) {
  return std::string("{\"phase\":\"") + (p.files_phase ? "files" : "records") +
         "\",\"sent\":" + std::to_string(p.sent) + ",\"received\":" + std::to_string(p.received) +
         ",\"receivedTotal\":" + (p.received_total ? std::to_string(*p.received_total) : "null") +
         ",\"file\":" + std::to_string(p.file) + ",\"files\":" + std::to_string(p.files) +
         ",\"done\":" + (p.done ? "true" : "false") + ",\"firstPull\":" + (p.first_pull ? "true" : "false") + "}";
}

void ProgressReporter::report() {
  if (state_.done) return;
  const int64_t now = now_ms();
  if (last_ && now - *last_ < interval_ms_) return;
  last_ = now;
  send();
}

void ProgressReporter::finish() {
  if (state_.done) return;
  state_.done = true;
  send();
}

void ProgressReporter::send() {
  if (shell_ == nullptr) return;
  try {
    shell_->emit("sync-progress", progress_json(state_));
  } catch (...) {
    // Nobody to tell.
  }
}

}  // namespace pelvarix::sync
