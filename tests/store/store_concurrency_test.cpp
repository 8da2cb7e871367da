// Several processes on one data folder, as when the program is started twice
// or a tool works on the store beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/store/notes.h"
#include "core/store/store.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {
namespace fs = std::filesystem;

// Runs `work` in `n` child processes that start at the same moment. Each
// child's answer (empty for success) comes back in the order of the children.
std::vector<std::string> run_together(int n, const std::function<std::string(int)>& work) {
  // Every child blocks reading the gate pipe. When the parent closes both ends, all the children
  // see end of file at the same time and start together.
  int gate[2];
  if (::pipe(gate) != 0) throw std::runtime_error("pipe");
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < n; ++i) {
    int answer[2];
    // Each child gets its own answer pipe: the child writes to it and the parent reads from it.
    if (::pipe(answer) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(answer[0]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
      std::string text;
      try {
        // An exception becomes the child's answer, so a failing child reports a message rather
        // than dying. The child leaves through _exit, which skips atexit handlers and static
        // destructors inherited from the parent.
        text = work(i);
      } catch (const std::exception& e) {
        text = e.what();
      }
      (void)!::write(answer[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(answer[1]);
    // The parent closes its copy of the write end, so its read returns end of file once the child
    // exits.
    children.emplace_back(pid, answer[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<std::string> out;
  for (auto [pid, fd] : children) {
    std::string text;
    char buf[4096];
    // The parent reads until end of file before waiting for the child. A child whose answer is
    // larger than the pipe buffer is therefore drained, not left blocked.
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An abnormal exit is added to whatever text was received, so it never counts as success.
    if (!WIFEXITED(status)) text += "child ended abnormally";
    out.push_back(text);
  }
  return out;
}

// Three processes create the store in a fresh folder at once, and this is repeated in ten trials.
// Every open must succeed, and the finished store must have the columns added by later schema
// steps.
TEST(StoreConcurrency, TwoStartsOnANewFolderBothSucceed) {
  for (int trial = 0; trial < 10; ++trial) {
    testing::TempDir tmp;
    const fs::path dir = tmp / "daten";
    auto answers = run_together(3, [&](int) -> std::string {
      auto store = Store::open(dir);
      return store.ok() ? "" : store.error().text();
    });
    for (const auto& a : answers) EXPECT_EQ(a, "") << "trial " << trial;

    auto store = Store::open(dir);
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM pragma_table_info('notebooks') WHERE name = 'space_id'"),
              1);
    EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM pragma_table_info('attachments') WHERE name IN "
                                         "('recognition', 'annotations', 'recognition_failure')"),
              3);
  }
}

TEST(StoreConcurrency, WritersOnOneFolderWaitForEachOther) {
  testing::TempDir tmp;
  { ASSERT_TRUE(Store::open(tmp.path()).ok()); }
  // Each of the two children creates 150 notes and also updates every third one. Every failure is
  // counted and the first message is kept.
  constexpr int kWrites = 150;
  auto answers = run_together(2, [&](int child) -> std::string {
    auto store = Store::open(tmp.path());
    if (!store.ok()) return store.error().text();
    int failed = 0;
    std::string first;
    for (int i = 0; i < kWrites; ++i) {
      NewNote draft;
      draft.title = "Prozess " + std::to_string(child) + " Notiz " + std::to_string(i);
      draft.content = "<p>Inhalt</p>";
      auto note = create_note(*store, draft);
      if (note.ok() && i % 3 == 0) {
        NotePatch patch;
        patch.content = "<p>geändert</p>";
        auto changed = update_note(*store, note->id, patch);
        // A failed update replaces the result with its error, so it is counted like a failed
        // create.
        if (!changed.ok()) note = Err{changed.error()};
      }
      if (!note.ok()) {
        if (failed++ == 0) first = note.error().text();
      }
    }
    return failed == 0 ? "" : std::to_string(failed) + " failed, first: " + first;
  });
  for (const auto& a : answers) EXPECT_EQ(a, "");
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok());
  // 300 live notes and 300 full-text rows show that no write was lost and that updates added no
  // extra full-text rows.
  EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM notes WHERE deleted = 0"), 2 * kWrites);
  EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM notes_fts_rows"), 2 * kWrites);
}

}  // namespace
}  // namespace pelvarix
