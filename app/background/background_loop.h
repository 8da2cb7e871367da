// The program's one background task: due reminders every tick, the mail
// check and the sync round on their ticks, a pause of 20 seconds after the
// end of each tick. A mail check runs beside the ticks, so that a slow mail
// server holds up neither reminders nor sync.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/mail/connection.h"
#include "app/state/app_state.h"
#include "app/state/shell_port.h"
#include "core/store/summary.h"
#include "core/util/result.h"

namespace pelvarix::background {

inline constexpr int64_t kPauseMs = 20'000;

// Tells the page that stored data changed outside its own commands; from any
// thread, failures dropped.
void emit_data_changed(state::ShellPort& shell);

// What a tick does besides the reminders.
struct TickPlan {
  bool mail = false;  // counter modulo 15 is 3
  bool sync = false;  // counter modulo 6 is 0
  bool operator==(const TickPlan&) const = default;
};
TickPlan plan_tick(uint64_t counter);

// The mail check of the mail subsystem: the number of notes it made.
class MailCheck {
 public:
  virtual ~MailCheck() = default;
  virtual Result<int64_t, std::string> import_mail(state::AppState& state) = 0;
};

// One sync round of the sync subsystem.
class SyncRound {
 public:
  virtual ~SyncRound() = default;
  virtual Result<void, std::string> run(state::AppState& state) = 0;
};

// Stand-ins until the subsystems land: they do nothing and succeed.
class NoMailCheck final : public MailCheck {
 public:
  Result<int64_t, std::string> import_mail(state::AppState&) override { return int64_t{0}; }
};
class NoSyncRound final : public SyncRound {
 public:
  Result<void, std::string> run(state::AppState&) override { return {}; }
};

// The IMAP check of the stored mail account.
class ImapMailCheck final : public MailCheck {
 public:
  explicit ImapMailCheck(mail::MailConnector connector = mail::MailConnector::standard())
      : connector_(std::move(connector)) {}
  // Notes made before a failure still count, so the page hears of them.
  Result<int64_t, std::string> import_mail(state::AppState& state) override;

 private:
  mail::MailConnector connector_;
};

// Runs mail checks on a thread of their own, one at a time; `done` hears
// each outcome on that thread.
class MailRunner {
 public:
  using Done = std::function<void(const Result<int64_t, std::string>&)>;
  MailRunner(state::AppState& state, MailCheck& check, Done done)
      : state_(state), check_(check), done_(std::move(done)) {}
  // Stops the state's mail checks and waits for the running one, which
  // gives up within a fraction of a second.
  ~MailRunner();
  MailRunner(const MailRunner&) = delete;
  MailRunner& operator=(const MailRunner&) = delete;

  // Starts a check; false (and nothing started) while one still runs.
  bool start();
  bool running();

 private:
  state::AppState& state_;
  MailCheck& check_;
  Done done_;
  std::mutex mutex_;
  bool busy_ = false;
  std::thread thread_;
};

// The sync round against the stored server; events go to the shell.
class ServerSyncRound final : public SyncRound {
 public:
  explicit ServerSyncRound(state::ShellPort& shell) : shell_(shell) {}
  Result<void, std::string> run(state::AppState& state) override;

 private:
  state::ShellPort& shell_;
};

// Everything a tick touches, so tests can stand in for it.
class TickPorts {
 public:
  virtual ~TickPorts() = default;
  // Due reminders, stamped as notified; a failure counts as none.
  virtual std::vector<NoteSummary> due_reminders() = 0;
  // One notification and one "reminder" event per entry.
  virtual void announce(const std::vector<NoteSummary>& due) = 0;
  virtual bool mail_enabled() = 0;
  // Starts a mail check beside the ticks unless one still runs; never waits
  // for it. Notes it made are announced with "data-changed".
  virtual void start_mail_check() = 0;
  virtual bool sync_token_stored() = 0;
  virtual Result<void, std::string> sync_round() = 0;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// One tick with the given counter.
void run_tick(uint64_t counter, TickPorts& ports);

// The monotonic clock and the pause between ticks.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual int64_t monotonic_ms() = 0;
  // Waits until the deadline; false when the loop is to end.
  virtual bool sleep_until(int64_t deadline_ms) = 0;
};

// Ticks until the pacer says stop: the first tick at once, each further one
// 20 s after the previous one ended.
void run_loop(TickPorts& ports, Pacer& pacer);

// The ticks' ports over the managed state and the shell.
class StatePorts final : public TickPorts {
 public:
  StatePorts(state::AppState& state, state::ShellPort& shell, MailCheck& mail, SyncRound& sync);
  std::vector<NoteSummary> due_reminders() override;
  void announce(const std::vector<NoteSummary>& due) override;
  bool mail_enabled() override;
  void start_mail_check() override;
  bool mail_check_running() { return mail_runner_.running(); }
  bool sync_token_stored() override;
  Result<void, std::string> sync_round() override;
  void emit(std::string_view event, std::string payload_json) override;

 private:
  state::AppState& state_;
  state::ShellPort& shell_;
  SyncRound& sync_;
  MailRunner mail_runner_;  // last: its end waits for the check
};

// The loop on a thread of its own, until the object is destroyed; its end
// stops a running mail check and waits only the moment that takes.
class BackgroundTask {
 public:
  BackgroundTask(state::AppState& state, state::ShellPort& shell, MailCheck& mail, SyncRound& sync);
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

 private:
  class ThreadPacer final : public Pacer {
   public:
    int64_t monotonic_ms() override;
    bool sleep_until(int64_t deadline_ms) override;
    void stop();

   private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
  };

  StatePorts ports_;
  ThreadPacer pacer_;
  std::thread thread_;
};

}  // namespace pelvarix::background
