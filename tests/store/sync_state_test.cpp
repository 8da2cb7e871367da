/*
 * Tests of the store's sync bookkeeping: gathering dirty rows into a change set and counting them,
 * clearing the dirty mark only while a row's stamp is unchanged, and deciding whether a pulled
 * record should overwrite a local row from its dirty mark, its stamp and a kept revision. Other
 * tests cover clamping stamps at kLastStamp, marking everything dirty for a full resend, and
 * wiping a freshly seeded store that holds nothing of the user's. Most tests share the fixture's
 * store. NotPristine opens a new store in its own temporary directory for each case, so that no
 * case sees another's changes.
 */
#include <gtest/gtest.h>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/seed.h"
#include "core/store/sync_state.h"
#include "core/store/templates.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class SyncStateTest : public testing::StoreFixture {};

// Seeding leaves exactly one notebook and one note dirty. pending_count must always equal the
// summed size of the seven lists that collect_dirty returns.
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

  // The seven lists now hold one entry each: the seeded notebook and note, the new stack, the tag
  // and saved-search tombstones, the attachment and the user template.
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
  // The clearing SQL above leaves built-in templates dirty, yet nothing is collected or counted,
  // so dirty built-in templates never enter the change set.
  EXPECT_EQ(collect_dirty(store())->size(), 0u);
  EXPECT_EQ(*pending_count(store()), 0);
  (void)s;
  (void)a;
}

// mark_clean takes the updated_at that was sent and returns the number of rows it cleared. A stamp
// one past the row's clears nothing, so a row edited after sending stays dirty. An unknown id also
// returns 0.
TEST_F(SyncStateTest, MarkCleanOnlyWhileUnchanged) {
  Stack s = *create_stack(store(), "S");
  EXPECT_EQ(*mark_clean(store(), SyncedTable::Stacks, s.id, s.updated_at + 1), 0);
  EXPECT_EQ(*mark_clean(store(), SyncedTable::Stacks, s.id, s.updated_at), 1);
  EXPECT_EQ(scalar("SELECT dirty FROM stacks"), 0);
  EXPECT_EQ(*mark_clean(store(), SyncedTable::Stacks, "unbekannt", 1), 0);
}

// The local row is stamped 100. A pulled 101 applies whether or not the row is dirty. An equal 100
// applies only to a clean row. A pulled 99 never applies. An id with no local row always applies.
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

// A clean row follows a pulled record of a later revision than the one it
// keeps, whatever the two stamps; a dirty one, or a record that names no
// revision or one not later, goes by the stamps. Every kind of record.
TEST_F(SyncStateTest, ACleanRowTakesEveryLaterRevision) {
  NewNote draft;
  draft.title = "N";
  const Note note = *create_note(store(), draft);
  const struct {
    SyncedTable table;
    std::string id;
  } rows[] = {
      {SyncedTable::Stacks, create_stack(store(), "S")->id},
      {SyncedTable::Notebooks, create_notebook(store(), "B", std::nullopt, std::nullopt)->id},
      {SyncedTable::Tags, create_tag(store(), "T")->id},
      {SyncedTable::Notes, note.id},
      {SyncedTable::Attachments, add_attachment(store(), note.id, "a.txt", "", "a")->id},
      {SyncedTable::Templates, create_template(store(), "Eigene", "<p>x</p>")->id},
      {SyncedTable::SavedSearches, create_saved_search(store(), "", "tag:x")->id},
  };
  // Each row is stamped 9000 locally. {0, 3, 5000, 5} applies because the clean row kept revision
  // 3 and 5 is later, even though 5000 < 9000. Kept 5 or 7 against pulled 5 falls back to the
  // stamps and fails, but 9001 wins. Pulled revision 0 names none and also falls back. A dirty row
  // ignores revisions, so only 9001 applies.
  const struct {
    int dirty;
    int64_t kept;  // -1: none kept
    int64_t pulled_at;
    int64_t pulled_rev;
    bool apply;
  } cases[] = {
      {0, 3, 5000, 5, true},  {0, -1, 5000, 5, true},  {0, 0, 5000, 5, true},    {0, 5, 5000, 5, false},
      {0, 7, 5000, 5, false}, {0, 3, 5000, 0, false},  {0, 5, 9001, 5, true},    {1, 3, 5000, 5, false},
      {1, -1, 5000, 5, false}, {1, 3, 9001, 5, true}, {0, -1, 9000, 5, true},
  };
  for (const auto& row : rows) {
    const std::string table = table_name(row.table);
    for (const auto& c : cases) {
      SCOPED_TRACE(table + " dirty " + std::to_string(c.dirty) + " kept " + std::to_string(c.kept) + " pulled " +
                   std::to_string(c.pulled_at) + "@" + std::to_string(c.pulled_rev));
      // Every case resets the stamp and the dirty mark first, because local_state reads both.
      exec("UPDATE " + table + " SET updated_at = 9000, dirty = " + std::to_string(c.dirty) + " WHERE id = '" +
           row.id + "'");
      // The kept base is dropped before each case so that the -1 cases really have none, instead
      // of inheriting the previous case's revision.
      ASSERT_TRUE(forget_sync_base(store(), row.table, row.id).ok());
      if (c.kept >= 0) {
        ASSERT_TRUE(set_sync_base(store(), row.table, row.id, SyncBase{c.kept, std::nullopt}).ok());
      }
      EXPECT_EQ(*local_state(store(), row.table, row.id, c.pulled_at, c.pulled_rev), c.apply);
    }
  }
}

// A change to a record stamped at the last millisecond a stamp may carry
// (pulled from an older server) keeps that stamp; none goes past it.
TEST_F(SyncStateTest, ChangesNeverStampPastTheLastTime) {
  // Every synced table except attachments is pushed to kLastStamp below, then each kind of change
  // is applied once.
  NewNote draft;
  draft.title = "N";
  const Note note = *create_note(store(), draft);
  const Note trashed = *create_note(store(), draft);
  const Stack stack = *create_stack(store(), "S");
  const Tag tag = *create_tag(store(), "T");
  const Template tpl = *create_template(store(), "Eigene", "<p>x</p>");
  const SavedSearch search = *create_saved_search(store(), "", "tag:x");
  const std::string last = std::to_string(kLastStamp);
  for (const char* t : {"notes", "stacks", "notebooks", "tags", "templates", "saved_searches"}) {
    exec(std::string("UPDATE ") + t + " SET updated_at = " + last + ", dirty = 0");
  }
  NotePatch patch;
  patch.title = "Neu";
  // An edit to a note already at kLastStamp returns that stamp, not a later one.
  EXPECT_EQ(update_note(store(), note.id, patch)->updated_at, kLastStamp);
  ASSERT_TRUE(trash_note(store(), trashed.id).ok());
  ASSERT_TRUE(delete_stack(store(), stack.id).ok());
  ASSERT_TRUE(delete_tag(store(), tag.id).ok());
  ASSERT_TRUE(delete_template(store(), tpl.id).ok());
  ASSERT_TRUE(delete_saved_search(store(), search.id).ok());
  // Each changed row keeps kLastStamp yet is marked dirty, so the change is still sent even though
  // its stamp did not grow.
  for (const auto& [table, id] : std::vector<std::pair<std::string, std::string>>{
           {"notes", note.id}, {"notes", trashed.id}, {"stacks", stack.id}, {"tags", tag.id},
           {"templates", tpl.id}, {"saved_searches", search.id}}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(scalar("SELECT updated_at FROM " + table + " WHERE id = '" + id + "'"), kLastStamp);
    EXPECT_EQ(scalar("SELECT dirty FROM " + table + " WHERE id = '" + id + "'"), 1);
  }
  // Made with a time past it, as an import may carry.
  draft.created_at = draft.updated_at = kLastStamp + 1000;
  // A draft stamped 1000 past the limit is stored with both created_at and updated_at clamped to
  // kLastStamp.
  const Note imported = *create_note(store(), draft);
  EXPECT_EQ(imported.updated_at, kLastStamp);
  EXPECT_EQ(scalar("SELECT created_at FROM notes WHERE id = '" + imported.id + "'"), kLastStamp);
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
  // Everything is cleared first. Notebooks are also tombstoned and attachments marked uploaded, to
  // check that mark_all_dirty reaches tombstones and resets the upload mark.
  exec("UPDATE stacks SET dirty = 0; UPDATE notebooks SET dirty = 0, deleted = 1; UPDATE tags SET dirty = 0; "
       "UPDATE notes SET dirty = 0; UPDATE attachments SET dirty = 0, uploaded = 1; UPDATE templates SET dirty = 0; "
       "UPDATE saved_searches SET dirty = 0;");
  // Attachments and templates are left out of this list; they are checked on their own rules
  // below.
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
  // Every attachment is dirty again and no longer uploaded, so its content goes out once more.
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments WHERE dirty = 0 OR uploaded = 1"), 0);
  // Only the user template becomes dirty. The seeded built-in templates stay clean.
  EXPECT_EQ(scalar("SELECT count(*) FROM templates WHERE dirty = 1"), 1);
  int64_t sum_after = 0;
  for (const char* t : tables) sum_after += scalar(std::string("SELECT sum(updated_at) FROM ") + t);
  // The updated_at sums are unchanged, so marking dirty never restamps rows.
  EXPECT_EQ(sum_after, sum_before);
  (void)a;
}

// On a freshly seeded store clear_if_pristine answers true. It empties notes, notebooks and both
// full-text tables, but keeps the six built-in templates and the seeded mark.
TEST_F(SyncStateTest, ClearIfPristine) {
  ASSERT_TRUE(seed_if_needed(store()).ok());
  EXPECT_TRUE(*clear_if_pristine(store()));
  EXPECT_EQ(scalar("SELECT count(*) FROM notes") + scalar("SELECT count(*) FROM notebooks") +
                scalar("SELECT count(*) FROM notes_fts") + scalar("SELECT count(*) FROM notes_fts_rows"),
            0);
  EXPECT_EQ(scalar("SELECT count(*) FROM templates WHERE builtin = 1"), 6);
  EXPECT_EQ(**store().meta_get("seeded"), "1");
}

// The pristine cases are a purged welcome note, an already-deleted notebook row and a welcome note
// whose title was changed in SQL without touching dirty. Every edit through the API, trash,
// tombstone, attachment, stack, search, extra notebook or user template counts as user data.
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
  // Each case gets a new directory and store, so one case's change never makes a later case
  // non-pristine.
  for (const auto& c : cases) {
    testing::TempDir dir;
    Store s = std::move(Store::open(dir.path()).value());
    ASSERT_TRUE(seed_if_needed(s).ok());
    // After seeding, the first row of notes is the welcome note. The statement is reset before the
    // change runs so that it no longer holds the read open.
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
