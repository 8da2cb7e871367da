/*
 * Runs the program's periodic background work on one thread. run_loop calls run_tick with a rising
 * counter, then sleeps through a Pacer until 20 s after that tick ended or until it is stopped.
 * Each tick announces due reminders, and plan_tick picks the ticks that also start a mail check or
 * a sync round. StatePorts binds a tick to the app state and the shell; its MailRunner runs mail
 * checks on a thread of their own, one at a time, and emits "data-changed" when a check made
 * notes. BackgroundTask owns the loop's thread, and its destructor stops the pacer and joins it.
 */
#include "app/background/background_loop.h"

#include <chrono>

#include "app/mail/import.h"
#include "app/state/reminder_notices.h"
#include "app/sync/round.h"
#include "core/json/write.h"
#include "core/mail/settings.h"
#include "core/store/lists.h"
#include "core/util/clock.h"
#include "core/util/texts.h"

namespace pelvarix::background {

void emit_data_changed(state::ShellPort& shell) {
  try {
    shell.emit("data-changed", "null");
  } catch (...) {
    // Nobody to tell.
  }
}

// Counters 0, 6, 12 and 18 sync, and 3, 18 and 33 check mail, so tick 18 does both. With the 20 s
// pause, sync rounds are at least two minutes apart and mail checks at least five.
TickPlan plan_tick(uint64_t counter) { return TickPlan{counter % 15 == 3, counter % 6 == 0}; }

void run_tick(uint64_t counter, TickPorts& ports) {
  const TickPlan plan = plan_tick(counter);
  const std::vector<NoteSummary> due = ports.due_reminders();
  ports.announce(due);
  // The mail check is only started here and runs beside the tick, while the sync round below is
  // waited for inside the tick.
  if (plan.mail && ports.mail_enabled()) ports.start_mail_check();
  if (plan.sync && ports.sync_token_stored()) {
    auto round = ports.sync_round();
    // A failed round reaches the page as a "sync-error" event whose payload is the error as a JSON
    // string. Without a stored token no round is tried.
    if (!round.ok()) {
      std::string payload;
      json::write_string(payload, round.error());
      ports.emit("sync-error", std::move(payload));
    }
  }
}

void run_loop(TickPorts& ports, Pacer& pacer) {
  for (uint64_t counter = 0;; ++counter) {
    try {
      run_tick(counter, ports);
    } catch (...) {
      // Nothing a tick does stops the loop.
    }
    // The deadline is taken after the tick, so a long tick pushes the next one back instead of
    // shortening the pause. False from sleep_until ends the loop before another tick.
    if (!pacer.sleep_until(pacer.monotonic_ms() + kPauseMs)) return;
  }
}

MailRunner::~MailRunner() {
  state_.stop_mail_checks();
  if (thread_.joinable()) thread_.join();
}

bool MailRunner::start() {
  std::lock_guard lock(mutex_);
  if (busy_) return false;
  // busy_ is false, so that thread is past its work and this join only waits for it to return. A
  // std::thread that is still joinable must not be assigned anew.
  if (thread_.joinable()) thread_.join();  // the last check, already over
  try {
    thread_ = std::thread([this] {
      try {
        const Result<int64_t, std::string> made = check_.import_mail(state_);
        if (done_) done_(made);
      } catch (...) {
        // A check's failure never ends the program.
      }
      // Reached even when the check threw, so a failed check never leaves the runner busy.
      std::lock_guard done(mutex_);
      busy_ = false;
    });
  } catch (...) {
    return false;  // no thread now; a later tick tries again
  }
  // Set while the lock is still held. The check's thread needs the same lock to clear busy_, so
  // the clear can never come before the set, even when the check ends at once.
  busy_ = true;
  return true;
}

bool MailRunner::running() {
  std::lock_guard lock(mutex_);
  return busy_;
}

StatePorts::StatePorts(state::AppState& state, state::ShellPort& shell, MailCheck& mail, SyncRound& sync)
    : state_(state), shell_(shell), sync_(sync), mail_runner_(state, mail, [this](const Result<int64_t, std::string>& made) {
        if (made.ok() && made.value() > 0) emit("data-changed", "null");
      }) {}

std::vector<NoteSummary> StatePorts::due_reminders() {
  auto due = state_.with_store([](Store& s) { return reminders_due(s, now_ms()); });
  if (!due.ok()) return {};
  return std::move(due).value();
}

void StatePorts::announce(const std::vector<NoteSummary>& due) { state::notify_due_reminders(shell_, due); }

bool StatePorts::mail_enabled() {
  return state_.with_store([](Store& s) { return load_mail_settings(s).enabled; });
}

void StatePorts::start_mail_check() { (void)mail_runner_.start(); }

bool StatePorts::sync_token_stored() {
  auto token = state_.with_store([](Store& s) { return s.meta_get("sync_token"); });
  return token.ok() && token.value().has_value();
}

Result<int64_t, std::string> ImapMailCheck::import_mail(state::AppState& state) {
  mail::CheckOutcome outcome = mail::import_mail(state, connector_);
  // For example, 2 notes made and then an error give 2, so the page still hears "data-changed".
  // The error is returned only when nothing was made.
  if (outcome.error && outcome.made == 0) return Err{std::move(*outcome.error)};
  return outcome.made;
}

Result<void, std::string> ServerSyncRound::run(state::AppState& state) {
  // A round that is running already does this tick's work; the loop does
  // not wait for it.
  sync::RoundOptions options;
  options.wait_for_running = std::chrono::milliseconds(0);
  auto round = sync::sync_round(state, &shell_, options);
  // A round already running elsewhere answers with kRoundRunningText; it counts as success, so no
  // "sync-error" is emitted for it.
  if (!round.ok() && round.error() != kRoundRunningText) return Err{std::move(round).error()};
  return {};
}

Result<void, std::string> StatePorts::sync_round() { return sync_.run(state_); }

void StatePorts::emit(std::string_view event, std::string payload_json) {
  try {
    shell_.emit(event, std::move(payload_json));
  } catch (...) {
    // Undeliverable events are dropped.
  }
}

int64_t BackgroundTask::ThreadPacer::monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool BackgroundTask::ThreadPacer::sleep_until(int64_t deadline_ms) {
  using namespace std::chrono;
  std::unique_lock lock(mutex_);
  // The milliseconds count from steady_clock's epoch, the same base monotonic_ms uses.
  const steady_clock::time_point deadline{milliseconds(deadline_ms)};
  // The predicate covers spurious wakeups and a stop that came before the wait began.
  wake_.wait_until(lock, deadline, [this] { return stopping_; });
  return !stopping_;
}

void BackgroundTask::ThreadPacer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

// thread_ is declared after ports_ and pacer_, so both exist before the loop's first tick.
BackgroundTask::BackgroundTask(state::AppState& state, state::ShellPort& shell, MailCheck& mail, SyncRound& sync)
    : ports_(state, shell, mail, sync), thread_([this] { run_loop(ports_, pacer_); }) {}

BackgroundTask::~BackgroundTask() {
  // The stop wakes a sleeping loop, so the join waits at most for the current tick. Afterwards
  // ports_ is destroyed, and its MailRunner stops and joins a running mail check.
  pacer_.stop();
  thread_.join();
}

}  // namespace pelvarix::background
