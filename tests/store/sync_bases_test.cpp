// The server revision of each synced record and its base: the wire form it
// had before its first local change, kept by the store whatever writes it.
#include <gtest/gtest.h>

#include <functional>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/sync_state.h"
#include "core/store/templates.h"
#include "core/store/trash.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

// Fixture whose fresh() makes one record of every synced kind. wire() and base() read a record's
// current wire form and the sync base the store keeps for it.
class SyncBasesTest : public testing::StoreFixture {
 protected:
  // Ids of the records fresh() makes, one per synced kind.
  struct Records {
    std::string stack, notebook, tag, note, attachment, templ, search;
  };

  // One record of each kind, all clean and seen by the server at rev 5.
  Records fresh() {
    Records r;
    r.stack = create_stack(store(), "Stapel")->id;
    r.notebook = create_notebook(store(), "Reise", std::nullopt, std::nullopt)->id;
    r.tag = create_tag(store(), "urlaub")->id;
    NewNote draft;
    draft.title = "Packliste";
    draft.content = "<p>Zelt</p>";
    draft.notebook_id = r.notebook;
    draft.tag_ids = {r.tag};
    r.note = create_note(store(), draft)->id;
    r.attachment = add_attachment(store(), r.note, "a.txt", "", "a")->id;
    r.templ = create_template(store(), "Eigene", "<p>x</p>")->id;
    r.search = create_saved_search(store(), "Suche", "tag:urlaub")->id;
    // Clearing dirty before the bases are set makes every record look synced, so a test's first
    // write is its first local change.
    exec("UPDATE stacks SET dirty = 0; UPDATE notebooks SET dirty = 0; UPDATE tags SET dirty = 0; "
         "UPDATE notes SET dirty = 0; UPDATE attachments SET dirty = 0; UPDATE templates SET dirty = 0; "
         "UPDATE saved_searches SET dirty = 0;");
    const std::pair<SyncedTable, std::string> all[] = {
        {SyncedTable::Stacks, r.stack}, {SyncedTable::Notebooks, r.notebook}, {SyncedTable::Tags, r.tag},
        {SyncedTable::Notes, r.note},   {SyncedTable::Attachments, r.attachment},
        {SyncedTable::Templates, r.templ}, {SyncedTable::SavedSearches, r.search}};
    // Revision 5 with no base means the server has the record and nothing has changed locally
    // since.
    for (const auto& [table, id] : all) EXPECT_TRUE(set_sync_base(store(), table, id, SyncBase{5, std::nullopt}).ok());
    return r;
  }
  // A record with no wire form gives an empty string, which the first test rejects as a starting
  // point.
  std::string wire(SyncedTable table, const std::string& id) { return local_wire(store(), table, id)->value_or(""); }
  // The outer result is dereferenced without a check; the optional is empty when no base is kept
  // for the record.
  std::optional<SyncBase> base(SyncedTable table, const std::string& id) { return *sync_base(store(), table, id); }
};

// Each case starts from new records and records the wire form before one write. After the write,
// the wire form must differ, the revision must stay 5, and both sync_base and dirty_base must
// return the form from before.
TEST_F(SyncBasesTest, EveryWritePathKeepsTheRecordAsItWasBeforeItsFirstChange) {
  struct Case {
    const char* label;
    SyncedTable table;
    std::function<std::string(const Records&)> changed;  // the id of the record that changes
    std::function<StoreStatus(Store&, const Records&)> change;
  };
  auto note = [](const Records& r) { return r.note; };
  // Turns a NotePatch filler into a change with the Case signature. It applies the patch with
  // update_note and returns an Err carrying the error when the update fails.
  auto patch = [](auto fill) {
    return [fill](Store& s, const Records& r) -> StoreStatus {
      NotePatch p;
      fill(p, r);
      auto n = update_note(s, r.note, p);
      if (!n.ok()) return Err{n.error()};
      return {};
    };
  };
  // Some cases change the record indirectly; "note's notebook into a space" writes only the
  // notebook, yet expects the note's wire form and base to follow.
  const Case cases[] = {
      {"note title", SyncedTable::Notes, note, patch([](NotePatch& p, const Records&) { p.title = "Neu"; })},
      {"note content", SyncedTable::Notes, note, patch([](NotePatch& p, const Records&) { p.content = "<p>b</p>"; })},
      {"note tags (the link table)", SyncedTable::Notes, note,
       patch([](NotePatch& p, const Records&) { p.tag_ids = std::vector<std::string>{}; })},
      {"note moved", SyncedTable::Notes, note,
       patch([](NotePatch& p, const Records&) { p.notebook_id = std::string("anderes"); })},
      {"note trashed", SyncedTable::Notes, note, [](Store& s, const Records& r) { return trash_note(s, r.note); }},
      {"note purged", SyncedTable::Notes, note,
       [](Store& s, const Records& r) { return delete_note_forever(s, r.note); }},
      {"note's notebook into a space", SyncedTable::Notes, note,
       [](Store& s, const Records& r) { return set_notebook_space(s, r.notebook, std::string("sp"), 9'000'000'000'000); }},
      {"notebook into a space", SyncedTable::Notebooks, [](const Records& r) { return r.notebook; },
       [](Store& s, const Records& r) { return set_notebook_space(s, r.notebook, std::string("sp"), 9'000'000'000'000); }},
      {"notebook renamed", SyncedTable::Notebooks, [](const Records& r) { return r.notebook; },
       [](Store& s, const Records& r) { return rename_notebook(s, r.notebook, "Ferien"); }},
      {"notebook into a stack", SyncedTable::Notebooks, [](const Records& r) { return r.notebook; },
       [](Store& s, const Records& r) { return move_notebook_to_stack(s, r.notebook, r.stack); }},
      {"stack renamed", SyncedTable::Stacks, [](const Records& r) { return r.stack; },
       [](Store& s, const Records& r) { return rename_stack(s, r.stack, "Neu"); }},
      {"tag renamed", SyncedTable::Tags, [](const Records& r) { return r.tag; },
       [](Store& s, const Records& r) { return rename_tag(s, r.tag, "ferien"); }},
      {"tag deleted", SyncedTable::Tags, [](const Records& r) { return r.tag; },
       [](Store& s, const Records& r) { return delete_tag(s, r.tag); }},
      {"attachment removed", SyncedTable::Attachments, [](const Records& r) { return r.attachment; },
       [](Store& s, const Records& r) { return remove_attachment(s, r.attachment); }},
      {"template deleted", SyncedTable::Templates, [](const Records& r) { return r.templ; },
       [](Store& s, const Records& r) { return delete_template(s, r.templ); }},
      {"saved search deleted", SyncedTable::SavedSearches, [](const Records& r) { return r.search; },
       [](Store& s, const Records& r) { return delete_saved_search(s, r.search); }},
  };
  for (const auto& tc : cases) {
    // New records for every case, because earlier cases trash, purge or delete theirs.
    const Records r = fresh();
    const std::string id = tc.changed(r);
    const std::string before = wire(tc.table, id);
    ASSERT_FALSE(before.empty()) << tc.label;
    ASSERT_TRUE(tc.change(store(), r).ok()) << tc.label;
    EXPECT_NE(wire(tc.table, id), before) << tc.label;
    auto b = base(tc.table, id);
    ASSERT_TRUE(b.has_value()) << tc.label;
    EXPECT_EQ(b->rev, 5) << tc.label;
    EXPECT_EQ(b->base, std::optional<std::string>(before)) << tc.label;
    // dirty_base must report the same stored form as the base.
    EXPECT_EQ(*dirty_base(store(), tc.table, id), std::optional<std::string>(before)) << tc.label;
  }
}

TEST_F(SyncBasesTest, ALaterChangeKeepsTheFirstBaseUntilThePushIsClean) {
  const Records r = fresh();
  const std::string before = wire(SyncedTable::Notes, r.note);
  NotePatch p;
  p.title = "Eins";
  // Two updates in a row: the base is taken at the first and is not replaced by the second.
  ASSERT_TRUE(update_note(store(), r.note, p).ok());
  p.title = "Zwei";
  auto n = update_note(store(), r.note, p);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(base(SyncedTable::Notes, r.note)->base, std::optional<std::string>(before));
  // The push of an older state leaves it; the push of this one clears it.
  EXPECT_EQ(*mark_clean(store(), SyncedTable::Notes, r.note, n->updated_at - 1), 0);
  // A clean mark for an older updated_at matched no row, so the base from before the first change
  // stays.
  EXPECT_EQ(base(SyncedTable::Notes, r.note)->base, std::optional<std::string>(before));
  // Marking clean at the latest updated_at matches one row. It drops the base but keeps revision
  // 5, so the next change takes a fresh base.
  EXPECT_EQ(*mark_clean(store(), SyncedTable::Notes, r.note, n->updated_at), 1);
  auto b = base(SyncedTable::Notes, r.note);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->rev, 5);
  EXPECT_FALSE(b->base.has_value());
  EXPECT_FALSE(dirty_base(store(), SyncedTable::Notes, r.note)->has_value());
}

// A note never given a revision gets no base from a later change, even after being made clean.
TEST_F(SyncBasesTest, RecordsWithoutARevisionKeepNoBase) {
  NewNote draft;
  draft.title = "Neu";
  const std::string id = create_note(store(), draft)->id;
  exec("UPDATE notes SET dirty = 0");
  NotePatch p;
  p.title = "Anders";
  ASSERT_TRUE(update_note(store(), id, p).ok());
  EXPECT_FALSE(base(SyncedTable::Notes, id).has_value());
}

TEST_F(SyncBasesTest, ASwitchOfAccountForgetsEveryRevisionAndKeepsNoBase) {
  const Records r = fresh();
  // mark_all_dirty leaves sync_bases empty, so every record forgets its revision.
  ASSERT_TRUE(mark_all_dirty(store()).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_bases"), 0);
  (void)r;
}

// After a switch from an account the desk was signed in to, every record
// it had keeps revision 0 without a base, which tells it from one made
// after; the built-in templates never go out.
TEST_F(SyncBasesTest, ASwitchFromAnAccountKeepsRevisionZeroForTheRecordsHeld) {
  const Records r = fresh();
  ASSERT_TRUE(mark_all_dirty(store()).ok());
  // After all revisions are cleared, mark_held_elsewhere gives each record revision 0 with no
  // base.
  ASSERT_TRUE(mark_held_elsewhere(store()).ok());
  for (auto [table, id] : {std::pair{SyncedTable::Stacks, r.stack}, {SyncedTable::Notebooks, r.notebook},
                           {SyncedTable::Tags, r.tag}, {SyncedTable::Notes, r.note},
                           {SyncedTable::Attachments, r.attachment}, {SyncedTable::Templates, r.templ},
                           {SyncedTable::SavedSearches, r.search}}) {
    const auto b = base(table, id);
    ASSERT_TRUE(b.has_value()) << table_name(table);
    EXPECT_EQ(b->rev, 0) << table_name(table);
    EXPECT_FALSE(b->base.has_value()) << table_name(table);
  }
  // No built-in template gets a row, so this count must be 0.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_bases WHERE kind = 'templates' AND id IN (SELECT id FROM templates "
                   "WHERE builtin != 0)"),
            0);
  NewNote draft;
  draft.title = "Neu";
  draft.notebook_id = r.notebook;
  const auto made = create_note(store(), draft);
  ASSERT_TRUE(made.ok());
  // A note made after the switch gets no row, which is what tells it apart from the records held
  // at revision 0.
  EXPECT_FALSE(base(SyncedTable::Notes, made->id).has_value());
}

TEST_F(SyncBasesTest, ARemovedRowTakesItsRevisionAlong) {
  const Records r = fresh();
  // The row is deleted with plain SQL, not through a store function. Its base still goes, while
  // the notebook's base stays.
  exec("DELETE FROM notes WHERE id = '" + r.note + "'");
  EXPECT_FALSE(base(SyncedTable::Notes, r.note).has_value());
  EXPECT_TRUE(base(SyncedTable::Notebooks, r.notebook).has_value());
}

// A store from before revisions were kept gets the table and its triggers
// when it is opened; its records have no revision yet.
TEST_F(SyncBasesTest, AnOlderStoreGainsTheTableAtOpen) {
  const Records r = fresh();
  // Drops the table and three triggers for each of the 7 synced tables, 7 × 3 = 21, the count
  // checked after the reopen.
  std::string drop = "DROP TABLE sync_bases;";
  for (const char* t : {"stacks", "notebooks", "tags", "notes", "attachments", "templates", "saved_searches"}) {
    for (const char* what : {"_keep_sync_base", "_clear_sync_base", "_drop_sync_base"}) {
      drop += std::string("DROP TRIGGER ") + t + what + ";";
    }
  }
  exec(drop);
  // The forgotten schema version makes the reopen treat the file as a store from before the table.
  testing::forget_schema_version(store());
  // The fixture's store is closed before the reopen and then replaced, so store() and scalar() use
  // the reopened store.
  store_.reset();
  auto reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  store_.emplace(std::move(reopened).value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_bases"), 0);
  // In LIKE, _ matches any single character, and each of the 21 trigger names ends in
  // "_sync_base".
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%_sync_base'"), 21);
  // A revision set after the reopen makes the next update keep a base, which shows the recreated
  // triggers work.
  ASSERT_TRUE(set_sync_base(store(), SyncedTable::Notes, r.note, SyncBase{7, std::nullopt}).ok());
  const std::string before = wire(SyncedTable::Notes, r.note);
  NotePatch p;
  p.title = "Neu";
  ASSERT_TRUE(update_note(store(), r.note, p).ok());
  EXPECT_EQ(base(SyncedTable::Notes, r.note)->base, std::optional<std::string>(before));
}

}  // namespace
}  // namespace pelvarix
