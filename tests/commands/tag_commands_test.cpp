// A rename or delete of a tag on many notes answers after a first batch:
// the notes' tag lists and full-text rows follow in batches on a worker,
// and the commands sent meanwhile are answered between the batches; the
// counts and the writer's events say how far the notes of a renamed tag are.
#include <thread>

#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/commands/command_fixture.h"

namespace pelvarix::testing {
namespace {

constexpr int64_t kNotes = 2500;

struct Case {
  const char* command;
  const char* args;          // {tag} stands for the tag's id
  const char* left;          // what is still to write, as a count
  const char* word_after;    // the tag's word in the full-text rows afterwards, "" when gone
  int64_t dirty_after;
};

class TagCommandWrites : public CommandFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // A tag "Apfelbaum" on kNotes notes, beside "Birnbaum"; all synced.
  void SetUp() override {
    CommandFixture::SetUp();
    ASSERT_TRUE(with_store([&](Store& store) -> StoreStatus {
                  return atomically(store, [&]() -> StoreStatus {
                    PX_ASSIGN(Tag apple, create_tag(store, "Apfelbaum"));
                    PX_ASSIGN(Tag pear, create_tag(store, "Birnbaum"));
                    tag_ = apple.id;
                    for (int64_t i = 0; i < kNotes; ++i) {
                      NewNote n;
                      n.title = "Notiz " + std::to_string(i);
                      n.tag_ids = {pear.id, apple.id};
                      PX_ASSIGN(Note made, create_note(store, n));
                      (void)made;
                    }
                    return store.conn().exec("UPDATE notes SET dirty = 0; UPDATE tags SET dirty = 0");
                  });
                }).ok());
  }
  int64_t words(const std::string& word) {
    return scalar("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:" + word + "'");
  }

  std::string tag_;
};

TEST_P(TagCommandWrites, AnswerAtOnceAndLetOtherCommandsInBetweenTheBatches) {
  const Case& c = GetParam();
  {
    const auto with_tag = [&](std::string text) {
      for (size_t at; (at = text.find("{tag}")) != std::string::npos;) text.replace(at, 5, tag_);
      return text;
    };
    // The worker's tasks wait until the test runs them.
    shell_->hold_tasks = true;
    EXPECT_EQ(ok(c.command, with_tag(c.args)), "null");
    // Answered after a first batch, most notes still to write.
    const int64_t to_write = scalar(with_tag(c.left));
    EXPECT_GT(to_write, kNotes / 2);
    if (*c.word_after) {
      EXPECT_LT(words(c.word_after), kNotes / 2);
    }
    EXPECT_GT(words("apfelbaum"), kNotes / 2);
    auto tasks = shell_->take_held_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    std::atomic<bool> written{false};
    std::thread worker([&] {
      for (auto& t : tasks) t();
      written = true;
    });
    // Commands sent meanwhile, each waiting for the store.
    int64_t answered_between = 0, shown_between = 0, last_done = -1;
    while (!written.load()) {
      EXPECT_EQ(parse(ok("list_tags")).items.size(), *c.word_after ? 2u : 1u);
      // The counts say how far the renamed tag's notes are; a deleted tag
      // is shown nowhere.
      const json::Value counts = parse(ok("counts"));
      const int64_t left = scalar(with_tag(c.left));
      const json::Value* following = counts.find("following");
      if (following) {
        ASSERT_TRUE(following->is_object());
      }
      if (const json::Value* f = following ? following->find(tag_) : nullptr; f && *c.word_after) {
        const int64_t done = f->find("done")->i;
        EXPECT_EQ(f->find("total")->i, kNotes);
        EXPECT_GE(done, last_done);
        EXPECT_LT(done, kNotes);
        last_done = done;
        ++shown_between;
      } else {
        EXPECT_EQ(following, nullptr);
      }
      if (left > 0 && left < to_write) ++answered_between;
    }
    worker.join();
    EXPECT_GT(answered_between, 0);
    EXPECT_EQ(shown_between > 0, *c.word_after != '\0');
    EXPECT_EQ(parse(ok("counts")).find("following"), nullptr);
    // The page heard how far they were, and that they are done.
    std::vector<std::string> told;
    for (const auto& [event, payload] : shell_->events) {
      if (event == "data-changed") told.push_back(event);
      if (event != "tags-following") continue;
      const json::Value p = parse(payload);
      told.push_back(p.find(tag_) ? "tag" : "none");
      if (p.find(tag_)) {
        EXPECT_EQ(p.find(tag_)->find("total")->i, kNotes);
      }
    }
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "data-changed");
    EXPECT_EQ(told.front(), *c.word_after ? "tag" : "none");
    EXPECT_EQ(scalar(with_tag(c.left)), 0);
    EXPECT_EQ(words("apfelbaum"), 0);
    if (*c.word_after) {
      EXPECT_EQ(words(c.word_after), kNotes);
    }
    EXPECT_EQ(words("birnbaum"), kNotes);
    EXPECT_EQ(scalar("SELECT count(*) FROM notes WHERE dirty = 1"), c.dirty_after);
    EXPECT_EQ(scalar("SELECT count(*) FROM note_tags"), *c.word_after ? 2 * kNotes : kNotes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TagCommandWrites,
    ::testing::Values(
        Case{"rename_tag", R"({"id":"{tag}","name":"Kirschbaum"})", "SELECT count(*) FROM held_fulltext", "kirschbaum",
             0},
        Case{"delete_tag", R"({"id":"{tag}"})",
             "SELECT (SELECT count(*) FROM held_fulltext) + (SELECT count(*) FROM note_tags WHERE tag_id = '{tag}')", "",
             kNotes}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.command); });

}  // namespace
}  // namespace pelvarix::testing
