// The sidebar counts, checked against the seven plain statements they
// replace, through the changes that move notes in and out of them.
#include <gtest/gtest.h>

#include <memory>

#include "core/store/hierarchy.h"
#include "core/store/lists.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

using Groups = std::vector<std::pair<std::string, int64_t>>;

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
  Counts c;
  c.all = testing::query_int(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL");
  c.trash = testing::query_int(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NOT NULL");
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
  c.per_tag = grouped(store,
                      "SELECT nt.tag_id, COUNT(*) FROM note_tags nt JOIN notes n ON n.id = nt.note_id\n"
                      "             WHERE n.deleted = 0 AND n.trashed_at IS NULL GROUP BY nt.tag_id");
  return c;
}

class CountsOracle : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    clock_ = std::make_unique<ScopedClockOverride>([this] { return now_ += 1000; });
    for (const char* name : {"Eins", "Zwei", "Drei"}) {
      notebooks_.push_back(create_notebook(store(), name, std::nullopt, std::nullopt)->id);
    }
    for (const char* name : {"rot", "grün", "blau", "gelb"}) tags_.push_back(create_tag(store(), name)->id);
  }
  void TearDown() override { clock_.reset(); }

  std::string make(size_t notebook, std::vector<std::string> tags) {
    NewNote n;
    n.title = "n";
    n.notebook_id = notebooks_[notebook];
    n.tag_ids = std::move(tags);
    auto note = create_note(store(), n);
    EXPECT_TRUE(note.ok());
    return note->id;
  }
  void patch(const std::string& id, const NotePatch& p) { ASSERT_TRUE(update_note(store(), id, p).ok()); }

  void expect_same(const std::string& step) {
    auto got = counts(store());
    ASSERT_TRUE(got.ok()) << got.error().text();
    const Counts want = plain_counts(store());
    std::string a, b;
    serialize(a, *got);
    serialize(b, want);
    EXPECT_EQ(a, b) << step;
  }

  std::vector<std::string> notebooks_, tags_;
  int64_t now_ = 1700000000000;
  std::unique_ptr<ScopedClockOverride> clock_;
};

TEST_F(CountsOracle, CountsMatchThePlainStatementsThroughEveryChange) {
  const auto& t = tags_;
  std::vector<std::string> notes;
  for (size_t i = 0; i < 12; ++i) {
    std::vector<std::string> tags;
    for (size_t k = 0; k < i % 4; ++k) tags.push_back(t[(i + k) % t.size()]);
    if (i % 5 == 0) tags.push_back(tags.empty() ? t[0] : tags.front());  // a repeated id
    if (i == 7) tags.push_back("unbekannt");                             // an id without a tag
    notes.push_back(make(i % 2, tags));
  }
  expect_same("created");

  NotePatch pin;
  pin.pinned = true;
  patch(notes[1], pin);
  NotePatch remind;
  remind.reminder_at = Clearable<int64_t>::set(5);
  patch(notes[2], remind);
  NotePatch done;
  done.reminder_at = Clearable<int64_t>::set(9999999999999);
  done.reminder_done = true;
  patch(notes[3], done);
  NotePatch share;
  share.share_token = Clearable<std::string>::set("");
  patch(notes[4], share);
  NotePatch retag;
  retag.tag_ids = std::vector<std::string>{t[3], t[3], t[2]};
  patch(notes[5], retag);
  expect_same("flags and tags");

  for (size_t i : {3, 6, 9}) ASSERT_TRUE(trash_note(store(), notes[i]).ok());
  expect_same("trashed");
  ASSERT_TRUE(restore_note(store(), notes[6]).ok());
  expect_same("restored");
  ASSERT_TRUE(delete_note_forever(store(), notes[9]).ok());
  expect_same("purged");
  ASSERT_TRUE(delete_notebook(store(), notebooks_[1]).ok());
  expect_same("notebook deleted");

  Note tomb = *get_note(store(), notes[8]).value();
  tomb.deleted = true;
  ASSERT_TRUE(write_note_row(store(), tomb, false).ok());
  expect_same("tombstone from the server");

  // Rows changed behind the store's back keep no tag links either.
  exec("UPDATE notes SET deleted = 1 WHERE id = '" + notes[10] + "'");
  exec("DELETE FROM notes WHERE id = '" + notes[11] + "'");
  expect_same("rows changed by other code");
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE note_id IN ('" + notes[10] + "', '" + notes[11] + "')"), 0);

  ASSERT_TRUE(empty_trash(store()).ok());
  expect_same("trash emptied");
}

TEST_F(CountsOracle, AnOlderStoreLosesTheLinksOfMissingAndDeletedNotesAtOpen) {
  const std::string kept = make(0, {tags_[0], tags_[1]});
  const std::string gone = make(0, {tags_[0]});
  const std::string dead = make(1, {tags_[1]});
  exec("DROP TRIGGER notes_drop_tag_links; DROP TRIGGER notes_deleted_drop_tag_links;");
  exec("DELETE FROM notes WHERE id = '" + gone + "'");
  exec("UPDATE notes SET deleted = 1 WHERE id = '" + dead + "'");
  exec("INSERT INTO note_tags(note_id, tag_id) VALUES ('nirgends', '" + tags_[2] + "')");
  ASSERT_EQ(scalar("SELECT count(*) FROM note_tags"), 5);

  store_.reset();
  auto reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  store_.emplace(std::move(reopened).value());
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE note_id = '" + kept + "'"), 2);
  expect_same("reopened");
}

}  // namespace
}  // namespace pelvarix
