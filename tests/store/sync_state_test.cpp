#include <gtest/gtest.h>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/seed.h"
#include "core/store/sync_state.h"
#include "core/store/templates.h"
#include "core/store/trash.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class SyncStateTest : public testing::StoreFixture {};

TEST_F(SyncStateTest, CollectDirtyAndPendingCountAgree) {
  ASSERT_TRUE(seed_if_needed(store()).ok());
  auto cs = *collect_dirty(store());
  EXPECT_EQ(cs.notebooks.size(), 1u);
  EXPECT_EQ(cs.notes.size(), 1u);
  EXPECT_TRUE(cs.templates.empty());  // built-in templates stay local
  EXPECT_EQ(*pending_count(store()), static_cast<int64_t>(cs.size()));

  Stack s = *create_stack(store(), "S");
  Tag t = *create_tag(store(), "T");
  ASSERT_TRUE(delete_tag(store(), t.id).ok());
  auto a = *add_attachment(store(), cs.notes[0].id, "a.txt", "", "a");
  ASSERT_TRUE(create_template(store(), "Eigene", "<p>x</p>").ok());
  SavedSearch ss = *create_saved_search(store(), "", "tag:x");
  ASSERT_TRUE(delete_saved_search(store(), ss.id).ok());
  auto builtin = list_templates(store())->front();
  ASSERT_TRUE(delete_template(store(), builtin.id).ok());

  cs = *collect_dirty(store());
  EXPECT_EQ(cs.stacks.size(), 1u);
  ASSERT_EQ(cs.tags.size(), 1u);
  EXPECT_TRUE(cs.tags[0].deleted);
  EXPECT_EQ(cs.attachments.size(), 1u);
  EXPECT_EQ(cs.templates.size(), 1u);
  ASSERT_EQ(cs.saved_searches.size(), 1u);
  EXPECT_TRUE(cs.saved_searches[0].deleted);
  EXPECT_EQ(*pending_count(store()), static_cast<int64_t>(cs.size()));
  EXPECT_EQ(cs.size(), 7u);

  // Nothing dirty: seven empty lists.
  exec("UPDATE stacks SET dirty = 0; UPDATE notebooks SET dirty = 0; UPDATE tags SET dirty = 0; "
       "UPDATE notes SET dirty = 0; UPDATE attachments SET dirty = 0; UPDATE templates SET dirty = 0 WHERE builtin = 0;"
       "UPDATE saved_searches SET dirty = 0;");
  EXPECT_EQ(collect_dirty(store())->size(), 0u);
  EXPECT_EQ(*pending_count(store()), 0);
  (void)s;
  (void)a;
}

TEST_F(SyncStateTest, MarkCleanOnlyWhileUnchanged) {
  Stack s = *create_stack(store(), "S");
  EXPECT_EQ(*mark_clean(store(), SyncedTable::Stacks, s.id, s.updated_at + 1), 0);
  EXPECT_EQ(*mark_clean(store(), SyncedTable::Stacks, s.id, s.updated_at), 1);
  EXPECT_EQ(scalar("SELECT dirty FROM stacks"), 0);
  EXPECT_EQ(*mark_clean(store(), SyncedTable::Stacks, "unbekannt", 1), 0);
}

TEST_F(SyncStateTest, LocalStateDecidesPulls) {
  Stack s = *create_stack(store(), "S");
  exec("UPDATE stacks SET updated_at = 100");
  struct Case {
    int dirty;
    int64_t pulled;
    bool apply;
  } cases[] = {{1, 101, true}, {0, 101, true}, {0, 100, true}, {1, 100, false}, {0, 99, false}, {1, 99, false}};
  for (const auto& c : cases) {
    exec("UPDATE stacks SET dirty = " + std::to_string(c.dirty));
    EXPECT_EQ(*local_state(store(), SyncedTable::Stacks, s.id, c.pulled), c.apply) << c.dirty << " " << c.pulled;
  }
  EXPECT_TRUE(*local_state(store(), SyncedTable::Notes, "neu", 0));
}

TEST_F(SyncStateTest, MarkAllDirty) {
  ASSERT_TRUE(seed_if_needed(store()).ok());
  auto a = *add_attachment(store(), "n", "a.txt", "", "a");
  ASSERT_TRUE(create_template(store(), "Eigene", "x").ok());
  Stack stack = *create_stack(store(), "S");
  ASSERT_TRUE(create_stack(store(), "T").ok());
  ASSERT_TRUE(delete_stack(store(), stack.id).ok());
  Tag tag = *create_tag(store(), "a");
  ASSERT_TRUE(create_tag(store(), "b").ok());
  ASSERT_TRUE(delete_tag(store(), tag.id).ok());
  SavedSearch search = *create_saved_search(store(), "", "tag:a");
  ASSERT_TRUE(create_saved_search(store(), "", "tag:b").ok());
  ASSERT_TRUE(delete_saved_search(store(), search.id).ok());
  exec("UPDATE stacks SET dirty = 0; UPDATE notebooks SET dirty = 0, deleted = 1; UPDATE tags SET dirty = 0; "
       "UPDATE notes SET dirty = 0; UPDATE attachments SET dirty = 0, uploaded = 1; UPDATE templates SET dirty = 0; "
       "UPDATE saved_searches SET dirty = 0;");
  const char* const tables[] = {"stacks", "notebooks", "tags", "notes", "saved_searches"};
  int64_t sum_before = 0;
  for (const char* t : tables) sum_before += scalar(std::string("SELECT sum(updated_at) FROM ") + t);
  ASSERT_TRUE(mark_all_dirty(store()).ok());
  for (const char* t : tables) {
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM ") + t + " WHERE dirty = 0"), 0) << t;
  }
  // Tombstones included.
  EXPECT_EQ(scalar("SELECT count(*) FROM stacks WHERE deleted = 1 AND dirty = 1"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM tags WHERE deleted = 1 AND dirty = 1"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM saved_searches WHERE deleted = 1 AND dirty = 1"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments WHERE dirty = 0 OR uploaded = 1"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM templates WHERE dirty = 1"), 1);
  int64_t sum_after = 0;
  for (const char* t : tables) sum_after += scalar(std::string("SELECT sum(updated_at) FROM ") + t);
  EXPECT_EQ(sum_after, sum_before);
  (void)a;
}

TEST_F(SyncStateTest, ClearIfPristine) {
  ASSERT_TRUE(seed_if_needed(store()).ok());
  EXPECT_TRUE(*clear_if_pristine(store()));
  EXPECT_EQ(scalar("SELECT count(*) FROM notes") + scalar("SELECT count(*) FROM notebooks") +
                scalar("SELECT count(*) FROM notes_fts") + scalar("SELECT count(*) FROM notes_fts_rows"),
            0);
  EXPECT_EQ(scalar("SELECT count(*) FROM templates WHERE builtin = 1"), 6);
  EXPECT_EQ(**store().meta_get("seeded"), "1");
}

TEST_F(SyncStateTest, NotPristine) {
  struct Case {
    const char* what;
    std::function<void(Store&, const Note&)> change;
    bool pristine;
  } cases[] = {
      {"edited welcome note", [](Store& s, const Note& n) { (void)update_note(s, n.id, NotePatch{}); }, false},
      {"trashed welcome note", [](Store& s, const Note& n) { (void)trash_note(s, n.id); }, false},
      {"purged welcome note", [](Store& s, const Note& n) { (void)delete_note_forever(s, n.id); }, true},
      {"tag tombstone", [](Store& s, const Note&) { (void)delete_tag(s, create_tag(s, "x")->id); }, false},
      {"attachment", [](Store& s, const Note& n) { (void)add_attachment(s, n.id, "a.txt", "", "a"); }, false},
      {"attachment tombstone",
       [](Store& s, const Note& n) { (void)remove_attachment(s, add_attachment(s, n.id, "a.txt", "", "a")->id); },
       false},
      {"stack", [](Store& s, const Note&) { (void)create_stack(s, "S"); }, false},
      {"saved search", [](Store& s, const Note&) { (void)create_saved_search(s, "", "tag:x"); }, false},
      {"saved search tombstone",
       [](Store& s, const Note&) { (void)delete_saved_search(s, create_saved_search(s, "", "tag:x")->id); }, false},
      {"second notebook", [](Store& s, const Note&) { (void)create_notebook(s, "b", std::nullopt, std::nullopt); }, false},
      {"deleted notebook", [](Store& s, const Note&) {
         (void)s.conn().exec("INSERT INTO notebooks(id, name, created_at, updated_at, deleted) VALUES ('d', 'd', 1, 1, 1)");
       }, true},
      {"user template", [](Store& s, const Note&) { (void)create_template(s, "t", ""); }, false},
      {"old welcome title", [](Store& s, const Note&) {
         (void)s.conn().exec("UPDATE notes SET title = 'Willkommen bei Tarvellon'");
       }, true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    Store s = std::move(Store::open(dir.path()).value());
    ASSERT_TRUE(seed_if_needed(s).ok());
    auto stmt = s.conn().prepare("SELECT id FROM notes");
    ASSERT_TRUE(*stmt->step());
    Note welcome = get_note(s, *stmt->text(0))->value();
    stmt->reset();
    c.change(s, welcome);
    EXPECT_EQ(*clear_if_pristine(s), c.pristine) << c.what;
  }
}

}  // namespace
}  // namespace pelvarix
