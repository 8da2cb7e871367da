// The full-text table with prefix indexes must match and score exactly like
// notes_fts after every change that rewrites full-text rows.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/sync_state.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

using Scored = std::vector<std::pair<int64_t, double>>;

// Runs one MATCH on the named table and returns each hit's rowid with its bm25 score. The table
// name has to be pasted into the SQL because it cannot be bound, while the expression is bound as
// ?1. Rows are ordered by rowid so that two tables' lists can be compared element by element. The
// four weights go to the columns in order; in a table laid out like temp.solo below, those are
// note_id (0.0), title (10.0), body (1.0) and tags (5.0).
Scored scored(Store& store, const std::string& table, const std::string& expression) {
  auto stmt = store.conn().prepare_uncached("SELECT rowid, bm25(" + table + ", 0.0, 10.0, 1.0, 5.0) FROM " + table +
                                            " WHERE " + table + " MATCH ?1 ORDER BY rowid");
  EXPECT_TRUE(stmt.ok()) << stmt.error().text();
  stmt->bind(1, expression);
  Scored out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok()) << row.error().text();
    // The loop stops on a failed step as well as at the last row, so an error ends it instead of
    // repeating forever.
    if (!row.ok() || !*row) break;
    // The score in column 1 is read as a double straight from the raw sqlite statement.
    out.emplace_back(*stmt->int64(0), sqlite3_column_double(stmt->raw(), 1));
  }
  return out;
}

// The fixture's clock returns a value 1000 above the last one on every read, starting at
// 1700000001000. This gives every write its own increasing time.
class PrefixIndex : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The override holds only while clock_ owns it. TearDown resets clock_ to end it.
    clock_ = std::make_unique<ScopedClockOverride>([this] { return now_ += 1000; });
  }
  void TearDown() override { clock_.reset(); }

  // Creates a note with create_note and returns its id. The tags are tag ids, not names.
  std::string make(const std::string& title, const std::string& content, std::vector<std::string> tags = {}) {
    NewNote n;
    n.title = title;
    n.content = content;
    n.tag_ids = std::move(tags);
    auto note = create_note(store(), n);
    EXPECT_TRUE(note.ok());
    return note->id;
  }

  // Every expression runs on both tables, and the rowid and score lists must be identical.
  // Together the expressions cover one- and two-letter prefixes, a mixed-case prefix with an
  // umlaut, a plain term, AND, OR, NOT, a title column filter and a phrase. An expression with no
  // hits must give an empty list on both sides.
  void expect_same_matches(const std::string& step) {
    for (const char* expression :
         {"(\"b\"*)", "(\"be\"*)", "(\"Bä\"*)", "(\"r\"*)", "(\"ro\"*)", "(\"s\"*)", "(\"z\"*)", "(\"q\"*)",
          "(\"bericht\"*)", "(\"rot\")", "(\"b\"* AND \"r\"*)", "(\"b\"* OR \"x\"*)", "title : \"b\"*",
          "(\"b\"*) NOT \"rot\"", "(\"beleg scan\")"}) {
      const Scored want = scored(store(), "notes_fts", expression);
      EXPECT_EQ(scored(store(), "notes_fts_prefix", expression), want) << step << ": " << expression;
    }
    // The docsize tables hold one row per document. Equal counts also catch rows that none of the
    // expressions match.
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts_prefix_docsize"), scalar("SELECT count(*) FROM notes_fts_docsize"))
        << step;
  }

  int64_t now_ = 1700000000000;
  std::unique_ptr<ScopedClockOverride> clock_;
};

// Each step rewrites full-text rows in its own way: creating notes, updating a note, adding
// attachment recognition text, renaming and deleting a tag, purging a note, writing a tombstone,
// and a full rebuild. The two tables must agree after each step.
TEST_F(PrefixIndex, MatchesAndScoresEqualTheFullTextTableThroughEveryChange) {
  const std::string rot = create_tag(store(), "rot")->id;
  const std::string a = make("Bericht Bären", "<p>Besprechung bei Berta, Rechnung</p>", {rot});
  const std::string b = make("Rezept", "<p>Brot backen, Butter, Salz</p><p>Zucker</p>");
  // The same tag id is given twice; both tables must still agree on whatever rows result.
  const std::string c = make("Reise", "<p>Bahn nach Berlin, Rückfahrt Sonntag</p>", {rot, rot});
  // The title is empty and the body is a single letter, so the "z"* expression reaches this note
  // only through its body.
  const std::string d = make("", "<p>z</p>");
  expect_same_matches("created");

  NotePatch p;
  p.content = "<p>Beleg Scan, Bestellung bei Bosch</p>";
  p.title = "Bestellung";
  ASSERT_TRUE(update_note(store(), b, p).ok());
  expect_same_matches("updated");

  // The recognition text adds new B-words and the phrase "beleg scan" to note a through its
  // attachment.
  auto att = add_attachment(store(), a, "Beleg.pdf", "application/pdf", "%PDF");
  ASSERT_TRUE(att.ok());
  ASSERT_TRUE(set_attachment_recognition(store(), att->id, "Beleg Scan Betrag").ok());
  expect_same_matches("attachment text");

  // After the rename, the "r"*, "ro"* and "rot" expressions depend on the rewritten tag text of
  // the notes that carry it.
  ASSERT_TRUE(rename_tag(store(), rot, "Rostrot").ok());
  expect_same_matches("tag renamed");
  ASSERT_TRUE(delete_tag(store(), rot).ok());
  expect_same_matches("tag deleted");

  ASSERT_TRUE(trash_note(store(), c).ok());
  ASSERT_TRUE(delete_note_forever(store(), c).ok());
  expect_same_matches("purged");

  // The tombstone is written directly with write_note_row, which skips the trash path.
  Note tomb = *get_note(store(), d).value();
  tomb.deleted = true;
  ASSERT_TRUE(write_note_row(store(), tomb, false).ok());
  expect_same_matches("tombstone");

  ASSERT_TRUE(rebuild_fulltext(store()).ok());
  expect_same_matches("rebuilt");
}

// The prefix table is dropped and the schema version forgotten. The next open must then create the
// table and fill it from the rows already in the store.
TEST_F(PrefixIndex, IsFilledAtOpenWhenMissingOrOutOfStep) {
  make("Bericht", "<p>Besprechung bei Berta</p>");
  const std::string gone = make("Brot", "<p>Butter</p>");
  make("Reise", "<p>Bahn</p>");

  // A program without the table: its rows and the table itself are missing.
  exec("DROP TABLE notes_fts_prefix");
  testing::forget_schema_version(store());
  // The open store is closed before the same folder is opened again.
  store_.reset();
  auto reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  store_.emplace(std::move(reopened).value());
  expect_same_matches("created at open");

  // A program that removes full-text rows by note id alone.
  exec("DELETE FROM notes_fts WHERE note_id = '" + gone + "'");
  exec("DELETE FROM notes_fts_rows WHERE note_id = '" + gone + "'");
  make("Neu", "<p>Bestellung</p>");
  store_.reset();
  reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  store_.emplace(std::move(reopened).value());
  expect_same_matches("refilled at open");
}

// 'delete-all' empties the prefix table. The update must then work even though the table no longer
// holds note a's old row.
TEST_F(PrefixIndex, ARowItDoesNotHoldIsNotRemoved) {
  const std::string a = make("Bericht", "<p>Besprechung bei Berta</p>");
  make("Brot", "<p>Butter</p>");
  exec("INSERT INTO notes_fts_prefix(notes_fts_prefix) VALUES ('delete-all')");
  NotePatch p;
  p.content = "<p>Bestellung bei Bosch</p>";
  ASSERT_TRUE(update_note(store(), a, p).ok());
  // The table now holds the new row alone, with figures as if it had only
  // ever held that row.
  exec("CREATE VIRTUAL TABLE temp.solo USING fts5(note_id UNINDEXED, title, body, tags, "
       "tokenize = 'unicode61 remove_diacritics 2', content = '')");
  exec("INSERT INTO solo(rowid, note_id, title, body, tags) SELECT rowid, note_id, title, body, tags FROM notes_fts "
       "WHERE note_id = '" + a + "'");
  const Scored want = scored(store(), "solo", "(\"b\"*)");
  // Only note a is in solo, so exactly one hit is expected.
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(scored(store(), "notes_fts_prefix", "(\"b\"*)"), want);
}

// After a successful clear, the prefix table has no docsize rows and finds nothing for a prefix.
TEST_F(PrefixIndex, ClearingAPristineStoreEmptiesIt) {
  make("Willkommen bei Pelvarix", "<p>Beispiel</p>");
  auto cleared = clear_if_pristine(store());
  ASSERT_TRUE(cleared.ok() && *cleared);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts_prefix_docsize"), 0);
  EXPECT_TRUE(scored(store(), "notes_fts_prefix", "(\"b\"*)").empty());
}

}  // namespace
}  // namespace pelvarix
