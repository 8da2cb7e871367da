// The store opens on the command thread after the window: the shell's
// thread is free at once, commands sent meanwhile wait behind the open, and
// the page hears the progress of a full-text rebuild.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/platform/command_thread.h"
#include "app/platform/store_start.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/schema.h"
#include "core/util/os_error.h"
#include "core/util/texts.h"
#include "tests/test_support.h"

namespace pelvarix::platform {
namespace {

// Records the events; the first one waits until the test lets it go, as a
// rebuild that takes long.
class HoldingShell final : public state::ShellPort {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::unique_lock lock(mutex_);
    events_.push_back(std::string(event) + " " + payload);
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  void notify(std::string_view, std::string_view) override {}
  Result<std::filesystem::path, std::string> cache_dir() override { return Err{std::string("-")}; }
  Result<void, state::OpenFailure> open_path(const std::filesystem::path&) override { return {}; }
  void run_task(std::function<void()> task) override { task(); }

  bool wait_for_event() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !events_.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool released_ = false;
};

// A store of seven notes whose full-text table must be rebuilt.
void make_store_to_rebuild(const std::filesystem::path& dir) {
  auto store = Store::open(dir);
  ASSERT_TRUE(store.ok());
  for (int i = 0; i < 7; ++i) {
    NewNote draft;
    draft.title = "Notiz " + std::to_string(i);
    draft.content = "<p>Suchwort</p>";
    ASSERT_TRUE(create_note(*store, draft).ok());
  }
  testing::exec_sql(*store, "DROP TABLE notes_fts_rows");
  testing::forget_schema_version(*store);
}

TEST(ShellStoreStart, CommandsWaitForTheStoreWhileThePageHearsTheProgress) {
  testing::TempDir dir;
  make_store_to_rebuild(dir.path());
  HoldingShell shell;
  std::atomic<bool> stop{false};
  std::unique_ptr<state::AppState> state;
  std::promise<std::string> opened;
  std::atomic<bool> command_ran{false};
  std::promise<bool> command_saw_state;
  {
    CommandThread thread;
    thread.submit([&] {
      auto r = open_app_state(dir.path(), shell, stop, nullptr, 3);
      if (r.ok()) state = std::move(r).value();
      opened.set_value(r.ok() ? "" : r.error());
    });
    // A command the page sends while the store is being prepared.
    thread.submit([&] {
      command_ran = true;
      command_saw_state.set_value(state != nullptr);
    });
    // The caller (the shell's main thread) was free at once; the rebuild
    // is under way and the command waits.
    ASSERT_TRUE(shell.wait_for_event());
    auto open_future = opened.get_future();
    EXPECT_EQ(open_future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(command_ran.load());
    EXPECT_EQ(shell.events(), std::vector<std::string>{R"(store-progress {"done":0,"total":7,"ready":false})"});
    shell.release();
    EXPECT_EQ(open_future.get(), "");
    EXPECT_TRUE(command_saw_state.get_future().get());
  }
  const std::vector<std::string> want = {
      R"(store-progress {"done":0,"total":7,"ready":false})", R"(store-progress {"done":3,"total":7,"ready":false})",
      R"(store-progress {"done":6,"total":7,"ready":false})", R"(store-progress {"done":7,"total":7,"ready":false})",
      R"(store-progress {"done":7,"total":7,"ready":true})"};
  EXPECT_EQ(shell.events(), want);
  ASSERT_TRUE(state);
  // The seven notes and the first-run note that the start adds.
  EXPECT_EQ(state->with_store([](Store& s) { return testing::query_int(s, "SELECT count(*) FROM notes_fts_rows"); }),
            8);
}

TEST(ShellStoreStart, ClosingDuringTheRebuildStopsItAndTheNextStartRebuilds) {
  testing::TempDir dir;
  make_store_to_rebuild(dir.path());
  {
    HoldingShell shell;
    shell.release();
    std::atomic<bool> stop{true};
    auto r = open_app_state(dir.path(), shell, stop, nullptr, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kRebuildStoppedText);
  }
  HoldingShell shell;
  shell.release();
  std::atomic<bool> stop{false};
  auto r = open_app_state(dir.path(), shell, stop, nullptr, 3);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(shell.events().back(), R"(store-progress {"done":7,"total":7,"ready":true})");
}

TEST(ShellStoreStart, ACurrentStoreOpensWithoutEvents) {
  testing::TempDir dir;
  { ASSERT_TRUE(Store::open(dir.path()).ok()); }
  HoldingShell shell;
  std::atomic<bool> stop{false};
  auto r = open_app_state(dir.path(), shell, stop, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(shell.events().empty());
}

// Records the tasks the start hands to the worker pool.
class TaskShell final : public state::ShellPort {
 public:
  void emit(std::string_view, std::string) override {}
  void notify(std::string_view, std::string_view) override {}
  Result<std::filesystem::path, std::string> cache_dir() override { return Err{std::string("-")}; }
  Result<void, state::OpenFailure> open_path(const std::filesystem::path&) override { return {}; }
  void run_task(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  std::vector<std::function<void()>> tasks;
};

// What a change of a tag held when the program ended is written after the
// next start by a worker, a batch at a time, not by the start itself.
TEST(ShellStoreStart, WhatATagChangeHeldIsWrittenByAWorkerAfterTheStart) {
  testing::TempDir dir;
  {
    auto store = Store::open(dir.path());
    ASSERT_TRUE(store.ok());
    const Tag tag = *create_tag(*store, "Apfel");
    ASSERT_TRUE(atomically(*store, [&]() -> StoreStatus {
                  for (int i = 0; i < 300; ++i) {
                    NewNote n;
                    n.tag_ids = {tag.id};
                    PX_ASSIGN(Note made, create_note(*store, n));
                    (void)made;
                  }
                  return {};
                }).ok());
    ASSERT_TRUE(rename_tag(*store, tag.id, "Birne", TagNotes::Held).ok());
  }
  TaskShell shell;
  std::atomic<bool> stop{false};
  auto r = open_app_state(dir.path(), shell, stop, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  state::AppState& state = **r;
  const auto count = [&](const std::string& sql) {
    return state.with_store([&](Store& s) { return testing::query_int(s, sql); });
  };
  EXPECT_EQ(count("SELECT count(*) FROM held_fulltext"), 300);
  EXPECT_EQ(count("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:birne'"), 0);
  ASSERT_EQ(shell.tasks.size(), 1u);
  shell.tasks.front()();
  EXPECT_EQ(count("SELECT count(*) FROM held_fulltext"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:birne'"), 300);
  EXPECT_EQ(count("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:apfel'"), 0);
}

// A store that cannot be opened: the start answers the reason in German,
// and the window's text names it and the data folder. Nothing is written.
TEST(ShellStoreStart, AStoreThatCannotBeOpenedIsNamedWithItsReasonAndFolder) {
  struct Case {
    const char* what;
    std::function<std::filesystem::path(const std::filesystem::path&)> make;  // answers the data folder
    std::string reason;
  };
  const std::string garbage(3000, 'x');
  const std::vector<Case> cases = {
      {"not a database",
       [&](const std::filesystem::path& tmp) {
         testing::write_file(tmp / "tarvellon.db", garbage);
         return tmp;
       },
       "Die Datei tarvellon.db im Datenordner ist keine Datenbank von Pelvarix oder ist besch\u00E4digt. (file is "
       "not a database)"},
      {"later version",
       [](const std::filesystem::path& tmp) {
         auto store = Store::open(tmp);
         EXPECT_TRUE(store.ok());
         testing::exec_sql(*store, "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1));
         return tmp;
       },
       std::string(kNewerStoreText) + ". Bitte Pelvarix in der neueren Version starten."},
      {"folder below a file",
       [](const std::filesystem::path& tmp) {
         testing::write_file(tmp / "datei", "x");
         return tmp / "datei" / "daten";
       },
       os_error_text(ENOTDIR)},
      {"database file is a folder",
       [](const std::filesystem::path& tmp) {
         std::filesystem::create_directories(tmp / "tarvellon.db");
         return tmp;
       },
       "Die Datenbank l\u00E4sst sich nicht \u00F6ffnen oder anlegen. Bitte die Berechtigungen des Datenordners "
       "pr\u00FCfen. (unable to open database file)"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    const std::filesystem::path dir = c.make(tmp.path());
    HoldingShell shell;
    shell.release();
    std::atomic<bool> stop{false};
    auto r = open_app_state(dir, shell, stop, nullptr);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.reason) << c.what;
    EXPECT_EQ(store_failed_text(dir, r.error()),
              "Die Notizen k\u00F6nnen nicht ge\u00F6ffnet werden.\n\n" + c.reason + "\n\nDatenordner: " + dir.string())
        << c.what;
    if (std::filesystem::is_regular_file(dir / "tarvellon.db") && std::string(c.what) == "not a database") {
      EXPECT_EQ(testing::read_file(dir / "tarvellon.db"), garbage);
    }
  }
  // A folder the user may not write to (root may write anywhere).
  if (::geteuid() != 0) {
    testing::TempDir tmp;
    const std::filesystem::path dir = tmp / "daten";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0500);
    HoldingShell shell;
    shell.release();
    std::atomic<bool> stop{false};
    auto r = open_app_state(dir, shell, stop, nullptr);
    ::chmod(dir.c_str(), 0700);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), os_error_text(EACCES));
  }
}

}  // namespace
}  // namespace pelvarix::platform
