// Where a sync round is, sent to the page as "sync-progress" events.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "app/state/shell_port.h"

namespace pelvarix::sync {

struct SyncProgress {
  // "records" while records go out and come in, then "files".
  bool files_phase = false;
  uint64_t sent = 0;
  uint64_t received = 0;
  // Known only once the last reply is in; a paged pull does not tell it.
  std::optional<uint64_t> received_total;
  // The file being moved (1-based) of how many.
  uint64_t file = 0;
  uint64_t files = 0;
  bool done = false;
  // The round pulls the account into a store that holds none of it yet.
  bool first_pull = false;
};

// {"phase":"records"|"files","sent":…,"received":…,"receivedTotal":…|null,
//  "file":…,"files":…,"done":…,"firstPull":…}
std::string progress_json(const SyncProgress& p);

// Sends the round's progress a few times a second at most; the final state
// always goes out, also when the round ends early.
class ProgressReporter {
 public:
  static constexpr int64_t kIntervalMs = 250;

  explicit ProgressReporter(state::ShellPort* shell, int64_t interval_ms = kIntervalMs)
      : shell_(shell), interval_ms_(interval_ms) {}
  ~ProgressReporter() { finish(); }
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  SyncProgress& state() { return state_; }
  // Holds `running` raised while the state says first pull, and lowers it
  // just before the final state goes out.
  void mark_first_pull(std::atomic<bool>& running);
  // Sends the state unless the last event went out less than the interval ago.
  void report();
  // Sends the state marked done, once.
  void finish();

 private:
  void send();

  state::ShellPort* shell_;
  int64_t interval_ms_;
  std::optional<int64_t> last_;
  std::atomic<bool>* first_pull_running_ = nullptr;
  SyncProgress state_;
};

}  // namespace pelvarix::sync
