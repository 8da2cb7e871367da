/*
 * Tests the background scheduler. plan_tick decides from a tick counter whether mail and sync run,
 * run_tick performs one tick through TickPorts, and run_loop repeats ticks paced by a Pacer.
 * StatePorts and BackgroundTask connect these to AppState, the shell, a MailCheck and a SyncRound.
 * The fake ports and pacer share one int64_t clock by reference, so time spent in sync and time
 * spent pausing advance the same timeline the tests read back. HeldMailCheck keeps a mail check
 * open, to show that ticks go on beside it and that no second check starts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/background/background_loop.h"
#include "app/state/reminder_notices.h"
#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "tests/commands/command_fixture.h"

namespace pelvarix::background {
namespace {

// Every row fits mail when counter % 15 == 3 and sync when counter % 6 == 0. For example, 48 gives
// both, 120 gives only sync, and 123 gives only mail.
TEST(BackgroundSchedule, PlanTable) {
  struct Case {
    uint64_t counter;
    bool mail, sync;
  } cases[] = {
      {0, false, true}, {1, false, false}, {3, true, false}, {6, false, true},   {12, false, true},
      {18, true, true}, {33, true, false}, {48, true, true}, {120, false, true}, {123, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_tick(c.counter), (TickPlan{c.mail, c.sync})) << c.counter;
}

// Records what the ticks do and at which fake time.
class FakePorts final : public TickPorts {
 public:
  explicit FakePorts(int64_t& clock) : clock_(clock) {}
  // Returns the same due list on every call; nothing here marks reminders as announced.
  std::vector<NoteSummary> due_reminders() override {
    log.push_back("reminders@" + std::to_string(clock_));
    return due;
  }
  void announce(const std::vector<NoteSummary>& list) override {
    log.push_back("announce " + std::to_string(list.size()));
  }
  bool mail_enabled() override { return mail_on; }
  void start_mail_check() override { log.push_back("mail"); }
  bool sync_token_stored() override { return token; }
  Result<void, std::string> sync_round() override {
    log.push_back("sync");
    clock_ += sync_takes_ms;
    if (sync_error) return Err{*sync_error};
    return {};
  }
  void emit(std::string_view event, std::string payload) override {
    log.push_back("emit " + std::string(event) + " " + payload);
  }

  std::vector<std::string> log;
  std::vector<NoteSummary> due;
  bool mail_on = true, token = true;
  std::optional<std::string> sync_error;
  int64_t sync_takes_ms = 0;

 private:
  int64_t& clock_;
};

// sleep_until records the pause and jumps the shared clock to the deadline. It returns false on
// its ticks-th call, which ends run_loop, so FakePacer(clock, 19) yields 19 tick starts.
class FakePacer final : public Pacer {
 public:
  FakePacer(int64_t& clock, int ticks) : clock_(clock), left_(ticks) {}
  int64_t monotonic_ms() override { return clock_; }
  bool sleep_until(int64_t deadline) override {
    pauses.push_back({clock_, deadline});
    clock_ = deadline;
    return --left_ > 0;
  }
  std::vector<std::pair<int64_t, int64_t>> pauses;  // from, until

 private:
  int64_t& clock_;
  int left_;
};

// Reminders are logged first in every tick, so each "reminders@" line marks a tick start;
// substr(10) skips that 10-character prefix.
std::vector<int64_t> tick_starts(const std::vector<std::string>& log) {
  std::vector<int64_t> out;
  for (const auto& line : log) {
    if (line.starts_with("reminders@")) out.push_back(std::stoll(line.substr(10)));
  }
  return out;
}

TEST(BackgroundLoop, ScheduleWithShortTicks) {
  int64_t clock = 1000;
  FakePorts ports(clock);
  FakePacer pacer(clock, 19);
  run_loop(ports, pacer);
  const auto starts = tick_starts(ports.log);
  ASSERT_EQ(starts.size(), 19u);
  // No port here spends time, so tick i starts exactly i pauses of 20 s after 1000.
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], 1000 + static_cast<int64_t>(i) * 20'000) << i;
  // Counter 0: reminders and sync at once; 3: mail after 60 s; 6: sync; 18: mail, then sync.
  std::vector<std::string> ticks;
  std::string current;
  for (const auto& line : ports.log) {
    if (line.starts_with("reminders@")) {
      if (!current.empty()) ticks.push_back(current);
      current = "r";
    } else if (line == "mail") {
      current += "m";
    } else if (line == "sync") {
      current += "s";
    }
  }
  ticks.push_back(current);
  EXPECT_EQ(ticks[0], "rs");
  EXPECT_EQ(ticks[1], "r");
  EXPECT_EQ(ticks[3], "rm");
  EXPECT_EQ(ticks[6], "rs");
  EXPECT_EQ(ticks[12], "rs");
  // "rms" shows that within one tick the mail check is started before the sync round.
  EXPECT_EQ(ticks[18], "rms");
  // Counter 3 is 3 pauses of 20 s after counter 0, and counter 18 is 18 pauses after it.
  EXPECT_EQ(starts[3] - starts[0], 60'000);
  EXPECT_EQ(starts[18] - starts[0], 360'000);
}

// The syncs at counters 0 and 6 each take 50 s. Ticks 1 to 5 take no time, so starts[6] is
// 170,000, and starts[7] adds the 50 s sync plus the 20 s pause to starts[6].
TEST(BackgroundLoop, PauseCountsFromTheEndOfATick) {
  int64_t clock = 0;
  FakePorts ports(clock);
  ports.sync_takes_ms = 50'000;  // counter 0 and 6
  FakePacer pacer(clock, 8);
  run_loop(ports, pacer);
  const auto starts = tick_starts(ports.log);
  ASSERT_EQ(starts.size(), 8u);
  EXPECT_EQ(starts[0], 0);
  EXPECT_EQ(starts[1], 70'000);  // 50 s of sync, then 20 s
  EXPECT_EQ(starts[6], 70'000 + 5 * 20'000);
  EXPECT_EQ(starts[7], starts[6] + 70'000);
  // Every pause is exactly 20 s, measured from the clock at the end of a tick, not from its start.
  for (const auto& [from, until] : pacer.pauses) EXPECT_EQ(until - from, 20'000);
}

// Forty ticks cover the mail counters 3, 18 and 33 and several sync counters, yet neither port
// runs while its gate is false.
TEST(BackgroundLoop, NoMailWhenDisabledNoSyncWithoutToken) {
  int64_t clock = 0;
  FakePorts ports(clock);
  ports.mail_on = false;
  ports.token = false;
  FakePacer pacer(clock, 40);
  run_loop(ports, pacer);
  for (const auto& line : ports.log) {
    EXPECT_NE(line, "mail");
    EXPECT_NE(line, "sync");
  }
}

TEST(BackgroundTick, MailStartsAndSyncOutcomes) {
  int64_t clock = 0;
  {
    FakePorts ports(clock);
    run_tick(3, ports);
    EXPECT_EQ(ports.log.back(), "mail");  // started; its outcome is the runner's
  }
  {
    FakePorts ports(clock);
    // The sync error is emitted as a sync-error event whose payload is the error text as a JSON
    // string, with its quotes escaped.
    ports.sync_error = "Server \"weg\"";
    run_tick(6, ports);
    EXPECT_EQ(ports.log.back(), R"(emit sync-error "Server \"weg\"")");
  }
  {
    FakePorts ports(clock);
    run_tick(6, ports);
    EXPECT_EQ(ports.log.back(), "sync");  // success emits nothing here
  }
}

// A mail check that lasts until the test lets it end or the program stops
// the state's mail checks; it counts the checks that run at once.
class HeldMailCheck final : public MailCheck {
 public:
  Result<int64_t, std::string> import_mail(state::AppState& state) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    ++running_;
    most_at_once_ = std::max(most_at_once_, running_);
    // Wakes wait_running now that running_ is above zero.
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_ || state.mail_checks_stopped().load(); });
    --running_;
    if (!released_) return Err{std::string("angehalten")};
    return result_;
  }
  // Ready for the next check.
  void rearm() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  void release(Result<int64_t, std::string> result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    released_ = true;
    changed_.notify_all();
  }
  // Waits up to 10 s for a check to be inside import_mail and returns false on timeout, which the
  // tests ASSERT on.
  bool wait_running() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int most_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0, running_ = 0, most_at_once_ = 0;
  bool released_ = false;
  Result<int64_t, std::string> result_ = int64_t{0};
};

// Counts the sync rounds and notes whether a mail check ran during each.
class WatchingSync final : public SyncRound {
 public:
  Result<void, std::string> run(state::AppState&) override {
    during_mail.push_back(ports != nullptr && ports->mail_check_running());
    return {};
  }
  StatePorts* ports = nullptr;
  std::vector<bool> during_mail;
};

class BackgroundMail : public testing::CommandFixture {
 protected:
  // A stored sync token and enabled mail settings open both gates in StatePorts.
  void SetUp() override {
    CommandFixture::SetUp();
    auto g = state_->lock();
    ASSERT_TRUE(g.store().meta_set("sync_token", "t").ok());
    ASSERT_TRUE(g.store().meta_set("mail_settings", R"({"enabled":true})").ok());
  }
};

TEST_F(BackgroundMail, RemindersAndSyncGoOnDuringASlowCheck) {
  HeldMailCheck mail;
  WatchingSync sync;
  // With the clock fixed at 1,000,000, the note due at 900,000 is announced at tick 0 and gives
  // the first notification.
  ScopedClockOverride at([] { return int64_t{1'000'000}; });
  {
    auto g = state_->lock();
    NewNote n;
    n.title = "Später";
    n.reminder_at = 900'000;
    ASSERT_TRUE(create_note(g.store(), n).ok());
  }
  {
    StatePorts ports(*state_, *shell_, mail, sync);
    sync.ports = &ports;
    // Ticks 0 to 3 sync at 0, before any check exists, and start the held mail check at 3 on
    // another thread.
    for (uint64_t counter = 0; counter <= 3; ++counter) run_tick(counter, ports);
    ASSERT_TRUE(mail.wait_running());
    // Ticks 4 to 19 while the check of tick 3 still runs: the check of tick
    // 18 is not started beside it, the sync rounds of 6, 12 and 18 run.
    for (uint64_t counter = 4; counter < 20; ++counter) run_tick(counter, ports);
    // These are the sync rounds of ticks 0, 6, 12 and 18; only the first ran without a check in
    // progress.
    EXPECT_EQ(sync.during_mail, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(mail.calls(), 1);
    EXPECT_TRUE(ports.mail_check_running());
    // The reminder that fell due during the check was announced.
    {
      auto g = state_->lock();
      NewNote n;
      n.title = "Jetzt";
      n.reminder_at = 999'000;
      ASSERT_TRUE(create_note(g.store(), n).ok());
    }
    run_tick(20, ports);
    // Two notifications: "Später" from tick 0 and "Jetzt" now; "Später" is not announced again.
    ASSERT_EQ(shell_->notifications.size(), 2u);
    EXPECT_EQ(shell_->notifications[1].first, "⏰ Jetzt");

    // Its end tells the page of the notes it made.
    shell_->events.clear();
    // The check is released with two notes made, and the loop polls up to 2 s for it to finish.
    mail.release(int64_t{2});
    for (int i = 0; i < 200 && ports.mail_check_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ports.mail_check_running());
    // A check that made notes yields exactly one data-changed event with payload "null".
    EXPECT_EQ(shell_->events, (std::vector<std::pair<std::string, std::string>>{{"data-changed", "null"}}));
    run_tick(33, ports);  // the next mail tick starts the next check
    // The new check starts on another thread, so the test polls up to 5 s for the second call.
    for (int i = 0; i < 500 && mail.calls() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(mail.calls(), 2);
  }
  // At most one check ran at any time during the whole test.
  EXPECT_EQ(mail.most_at_once(), 1);
}

TEST_F(BackgroundMail, OutcomesOfTheCheck) {
  struct Case {
    Result<int64_t, std::string> made;
    bool announced;
  };
  // Three notes made give one event, while zero notes and an error give none.
  const std::vector<Case> cases = {{int64_t{3}, true}, {int64_t{0}, false}, {Err{std::string("IMAP kaputt")}, false}};
  HeldMailCheck mail;
  NoSyncRound sync;
  StatePorts ports(*state_, *shell_, mail, sync);
  for (const Case& c : cases) {
    shell_->events.clear();
    // release() left released_ true, so without rearm the next import_mail would return at once.
    mail.rearm();
    ports.start_mail_check();
    ASSERT_TRUE(mail.wait_running());
    mail.release(c.made);
    for (int i = 0; i < 200 && ports.mail_check_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ports.mail_check_running());
    EXPECT_EQ(shell_->events.size(), c.announced ? 1u : 0u) << (c.made.ok() ? std::to_string(c.made.value()) : c.made.error());
  }
}


// The real ports over a store: due reminders, the token and mail flags.
class BackgroundPorts : public testing::CommandFixture {};

TEST_F(BackgroundPorts, StatePortsReadTheStore) {
  NoMailCheck mail;
  NoSyncRound sync;
  StatePorts ports(*state_, *shell_, mail, sync);
  // A fresh store has no token and no mail settings, so both gates are false.
  EXPECT_FALSE(ports.sync_token_stored());
  EXPECT_FALSE(ports.mail_enabled());
  {
    auto g = state_->lock();
    ASSERT_TRUE(g.store().meta_set("sync_token", "").ok());
    ASSERT_TRUE(g.store().meta_set("mail_settings", R"({"enabled":true})").ok());
  }
  // Mail counts as enabled from the settings JSON flag alone.
  EXPECT_TRUE(ports.sync_token_stored());  // an empty token counts
  EXPECT_TRUE(ports.mail_enabled());

  ScopedClockOverride at([] { return int64_t{1'000'000}; });
  {
    auto g = state_->lock();
    NewNote n;
    n.title = "";
    n.content = "<p>Zahnarzt anrufen</p>";
    n.reminder_at = 999'000;
    ASSERT_TRUE(create_note(g.store(), n).ok());
  }
  // The due note comes back once and the second call is empty, so StatePorts itself keeps a
  // reminder from being returned twice. With an empty title, announce uses "⏰ Erinnerung" with the
  // snippet as body and emits one "reminder" event.
  const auto due = ports.due_reminders();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(ports.due_reminders().empty());  // announced once
  ports.announce(due);
  ASSERT_EQ(shell_->notifications.size(), 1u);
  EXPECT_EQ(shell_->notifications[0].first, "⏰ Erinnerung");
  EXPECT_EQ(shell_->notifications[0].second, due[0].snippet);
  ASSERT_EQ(shell_->events.size(), 1u);
  EXPECT_EQ(shell_->events[0].first, "reminder");
}

TEST(BackgroundEvents, DataChanged) {
  testing::TempDir tmp;
  testing::FakeShell shell(tmp.path());
  emit_data_changed(shell);
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0], (std::pair<std::string, std::string>{"data-changed", "null"}));
  shell.throw_on_emit = true;
  // When the shell throws, emit_data_changed swallows it: nothing is added and nothing propagates.
  emit_data_changed(shell);  // dropped
  EXPECT_EQ(shell.events.size(), 1u);
}

// Titles that are empty, or only a space and a zero-width space, fall back to "⏰ Erinnerung".
// Notifications and events keep the input order, and each event payload contains the note's id as
// a JSON field.
TEST(BackgroundReminders, NotificationTextsAndOrder) {
  testing::TempDir tmp;
  testing::FakeShell shell(tmp.path());
  std::vector<NoteSummary> due(3);
  due[0].id = "a";
  due[0].title = "Steuer";
  due[0].snippet = "bis Freitag";
  due[1].id = "b";
  due[1].title = "";
  due[1].snippet = "";
  due[2].id = "c";
  due[2].title = " \u200B";
  due[2].snippet = "x";
  shell.throw_on_notify = false;
  state::notify_due_reminders(shell, due);
  ASSERT_EQ(shell.notifications.size(), 3u);
  EXPECT_EQ(shell.notifications[0], (std::pair<std::string, std::string>{"⏰ Steuer", "bis Freitag"}));
  EXPECT_EQ(shell.notifications[1], (std::pair<std::string, std::string>{"⏰ Erinnerung", ""}));
  EXPECT_EQ(shell.notifications[2], (std::pair<std::string, std::string>{"⏰ Erinnerung", "x"}));
  ASSERT_EQ(shell.events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shell.events[i].first, "reminder");
    EXPECT_NE(shell.events[i].second.find("\"id\":\"" + due[i].id + "\""), std::string::npos);
  }
}

// Signals the first notification to the waiting test.
class SignallingShell final : public state::ShellPort {
 public:
  void emit(std::string_view, std::string) override {}
  void notify(std::string_view title, std::string_view) override {
    std::lock_guard lock(mutex_);
    titles_.emplace_back(title);
    cv_.notify_all();
  }
  Result<std::filesystem::path, std::string> cache_dir() override { return Err{std::string("-")}; }
  Result<void, state::OpenFailure> open_path(const std::filesystem::path&) override { return {}; }
  void run_task(std::function<void()> task) override { task(); }
  // Returns the titles once at least one exists, or after 10 s with whatever is there, which is
  // empty on timeout and fails the EXPECT.
  std::vector<std::string> wait_for_one() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !titles_.empty(); });
    return titles_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> titles_;
};

// Building BackgroundTask starts its loop, whose first tick runs at once, so the due reminder
// notifies without a 20 s wait. Leaving the scope must stop the task while it pauses.
TEST(BackgroundTask, RunsTheFirstTickAtOnceAndStops) {
  testing::TempDir tmp;
  auto s = Store::open(tmp.path() / "data");
  ASSERT_TRUE(s.ok());
  state::AppState state(std::move(s).value());
  SignallingShell shell;
  NoMailCheck mail;
  NoSyncRound sync;
  ScopedClockOverride at([] { return int64_t{5'000'000}; });
  {
    auto g = state.lock();
    NewNote n;
    n.title = "Jetzt";
    n.reminder_at = 4'000'000;
    ASSERT_TRUE(create_note(g.store(), n).ok());
  }
  std::vector<std::string> titles;
  {
    BackgroundTask task(state, shell, mail, sync);
    titles = shell.wait_for_one();
  }  // ends during the 20 s pause without waiting for it
  EXPECT_EQ(titles, std::vector<std::string>{"⏰ Jetzt"});
}

}  // namespace
}  // namespace pelvarix::background
