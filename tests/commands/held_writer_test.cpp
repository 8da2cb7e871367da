// The worker that writes what a rename or delete of a tag on many notes
// held: a batch that fails is kept and told, not dropped, and the rows stay
// held for the next writer; a writer told to stop at the program's end
// stops after its batch and leaves the rest held for the next start.
#include <ostream>
#include <thread>

#include "app/state/held_writes.h"
#include "core/store/held_writes.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/commands/command_fixture.h"

namespace pelvarix::testing {
namespace {

class HeldWriter : public CommandFixture {
 protected:
  // A tag on `count` notes whose titles are in several scripts.
  void tag_notes(int64_t count) {
    ASSERT_TRUE(with_store([&](Store& store) -> StoreStatus {
                  return atomically(store, [&]() -> StoreStatus {
                    PX_ASSIGN(Tag apple, create_tag(store, "Apfelbaum"));
                    tag_ = apple.id;
                    const char* titles[] = {"שלום עולם", "سلام دنیا", "नमस्ते दुनिया", "東京の桜", "서울 봄"};
                    for (int64_t i = 0; i < count; ++i) {
                      NewNote n;
                      n.title = std::string(titles[i % 5]) + " " + std::to_string(i);
                      n.tag_ids = {apple.id};
                      PX_ASSIGN(Note made, create_note(store, n));
                      (void)made;
                    }
                    return {};
                  });
                }).ok());
  }
  int64_t held() { return scalar("SELECT count(*) FROM held_fulltext"); }
  int64_t words(const std::string& word) {
    return scalar("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:" + word + "'");
  }
  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [event, payload] : shell_->events) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  // Runs the writer's task, which the shell kept back, to its end.
  void run_writer() {
    auto tasks = shell_->take_held_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    tasks.front()();
  }

  std::string tag_;
};

struct FailCase {
  const char* command;
  const char* args;     // {tag} stands for the tag's id
  const char* trigger;  // what makes a batch fail
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.command; }

class HeldWriterFails : public HeldWriter, public ::testing::WithParamInterface<FailCase> {};

TEST_P(HeldWriterFails, KeepsAndTellsItsFailureAndLeavesTheRowsHeld) {
  constexpr int64_t kNotes = 1200;
  tag_notes(kNotes);
  shell_->hold_tasks = true;
  std::string args = GetParam().args;
  args.replace(args.find("{tag}"), 5, tag_);
  ok(GetParam().command, args);
  const int64_t left = held() + scalar("SELECT count(*) FROM note_tags WHERE tag_id = '" + tag_ + "'");
  exec(GetParam().trigger);
  run_writer();

  std::string kept;
  {
    auto g = state_->lock();
    ASSERT_TRUE(state_->held_writes_failure(g).has_value());
    kept = *state_->held_writes_failure(g);
    EXPECT_FALSE(state_->held_writer(g));
  }
  EXPECT_NE(kept.find("Platte voll 東京"), std::string::npos) << kept;
  const auto told = events_named("sync-error");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(parse(told.front()).s, kept);
  EXPECT_TRUE(events_named("data-changed").empty());
  // What the failing batch would have written is still held.
  EXPECT_EQ(held() + scalar("SELECT count(*) FROM note_tags WHERE tag_id = '" + tag_ + "'"), left);

  // The next change starts a writer again, which writes it all.
  exec("DROP TRIGGER fail");
  state::write_held_later(*state_, *shell_);
  run_writer();
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(words("apfelbaum"), 0);
  EXPECT_EQ(events_named("data-changed").size(), 1u);
  EXPECT_EQ(events_named("sync-error").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HeldWriterFails,
    ::testing::Values(FailCase{"rename_tag", R"({"id":"{tag}","name":"Kirschbaum"})",
                               "CREATE TRIGGER fail BEFORE DELETE ON held_fulltext "
                               "BEGIN SELECT RAISE(ABORT, 'Platte voll 東京'); END"},
                      FailCase{"delete_tag", R"({"id":"{tag}"})",
                               "CREATE TRIGGER fail BEFORE UPDATE OF tag_ids ON notes "
                               "BEGIN SELECT RAISE(ABORT, 'Platte voll 東京'); END"}),
    [](const ::testing::TestParamInfo<FailCase>& p) { return std::string(p.param.command); });

// Stopped while it writes, the writer ends within a bound after its batch;
// what it wrote stays, the rest is held and written at the next start.
TEST_F(HeldWriter, StopsWithinABoundAtTheEndAndTheNextStartGoesOn) {
  constexpr int64_t kNotes = 4000;
  tag_notes(kNotes);
  shell_->hold_tasks = true;
  ok("rename_tag", R"({"id":")" + tag_ + R"(","name":"Kirschbaum"})");
  const int64_t before = held();
  ASSERT_GT(before, kNotes / 2);
  auto tasks = shell_->take_held_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    tasks.front()();
    ended = true;
  });
  // Once it has written a batch of its own, the program ends.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held() == before && !ended.load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state_->stop_held_writes();
  const auto stopped_at = std::chrono::steady_clock::now();
  while (!ended.load() && std::chrono::steady_clock::now() - stopped_at < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended.load()) << "still writing 5 s after the stop";
  worker.join();

  const int64_t left = held();
  EXPECT_LT(left, before);
  EXPECT_GT(left, 0) << "the writer ended before the stop";
  // Every note is written or still held, none both.
  EXPECT_EQ(words("kirschbaum") + left, kNotes);
  EXPECT_EQ(words("apfelbaum"), left);
  EXPECT_TRUE(events_named("data-changed").empty());
  {
    auto g = state_->lock();
    EXPECT_FALSE(state_->held_writer(g));
    EXPECT_FALSE(state_->held_writes_failure(g).has_value());
  }

  // The next start: the store opened for batches, a writer on the pool.
  state_.reset();
  OpenOptions later;
  later.held_later = true;
  auto reopened = Store::open(data_dir(), later);
  ASSERT_TRUE(reopened.ok());
  state_ = std::make_unique<state::AppState>(std::move(reopened).value());
  EXPECT_EQ(held(), left);
  state::write_held_later(*state_, *shell_);
  run_writer();
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(words("kirschbaum"), kNotes);
  EXPECT_EQ(words("apfelbaum"), 0);
}

}  // namespace
}  // namespace pelvarix::testing
