// The sidebar counts, kept by triggers, checked against the seven plain
// statements they replace after every kind of write.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/enex/import.h"
#include "core/json/lists.h"
#include "core/store/hierarchy.h"
#include "core/store/lists.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

using Groups = std::vector<std::pair<std::string, int64_t>>;

// Collects each row of a two-column query as a text key and its count, and stops at the first step
// that fails or yields no row. Rows keep the order the query returns, and expect_same compares
// serialized text, so a different row order shows up as a mismatch.
Groups grouped(Store& store, const char* sql) {
  auto stmt = store.conn().prepare_uncached(sql);
  EXPECT_TRUE(stmt.ok());
  Groups out;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok() || !*row) break;
    out.emplace_back(*stmt->text(0), *stmt->int64(1));
  }
  return out;
}

// The counts as the plain statements give them.
Counts plain_counts(Store& store) {
  // Every figure counts only notes with deleted = 0. Each figure except trash also needs
  // trashed_at IS NULL, so a trashed note moves out of all the other figures and into trash.
  Counts c;
  c.all = testing::query_int(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL");
  c.trash = testing::query_int(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NOT NULL");
  // A reminder counts while it is set and not done; its time is never compared with the clock, so
  // a reminder long past still counts.
  c.reminders = testing::query_int(store,
                                   "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND reminder_at "
                                   "IS NOT NULL AND reminder_done = 0");
  c.pinned = testing::query_int(store,
                                "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND pinned = 1");
  c.shared = testing::query_int(store,
                                "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND share_token IS "
                                "NOT NULL");
  c.per_notebook = grouped(store,
                           "SELECT notebook_id, COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL GROUP BY "
                           "notebook_id");
  // Joining the links to their notes drops links to missing, deleted or trashed notes. The tags
  // table is not joined, so a link whose tag_id names no tag still counts while its note is live.
  c.per_tag = grouped(store,
                      "SELECT nt.tag_id, COUNT(*) FROM note_tags nt JOIN notes n ON n.id = nt.note_id\n"
                      "             WHERE n.deleted = 0 AND n.trashed_at IS NULL GROUP BY nt.tag_id");
  return c;
}

// Gives each test three notebooks and four tags, on a store whose clock moves forward at every
// read.
class CountsOracle : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Each clock read adds 1000 to now_ before returning it, so the first read gives 1700000001000
    // and every later write gets a later time.
    clock_ = std::make_unique<ScopedClockOverride>([this] { return now_ += 1000; });
    for (const char* name : {"Eins", "Zwei", "Drei"}) {
      notebooks_.push_back(create_notebook(store(), name, std::nullopt, std::nullopt)->id);
    }
    for (const char* name : {"rot", "grün", "blau", "gelb"}) tags_.push_back(create_tag(store(), name)->id);
  }
  // Ends the clock override so it does not outlast the test.
  void TearDown() override { clock_.reset(); }

  // Passes the tag ids on unchanged, repeats and ids naming no tag included. A failed create is
  // recorded but does not stop the test.
  std::string make(size_t notebook, std::vector<std::string> tags) {
    NewNote n;
    n.title = "n";
    n.notebook_id = notebooks_[notebook];
    n.tag_ids = std::move(tags);
    auto note = create_note(store(), n);
    EXPECT_TRUE(note.ok());
    return note->id;
  }
  // ASSERT_TRUE in a void helper leaves only this helper, not the calling test.
  void patch(const std::string& id, const NotePatch& p) { ASSERT_TRUE(update_note(store(), id, p).ok()); }
  // Reads note_tags directly, so the list holds every note linked to the tag, trashed ones
  // included.
  std::vector<std::string> search_tagged(const std::string& tag) {
    std::vector<std::string> ids;
    auto stmt = store().conn().prepare_uncached("SELECT note_id FROM note_tags WHERE tag_id = ?1");
    stmt->bind(1, tag);
    for (;;) {
      auto row = stmt->step();
      if (!row.ok() || !*row) break;
      ids.push_back(*stmt->text(0));
    }
    return ids;
  }

  // Both sides are serialized to JSON text, so every figure and the order of the per-notebook and
  // per-tag lists must match. The step label names the write after which they parted.
  void expect_same(const std::string& step) {
    auto got = counts(store());
    ASSERT_TRUE(got.ok()) << got.error().text();
    const Counts want = plain_counts(store());
    std::string a, b;
    json::serialize(a, *got);
    json::serialize(b, want);
    EXPECT_EQ(a, b) << step;
  }

  // Filled by SetUp; make takes an index into notebooks_.
  std::vector<std::string> notebooks_, tags_;
  int64_t now_ = 1700000000000;
  std::unique_ptr<ScopedClockOverride> clock_;
};

// Twelve notes with awkward tag lists go through flags, trash, purge, notebook deletion, a server
// tombstone and raw SQL, and are compared after each stage.
TEST_F(CountsOracle, CountsMatchThePlainStatementsThroughEveryChange) {
  const auto& t = tags_;
  std::vector<std::string> notes;
  for (size_t i = 0; i < 12; ++i) {
    std::vector<std::string> tags;
    // Note i gets i % 4 tags starting at t[i % 4] and wrapping. For example, note 3 gets t[3],
    // t[0] and t[1], and note 6 gets t[2] and t[3].
    for (size_t k = 0; k < i % 4; ++k) tags.push_back(t[(i + k) % t.size()]);
    // Affects notes 0, 5 and 10. Note 0 has no tags and gets t[0]. Note 5 gets t[1] a second time,
    // and note 10 gets t[2] a second time.
    if (i % 5 == 0) tags.push_back(tags.empty() ? t[0] : tags.front());  // a repeated id
    if (i == 7) tags.push_back("unbekannt");                             // an id without a tag
    // Even notes go to the first notebook and odd ones to the second, so the third starts empty.
    notes.push_back(make(i % 2, tags));
  }
  expect_same("created");

  NotePatch pin;
  pin.pinned = true;
  patch(notes[1], pin);
  NotePatch remind;
  // A reminder at 5 lies far in the past but still counts under the plain statement.
  remind.reminder_at = Clearable<int64_t>::set(5);
  patch(notes[2], remind);
  NotePatch done;
  // A set reminder that is also marked done drops out of the reminder figure.
  done.reminder_at = Clearable<int64_t>::set(9999999999999);
  done.reminder_done = true;
  patch(notes[3], done);
  NotePatch share;
  // An empty token is still not NULL, so the note counts as shared.
  share.share_token = Clearable<std::string>::set("");
  patch(notes[4], share);
  NotePatch retag;
  // The new list repeats t[3].
  retag.tag_ids = std::vector<std::string>{t[3], t[3], t[2]};
  patch(notes[5], retag);
  expect_same("flags and tags");

  // Note 3, which carries the done reminder, stays in the trash until the end. Note 6 is restored
  // next, and note 9 is purged.
  for (size_t i : {3, 6, 9}) ASSERT_TRUE(trash_note(store(), notes[i]).ok());
  expect_same("trashed");
  ASSERT_TRUE(restore_note(store(), notes[6]).ok());
  expect_same("restored");
  ASSERT_TRUE(delete_note_forever(store(), notes[9]).ok());
  expect_same("purged");
  // The second notebook holds every odd note still live. What becomes of them is up to
  // delete_notebook; the comparison only checks that both sides agree.
  ASSERT_TRUE(delete_notebook(store(), notebooks_[1]).ok());
  expect_same("notebook deleted");

  // Sets deleted on note 8, a live note, and writes the row the way a server pull does.
  Note tomb = *get_note(store(), notes[8]).value();
  tomb.deleted = true;
  ASSERT_TRUE(write_note_row(store(), tomb, false).ok());
  expect_same("tombstone from the server");

  // Rows changed behind the store's back keep no tag links either.
  exec("UPDATE notes SET deleted = 1 WHERE id = '" + notes[10] + "'");
  // Neither raw write touches note_tags.
  exec("DELETE FROM notes WHERE id = '" + notes[11] + "'");
  expect_same("rows changed by other code");
  // Neither raw statement deleted links, so only the database itself can have removed those of
  // notes 10 and 11.
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE note_id IN ('" + notes[10] + "', '" + notes[11] + "')"), 0);

  // The trash still holds note 3 at this point.
  ASSERT_TRUE(empty_trash(store()).ok());
  expect_same("trash emptied");
}

// Each kind of write, one after another, with the kept counts compared to
// the plain statements after each.
TEST_F(CountsOracle, KeptCountsFollowEveryKindOfWrite) {
  const auto& t = tags_;
  std::vector<std::string> n;
  // Note i goes to notebook i % 3 with tags t[i % 4] and t[(i + 1) % 4]; for example, note 5 gets
  // t[1] and t[2].
  for (size_t i = 0; i < 10; ++i) n.push_back(make(i % 3, {t[i % 4], t[(i + 1) % 4]}));
  // Has no notes until a pulled note links it. Later it is made the parent of t[1].
  const std::string child = create_tag(store(), "dunkelrot")->id;
  const std::string stack = create_stack(store(), "Stapel")->id;

  // Applies one patch and reports success as a bool, so each step can be asserted under its label.
  const auto edit = [&](const std::string& id, auto fill) {
    NotePatch p;
    fill(p);
    return update_note(store(), id, p).ok();
  };
  // A note as a pull from the server writes it: the row with its links.
  const auto pulled = [&](const std::string& id, auto fill) {
    // Starts from the stored note when get_note finds one. Otherwise it builds a new row in the
    // first notebook, stamped with the current clock value.
    Note r;
    if (auto found = get_note(store(), id); found.ok() && *found) {
      r = **found;
    } else {
      r.id = id;
      r.notebook_id = notebooks_[0];
      r.created_at = r.updated_at = now_;
    }
    fill(r);
    // Gives the written row a later updated_at than the row that was read.
    r.updated_at += 1;
    return write_note_row(store(), r, false).ok();
  };
  struct Write {
    const char* what;
    std::function<bool()> run;
  };
  // The steps run in order and many build on earlier ones. n[4] is pinned and then unpinned.
  // n[5]'s reminder is set, done and cleared. n[6] is shared, trashed and then purged from the
  // trash. "vom-server" is created by the first pull, changed by the second and made a tombstone
  // by the third.
  const Write writes[] = {
      {"title and content edited", [&] { return edit(n[0], [](NotePatch& p) { p.title = "neu", p.content = "<p>x</p>"; }); }},
      {"moved to another notebook", [&] { return edit(n[1], [&](NotePatch& p) { p.notebook_id = notebooks_[2]; }); }},
      {"tag added", [&] { return edit(n[2], [&](NotePatch& p) { p.tag_ids = std::vector{t[0], t[1], t[2]}; }); }},
      {"tags removed", [&] { return edit(n[3], [&](NotePatch& p) { p.tag_ids = std::vector<std::string>{}; }); }},
      {"pinned", [&] { return edit(n[4], [](NotePatch& p) { p.pinned = true; }); }},
      {"unpinned", [&] { return edit(n[4], [](NotePatch& p) { p.pinned = false; }); }},
      {"reminder set", [&] { return edit(n[5], [](NotePatch& p) { p.reminder_at = Clearable<int64_t>::set(7); }); }},
      {"reminder done", [&] { return edit(n[5], [](NotePatch& p) { p.reminder_done = true; }); }},
      {"reminder cleared", [&] { return edit(n[5], [](NotePatch& p) { p.reminder_at = Clearable<int64_t>::clear(); }); }},
      {"shared", [&] { return edit(n[6], [](NotePatch& p) { p.share_token = Clearable<std::string>::set("k"); }); }},
      {"trashed", [&] { return trash_note(store(), n[7]).ok() && trash_note(store(), n[6]).ok(); }},
      {"edited in the trash", [&] { return edit(n[7], [&](NotePatch& p) { p.tag_ids = std::vector{t[3]}; }); }},
      {"restored", [&] { return restore_note(store(), n[7]).ok(); }},
      {"purged", [&] { return delete_note_forever(store(), n[8]).ok(); }},
      {"purged from the trash", [&] { return delete_note_forever(store(), n[6]).ok(); }},
      {"stack made", [&] { return move_notebook_to_stack(store(), notebooks_[0], stack).ok(); }},
      {"stack left", [&] { return move_notebook_to_stack(store(), notebooks_[0], std::nullopt).ok(); }},
      {"stack deleted", [&] {
         // The second notebook joins the stack just before the stack is deleted, so the deletion
         // has a member.
         return move_notebook_to_stack(store(), notebooks_[1], stack).ok() && delete_stack(store(), stack).ok();
       }},
      {"tag renamed", [&] { return rename_tag(store(), t[0], "karmin").ok(); }},
      {"tag reparented", [&] { return set_tag_parent(store(), t[1], child).ok(); }},
      {"tag deleted", [&] { return delete_tag(store(), t[2]).ok(); }},
      {"tags merged", [&] {
         // Merging gives the notes of one tag the other, then deletes it.
         auto tagged = search_tagged(t[1]);
         // The tagged ids are read before any edit. Each such note is left with t[3] alone, losing
         // its other tags too, before t[1] is deleted.
         for (const auto& id : tagged) {
           if (!edit(id, [&](NotePatch& p) { p.tag_ids = std::vector{t[3]}; })) return false;
         }
         return delete_tag(store(), t[1]).ok();
       }},
      {"notebook deleted", [&] { return delete_notebook(store(), notebooks_[2]).ok(); }},
      {"pulled: new note", [&] {
         return pulled("vom-server", [&](Note& r) { r.tag_ids = {t[3], child}; r.pinned = true; });
       }},
      {"pulled: moved and retagged", [&] {
         return pulled("vom-server", [&](Note& r) { r.notebook_id = notebooks_[1], r.tag_ids = {child}; });
       }},
      {"pulled: trashed", [&] { return pulled(n[0], [&](Note& r) { r.trashed_at = now_; }); }},
      {"pulled: restored", [&] { return pulled(n[0], [&](Note& r) { r.trashed_at.reset(); }); }},
      {"pulled: tombstone", [&] { return pulled("vom-server", [&](Note& r) { r.deleted = true; }); }},
      {"imported", [&] {
         // Both notes go to the second notebook. The first names the renamed tag "karmin", and
         // both name "frisch", a tag not yet in the store.
         const auto r = enex::import_enex(
             store(), "<en-export><note><title>a</title><content>&lt;en-note&gt;x&lt;/en-note&gt;</content>"
                      "<tag>karmin</tag><tag>frisch</tag></note><note><title>b</title><content>&lt;en-note&gt;y&lt;/en-note&gt;</content><tag>frisch</tag></note>"
                      "</en-export>", notebooks_[1]);
         return !r.failure && r.note_ids.size() == 2;
       }},
      {"links changed by other code", [&] {
         // Moves child's links to t[0] and adds a link to 'ohne', an id naming no tag. n[0] loses
         // all its links.
         exec("UPDATE note_tags SET tag_id = '" + t[0] + "' WHERE tag_id = '" + child + "'");
         exec("INSERT OR IGNORE INTO note_tags(note_id, tag_id) VALUES ('" + n[9] + "', 'ohne')");
         exec("DELETE FROM note_tags WHERE note_id = '" + n[0] + "'");
         return true;
       }},
      {"rows changed by other code", [&] {
         // Pins and trashes n[9] behind the store's back. It also moves n[1] to the notebook id
         // 'fremd', which names no notebook, and removes the row of n[2].
         exec("UPDATE notes SET trashed_at = 5, pinned = 1 WHERE id = '" + n[9] + "'");
         exec("UPDATE notes SET notebook_id = 'fremd' WHERE id = '" + n[1] + "'");
         exec("DELETE FROM notes WHERE id = '" + n[2] + "'");
         return true;
       }},
      {"trash emptied", [&] { return empty_trash(store()).ok(); }},
  };
  expect_same("created");
  // ASSERT_TRUE stops at the first failing step, so no later step runs on a state the sequence did
  // not plan for.
  for (const Write& w : writes) {
    ASSERT_TRUE(w.run()) << w.what;
    expect_same(w.what);
  }
}

// Reading the counts takes as many steps with ten times the notes.
TEST_F(CountsOracle, ReadingTheCountsDoesNotGrowWithTheNotes) {
  // Inserts rows straight into notes: every second one pinned and every seventh trashed. The id
  // suffix is the number of notes already present, so a second call does not reuse the first
  // call's ids.
  const auto add_notes = [&](int count) {
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(count) +
         ") INSERT INTO notes(id, notebook_id, created_at, updated_at, pinned, trashed_at) "
         "SELECT 'n' || i || '-' || (SELECT count(*) FROM notes), '" + notebooks_[0] +
         "', 1, 1, i % 2, CASE WHEN i % 7 = 0 THEN 1 END FROM k");
    // Links every note, old and new, to the first tag. OR IGNORE skips a conflicting row instead
    // of failing the statement.
    exec("INSERT OR IGNORE INTO note_tags(note_id, tag_id) SELECT id, '" + tags_[0] + "' FROM notes");
  };
  // With a period of 1, the SQLite progress handler runs about once per virtual machine step, and
  // returning 0 lets the statement go on. It is removed right after counts, so only that call is
  // measured.
  const auto steps = [&] {
    int64_t n = 0;
    sqlite3_progress_handler(
        store().conn().raw(), 1, [](void* c) { return ++*static_cast<int64_t*>(c), 0; }, &n);
    auto got = counts(store());
    sqlite3_progress_handler(store().conn().raw(), 0, nullptr, nullptr);
    EXPECT_TRUE(got.ok());
    return n;
  };
  add_notes(500);
  const int64_t few = steps();
  add_notes(5000);
  const int64_t many = steps();
  expect_same("5500 notes");
  // Going from 500 to 5500 notes would make a full scan about eleven times longer. The limit
  // allows under 1.5 times the first figure: few = 200 allows at most 299.
  EXPECT_LT(many, few * 3 / 2) << few;
}

// A store from before the kept counts, or one whose figures cannot be
// right, has them counted afresh at open.
TEST_F(CountsOracle, KeptCountsAreCountedAfreshWhenMissingOrWrong) {
  const std::string a = make(0, {tags_[0], tags_[1]});
  const std::string b = make(1, {tags_[1]});
  // Closes the store before opening the same file again, so the open sees the changed schema and
  // figures.
  const auto reopen = [&] {
    store_.reset();
    auto reopened = Store::open(tmp_.path());
    ASSERT_TRUE(reopened.ok()) << reopened.error().text();
    store_.emplace(std::move(reopened).value());
  };
  struct Case {
    const char* what;
    const char* sql;
    bool on_figures = false;  // changes figures, after the writes
  } cases[] = {
      {"a store from before them",
       "DROP TABLE note_counts; DROP TRIGGER note_counts_note_added; DROP TRIGGER note_counts_note_leaves; "
       "DROP TRIGGER note_counts_note_changed; DROP TRIGGER note_counts_note_gone; "
       "DROP TRIGGER note_counts_link_added; DROP TRIGGER note_counts_link_gone; "
       "DROP TRIGGER note_counts_link_changed"},
      {"no triggers",
       "DROP TRIGGER note_counts_note_added; DROP TRIGGER note_counts_link_added; DROP TRIGGER note_counts_note_gone"},
      {"a trigger missing", "DROP TRIGGER note_counts_note_changed"},
      {"a figure below zero", "UPDATE note_counts SET n = -1 WHERE kind = 'tag'", true},
      {"a figure missing", "DELETE FROM note_counts WHERE kind = 'trash'", true},
  };
  // Each case starts from the state the previous case left.
  for (const Case& c : cases) {
    // Schema cases change the schema before the writes and reset the stored version, so the writes
    // run unkept and the open must notice. Figure cases spoil a figure after the writes instead.
    if (!c.on_figures) {
      exec(c.sql);
      testing::forget_schema_version(store());
    }
    // Written while the figures are not kept.
    exec("UPDATE notes SET trashed_at = NULL WHERE id = '" + a + "'");
    // a is trashed and b is restored, even though in the first round b is not in the trash. From
    // the second round on, b was trashed at the end of the previous round.
    ASSERT_TRUE(trash_note(store(), a).ok());
    ASSERT_TRUE(restore_note(store(), b).ok());
    // Adds a new note in the third notebook in every round.
    make(2, {tags_[2]});
    if (c.on_figures) exec(c.sql);
    reopen();
    expect_same(c.what);
    // These writes check that the figures rebuilt at open keep following later changes.
    ASSERT_TRUE(restore_note(store(), a).ok());
    ASSERT_TRUE(trash_note(store(), b).ok());
    expect_same(std::string(c.what) + ", then written");
  }
}

TEST_F(CountsOracle, AnOlderStoreLosesTheLinksOfMissingAndDeletedNotesAtOpen) {
  const std::string kept = make(0, {tags_[0], tags_[1]});
  const std::string gone = make(0, {tags_[0]});
  const std::string dead = make(1, {tags_[1]});
  // Drops the link triggers and resets the schema version. The raw writes below then leave their
  // links behind, and it is left to the next open to remove them.
  exec("DROP TRIGGER notes_drop_tag_links; DROP TRIGGER notes_deleted_drop_tag_links;");
  testing::forget_schema_version(store());
  exec("DELETE FROM notes WHERE id = '" + gone + "'");
  exec("UPDATE notes SET deleted = 1 WHERE id = '" + dead + "'");
  exec("INSERT INTO note_tags(note_id, tag_id) VALUES ('nirgends', '" + tags_[2] + "')");
  // kept has two links, gone one, dead one and 'nirgends' one, five in all.
  ASSERT_EQ(scalar("SELECT count(*) FROM note_tags"), 5);

  store_.reset();
  auto reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  store_.emplace(std::move(reopened).value());
  // Only kept's two links remain. The links of the removed note, the deleted note and the id
  // naming no note are gone.
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE note_id = '" + kept + "'"), 2);
  expect_same("reopened");
}

}  // namespace
}  // namespace pelvarix
