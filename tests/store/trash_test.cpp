/*
 * Tests the note store's trash, purge and version history, with a fresh store and one notebook for
 * each test. Notes come from the fixture's make helper. Each test trashes, restores, purges or
 * snapshots them, then checks the rows through the store's getters or raw SQL. Clock overrides fix
 * the times the store records, so trash times and snapshot gaps can be compared exactly. Purge is
 * expected to clear the tag, search and version tables, and a failed purge must leave everything
 * in place.
 */
#include <gtest/gtest.h>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class TrashTest : public testing::StoreFixture {
 protected:
  // Every note made by the test goes into this notebook, and restores are checked against its id.
  void SetUp() override {
    StoreFixture::SetUp();
    nb_ = *create_notebook(store(), "Eigen", std::nullopt, std::nullopt);
  }
  // The content wraps the title in a paragraph, so "a" gives "<p>a</p>", which RestoreVersion
  // later expects back.
  Note make(const std::string& title) {
    NewNote n;
    n.title = title;
    n.content = "<p>" + title + "</p>";
    n.notebook_id = nb_.id;
    return *create_note(store(), n);
  }
  Notebook nb_;
};

TEST_F(TrashTest, TrashAndRestore) {
  // Every clock read returns 1000, so trashed_at can be compared exactly.
  ScopedClockOverride clock([] { return int64_t{1000}; });
  Note n = make("a");
  // The note is pinned first to show that trashing clears the pin and restoring does not bring it
  // back.
  NotePatch pin;
  pin.pinned = true;
  ASSERT_TRUE(update_note(store(), n.id, pin).ok());
  ASSERT_TRUE(trash_note(store(), n.id).ok());
  auto t = get_note(store(), n.id)->value();
  EXPECT_EQ(t.trashed_at, std::optional<int64_t>(1000));
  EXPECT_FALSE(t.pinned);
  // The clock does not move here, so this checks that trashing still gives a later updated_at than
  // the note had when made.
  EXPECT_GT(t.updated_at, n.updated_at);
  ASSERT_TRUE(restore_note(store(), n.id).ok());
  auto r = get_note(store(), n.id)->value();
  EXPECT_EQ(r.trashed_at, std::nullopt);
  EXPECT_FALSE(r.pinned);
  EXPECT_EQ(r.notebook_id, nb_.id);
  // Trashing an unknown id is a quiet success, while restoring one fails with a not-found text
  // naming the id.
  EXPECT_TRUE(trash_note(store(), "unbekannt").ok());
  auto missing = restore_note(store(), "unbekannt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Nicht gefunden: unbekannt");
}

TEST_F(TrashTest, RestoreIntoDefaultWhenNotebookIsGone) {
  Note n = make("a");
  // Marks every notebook deleted, the note's own included.
  exec("UPDATE notebooks SET deleted = 1");
  ASSERT_TRUE(trash_note(store(), n.id).ok());
  ASSERT_TRUE(restore_note(store(), n.id).ok());
  auto r = get_note(store(), n.id)->value();
  // With its notebook gone, the note is restored into a notebook named "Erstes Notizbuch".
  EXPECT_NE(r.notebook_id, nb_.id);
  EXPECT_EQ(get_notebook(store(), r.notebook_id)->value().name, "Erstes Notizbuch");
}

// A purged note stays as a deleted row with its text emptied, while its tags, search rows and
// versions go, and its attachments stay as rows marked deleted and dirty with their files removed.
TEST_F(TrashTest, PurgeLeavesTombstones) {
  Tag tag = *create_tag(store(), "t");
  NotePatch p;
  p.tag_ids = std::vector<std::string>{tag.id};
  Note n = make("weg");
  n = *update_note(store(), n.id, p);
  auto a1 = *add_attachment(store(), n.id, "a.txt", "", "1");
  auto a2 = *add_attachment(store(), n.id, "b.txt", "", "2");
  ASSERT_TRUE(snapshot_note(store(), n.id, 0).ok());
  ASSERT_TRUE(trash_note(store(), n.id).ok());
  // No clock override here, so the trash time is only checked to be set.
  EXPECT_GT(scalar("SELECT trashed_at FROM notes"), 0);

  ASSERT_TRUE(delete_note_forever(store(), n.id).ok());
  EXPECT_EQ(scalar("SELECT deleted FROM notes"), 1);
  // The four columns joined read "[]", so title, content and text are empty and tag_ids is the
  // empty list.
  EXPECT_EQ(scalar_text("SELECT title || content || text || tag_ids FROM notes"), "[]");
  // Kept in the form every device holds of it: not even when it went to the trash.
  EXPECT_EQ(scalar("SELECT trashed_at IS NULL FROM notes"), 1);
  // The tombstone keeps its notebook.
  EXPECT_EQ(scalar_text("SELECT notebook_id FROM notes"), nb_.id);
  // A failure names the table whose rows were left.
  for (const char* table : {"note_tags", "notes_fts", "notes_fts_rows", "note_versions"})
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM ") + table), 0) << table;
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments WHERE deleted = 1 AND dirty = 1"), 2);
  EXPECT_FALSE(blob_exists(store(), a1.id));
  EXPECT_FALSE(blob_exists(store(), a2.id));
  // get_note gives an empty optional for a tombstone rather than an error.
  EXPECT_FALSE(get_note(store(), n.id)->has_value());
  // Purging an unknown id is a quiet success.
  EXPECT_TRUE(delete_note_forever(store(), "unbekannt").ok());
}

TEST_F(TrashTest, FailedPurgeKeepsNoteAndFiles) {
  Note n = make("bleibt");
  auto a = *add_attachment(store(), n.id, "a.txt", "", "1");
  // The trigger aborts any delete from note_versions, so the purge fails partway through.
  exec("CREATE TRIGGER boom BEFORE DELETE ON note_versions BEGIN SELECT RAISE(ABORT, 'nein'); END");
  ASSERT_TRUE(snapshot_note(store(), n.id, 0).ok());
  auto r = delete_note_forever(store(), n.id);
  ASSERT_FALSE(r.ok());
  // SQLite's RAISE message comes back after the store's "Datenbankfehler: " prefix.
  EXPECT_EQ(r.error().text(), "Datenbankfehler: nein");
  EXPECT_TRUE(get_note(store(), n.id)->has_value());
  EXPECT_EQ(get_note(store(), n.id)->value().title, "bleibt");
  // The attachment row, its file and the single search row must all be as before the failed purge.
  EXPECT_FALSE(get_attachment(store(), a.id)->value().deleted);
  EXPECT_TRUE(blob_exists(store(), a.id));
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 1);
}

TEST_F(TrashTest, EmptyTrash) {
  // With nothing in the trash the count is 0.
  EXPECT_EQ(*empty_trash(store()), 0u);
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(trash_note(store(), make(t).id).ok());
  Note kept = make("d");
  // Only the three trashed notes are purged, and the live note d stays.
  EXPECT_EQ(*empty_trash(store()), 3u);
  // Purged rows are deleted = 1 with trashed_at cleared, so no trashed and undeleted row remains.
  EXPECT_EQ(scalar("SELECT count(*) FROM notes WHERE trashed_at IS NOT NULL AND deleted = 0"), 0);
  EXPECT_TRUE(get_note(store(), kept.id)->has_value());
}

// snapshot_note returns true only when it writes a version, and the third argument is the least
// gap since the last one.
TEST_F(TrashTest, Snapshots) {
  int64_t now = 1000000;
  ScopedClockOverride clock([&] { return now; });
  Note n = make("v");
  // At 1000000 the note has no version, so the gap does not matter.
  EXPECT_TRUE(*snapshot_note(store(), n.id, 300000));   // the first one always
  EXPECT_FALSE(*snapshot_note(store(), n.id, 0));       // unchanged
  NotePatch p;
  p.title = "v2";
  ASSERT_TRUE(update_note(store(), n.id, p).ok());
  // 1299999 is 299999 after the first snapshot, one short of the gap, so no version is written.
  now += 299999;
  EXPECT_FALSE(*snapshot_note(store(), n.id, 300000));  // too soon
  now += 1;
  EXPECT_TRUE(*snapshot_note(store(), n.id, 300000));   // exactly the gap
  // An unknown id gives false, not an error.
  EXPECT_FALSE(*snapshot_note(store(), "unbekannt", 0));
  auto versions = *list_versions(store(), n.id);
  ASSERT_EQ(versions.size(), 2u);
  // Versions are listed newest first.
  EXPECT_EQ(versions[0].title, "v2");
  EXPECT_EQ(versions[1].title, "v");
  EXPECT_TRUE(list_versions(store(), "unbekannt")->empty());
}

TEST_F(TrashTest, AtMostFiftyVersions) {
  int64_t now = 1;
  ScopedClockOverride clock([&] { return now; });
  Note n = make("x");
  // Each of the 55 rounds changes the title and moves the clock 10, so every snapshot is written
  // even with gap 0.
  for (int i = 0; i < 55; ++i) {
    NotePatch p;
    p.title = "t" + std::to_string(i);
    ASSERT_TRUE(update_note(store(), n.id, p).ok());
    now += 10;
    ASSERT_TRUE(*snapshot_note(store(), n.id, 0));
  }
  auto versions = *list_versions(store(), n.id);
  // Only the newest 50 remain: t54 down to t5, with t0 to t4 dropped.
  ASSERT_EQ(versions.size(), 50u);
  EXPECT_EQ(versions.front().title, "t54");
  EXPECT_EQ(versions.back().title, "t5");
}

// Restoring a version brings back its title and content but keeps the current tags and pin, and it
// first snapshots the state it replaces.
TEST_F(TrashTest, RestoreVersion) {
  int64_t now = 1000;
  ScopedClockOverride clock([&] { return now; });
  Tag tag = *create_tag(store(), "t");
  Note n = make("alt");
  ASSERT_TRUE(*snapshot_note(store(), n.id, 0));
  const std::string old_version = list_versions(store(), n.id)->front().id;
  // The clock steps by 10 between steps so each version and change has its own time.
  now += 10;
  NotePatch p;
  p.title = "neu";
  p.content = "<p>neu</p>";
  p.tag_ids = std::vector<std::string>{tag.id};
  p.pinned = true;
  ASSERT_TRUE(update_note(store(), n.id, p).ok());
  now += 10;
  auto restored = restore_version(store(), old_version);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_EQ(restored->title, "alt");
  EXPECT_EQ(restored->content, "<p>alt</p>");
  EXPECT_EQ(restored->tag_ids, std::vector<std::string>{tag.id});
  EXPECT_TRUE(restored->pinned);
  auto versions = *list_versions(store(), n.id);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions.front().title, "neu");  // the state before the restore

  auto none = restore_version(store(), "unbekannt");
  ASSERT_FALSE(none.ok());
  // An unknown version id surfaces the database's no-rows message, not a not-found text.
  EXPECT_EQ(none.error().text(), "Datenbankfehler: Query returned no rows");
}

}  // namespace
}  // namespace pelvarix
