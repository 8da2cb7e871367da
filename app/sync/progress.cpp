/*
 * Turns a round's SyncProgress into the JSON of a "sync-progress" event and hands it to the shell,
 * with report() throttling the events and finish() sending the done state once.
 */
#include "app/sync/progress.h"

#include "core/json/write.h"
#include "core/util/clock.h"

namespace pelvarix::sync {

std::string progress_json(const SyncProgress& p) {
  std::optional<int64_t> received_total;
  if (p.received_total) received_total = static_cast<int64_t>(*p.received_total);
  std::string out;
  json::ObjectWriter(out)
      .field("phase", p.files_phase ? "files" : "records")
      .field("sent", p.sent)
      .field("received", p.received)
      .field("receivedTotal", received_total)
      .field("file", p.file)
      .field("files", p.files)
      .field("done", p.done)
      .field("firstPull", p.first_pull);
  return out;
}

void ProgressReporter::report() {
  if (state_.done) return;
  const int64_t now = now_ms();
  // The first report always goes out, since last_ is still empty then.
  if (last_ && now - *last_ < interval_ms_) return;
  last_ = now;
  send();
}

void ProgressReporter::mark_first_pull(std::atomic<bool>& running) {
  if (state_.done || !state_.first_pull) return;
  first_pull_running_ = &running;
  running = true;
}

void ProgressReporter::finish() {
  if (state_.done) return;
  state_.done = true;
  // The flag is lowered before the done event, so a listener never sees done while it is still
  // raised.
  if (first_pull_running_ != nullptr) *first_pull_running_ = false;
  send();
}

void ProgressReporter::send() {
  // Without a shell the state still changes, but nothing is sent.
  if (shell_ == nullptr) return;
  try {
    shell_->emit("sync-progress", progress_json(state_));
  } catch (...) {
    // Nobody to tell.
  }
}

}  // namespace pelvarix::sync
