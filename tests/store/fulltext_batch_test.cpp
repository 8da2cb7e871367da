// Notes written with a FullTextBatch in one transaction end with the same
// full-text rows, prefix rows and map as notes written one at a time.
#include <gtest/gtest.h>

#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class FullTextBatchTest : public testing::StoreFixture {
 protected:
  // Builds a note in notebook "nb" with fixed timestamps. The content wraps the text in a
  // paragraph and the text holds it bare, so a deleted note can be given an empty text.
  Note note(const std::string& id, const std::string& title, const std::string& text, bool deleted = false) {
    Note n;
    n.id = id;
    n.notebook_id = "nb";
    n.title = title;
    n.content = "<p>" + text + "</p>";
    n.text = text;
    n.created_at = 1;
    n.updated_at = 2;
    n.deleted = deleted;
    return n;
  }
  // Every full-text row with its map entry and its prefix row, in one text.
  std::string rows() {
    // Each line holds the note id, title and body, then the count of map entries that point at
    // this rowid with the same note id, then the count of prefix rows with the same rowid. A
    // full-text row that is in step therefore ends in "|1|1".
    auto st = store().conn().prepare(
        "SELECT f.note_id || '|' || f.title || '|' || f.body || '|' || "
        "(SELECT count(*) FROM notes_fts_rows m WHERE m.fts_rowid = f.rowid AND m.note_id = f.note_id) || '|' || "
        "(SELECT count(*) FROM notes_fts_prefix p WHERE p.rowid = f.rowid) FROM notes_fts f ORDER BY f.note_id");
    EXPECT_TRUE(st.ok());
    auto all = st->collect(db::Statement::first_text);
    EXPECT_TRUE(all.ok());
    std::string out;
    for (const auto& r : *all) out += r + "\n";
    return out;
  }
};

TEST_F(FullTextBatchTest, SameRowsAsOneNoteAtATime) {
  // Two notes get rows before the batch: "alt" is rewritten by it and "weg" is deleted by it. This
  // shows that a batch replaces and removes rows it did not write itself.
  ASSERT_TRUE(write_note_row(store(), note("alt", "Alt", "vorher"), false).ok());
  ASSERT_TRUE(write_note_row(store(), note("weg", "Weg", "geht"), false).ok());
  // New notes, a note twice, a note that had a row, a deleted note.
  const std::vector<Note> writes = {note("a", "Erste", "apfel"),   note("b", "Zweite", "birne"),
                                    note("b", "Zweite", "banane"), note("alt", "Alt", "nachher"),
                                    note("weg", "Weg", "", true),  note("c", "Dritte", "kirsche")};
  // Four rows remain, sorted by note id. "b" keeps only its second text, "alt" its new text, and
  // the deleted "weg" has no row. In this expected text each body is followed by a line break, so
  // every note spans two lines.
  const std::string expected =
      "a|Erste|apfel\n|1|1\nalt|Alt|nachher\n|1|1\nb|Zweite|banane\n|1|1\nc|Dritte|kirsche\n|1|1\n";

  FullTextBatch batch;
  // finish is the last step inside the transaction, so what it writes commits or rolls back
  // together with the note rows.
  auto written = atomically(store(), [&]() -> StoreStatus {
    for (const auto& n : writes) PX_TRY(write_note_row(store(), n, false, batch));
    return batch.finish(store());
  });
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(rows(), expected);
  // The counter equals the four rows that remain, not the six writes.
  EXPECT_EQ(scalar("SELECT map_rows FROM notes_fts_state"), 4);
  // The prefix table finds the second text of "b" and no longer holds the old text of "alt".
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts_prefix WHERE notes_fts_prefix MATCH 'ban*'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts_prefix WHERE notes_fts_prefix MATCH 'vorher'"), 0);
  auto matches = fulltext_map_matches(store());
  ASSERT_TRUE(matches.ok());
  EXPECT_TRUE(*matches);
}

// The batch is finished and then the body returns an error. atomically rolls back both the note
// rows and what finish wrote, so the rows and the counter of 1 stay as they were.
TEST_F(FullTextBatchTest, ARolledBackBatchLeavesTheRowsAsTheyWere) {
  ASSERT_TRUE(write_note_row(store(), note("alt", "Alt", "vorher"), false).ok());
  const std::string before = rows();
  FullTextBatch batch;
  auto failed = atomically(store(), [&]() -> StoreStatus {
    PX_TRY(write_note_row(store(), note("alt", "Alt", "nachher"), false, batch));
    PX_TRY(write_note_row(store(), note("neu", "Neu", "text"), false, batch));
    PX_TRY(batch.finish(store()));
    return Err{StoreError::invalid("abgebrochen")};
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(scalar("SELECT map_rows FROM notes_fts_state"), 1);
}

}  // namespace
}  // namespace pelvarix
