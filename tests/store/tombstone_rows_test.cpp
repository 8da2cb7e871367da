// Deleted notes and attachments (sync tombstones) keep no text in the
// store: those deleted here, and those an older build stored whole, which
// are blanked once when the store opens. A trashed note is no tombstone and
// keeps everything.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/schema.h"
#include "core/store/store.h"
#include "core/store/trash.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {
using testing::exec_sql;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

const char* const kTexts[] = {"סוד עברי", "راز فارسی", "गुप्त हिंदी", "秘密の日本語"};

// A note full of text with an attachment that has recognised text and
// marks and a version; answers the note's and the attachment's ids.
std::pair<std::string, std::string> full_note(Store& s, const std::string& title) {
  NewNote draft;
  draft.title = title + " " + kTexts[0];
  draft.content = std::string("<p>") + kTexts[1] + "</p>";
  auto made = create_note(s, draft);
  EXPECT_TRUE(made.ok());
  auto a = add_attachment(s, made->id, std::string(kTexts[2]) + ".png", "image/png", "png");
  EXPECT_TRUE(a.ok());
  EXPECT_TRUE(set_attachment_recognition(s, a->id, kTexts[3]).ok());
  EXPECT_TRUE(set_attachment_annotations(s, a->id, std::string("[{\"text\":\"") + kTexts[0] + "\"}]").ok());
  EXPECT_TRUE(snapshot_note(s, made->id, 0).ok());
  return {made->id, a->id};
}

// Whether any text of the note or its attachment is left in its rows.
bool holds_text(Store& s, const std::string& note, const std::string& att) {
  const std::string all =
      query_text(s, "SELECT title || content || text || tag_ids || COALESCE(source_url, '') FROM notes WHERE id = '" +
                        note + "'") +
      query_text(s, "SELECT name || COALESCE(recognition, '') || COALESCE(annotations, '') FROM attachments "
                    "WHERE id = '" + att + "'") +
      query_text(s, "SELECT COALESCE(group_concat(title || content), '') FROM note_versions WHERE note_id = '" +
                        note + "'");
  for (const char* t : kTexts) {
    if (all.find(t) != std::string::npos) return true;
  }
  return false;
}

TEST(TombstoneRows, AStoreOfAnOlderBuildHasItsTombstonesBlankedOnce) {
  TempDir tmp;
  std::string live, live_att, trashed, trashed_att, gone, gone_att;
  {
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    std::tie(live, live_att) = full_note(*store, "Lebt");
    std::tie(trashed, trashed_att) = full_note(*store, "Papierkorb");
    std::tie(gone, gone_att) = full_note(*store, "Weg");
    ASSERT_TRUE(trash_note(*store, trashed).ok());
    // Deleted as an older build kept a pulled tombstone: whole.
    exec_sql(*store, "UPDATE notes SET deleted = 1 WHERE id = '" + gone + "';"
                     "UPDATE attachments SET deleted = 1 WHERE id = '" + gone_att + "';"
                     "PRAGMA user_version = 10");
    ASSERT_TRUE(holds_text(*store, gone, gone_att));
  }
  {
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_EQ(query_int(*store, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_FALSE(holds_text(*store, gone, gone_att));
    EXPECT_EQ(query_int(*store, "SELECT deleted FROM notes WHERE id = '" + gone + "'"), 1);
    EXPECT_EQ(query_int(*store, "SELECT deleted FROM attachments WHERE id = '" + gone_att + "'"), 1);
    // The live and the trashed note keep everything.
    EXPECT_TRUE(holds_text(*store, live, live_att));
    EXPECT_TRUE(holds_text(*store, trashed, trashed_att));
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM note_versions WHERE note_id = '" + trashed + "'"), 1);
    EXPECT_EQ(query_text(*store, "SELECT recognition FROM attachments WHERE id = '" + trashed_att + "'"), kTexts[3]);
    // Once: a whole row written after the upgrade stays as it is.
    exec_sql(*store, "UPDATE notes SET title = 'wieder " + std::string(kTexts[0]) + "' WHERE id = '" + gone + "'");
  }
  auto again = Store::open(tmp.path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(query_text(*again, "SELECT title FROM notes WHERE id = '" + gone + "'"),
            std::string("wieder ") + kTexts[0]);
}

// An attachment removed here, and those of a purged note, keep no text.
TEST(TombstoneRows, AttachmentsDeletedHereKeepNoText) {
  TempDir tmp;
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto [note, att] = full_note(*store, "Eins");
  ASSERT_TRUE(remove_attachment(*store, att).ok());
  EXPECT_EQ(query_int(*store, "SELECT deleted FROM attachments WHERE id = '" + att + "'"), 1);
  EXPECT_EQ(query_text(*store, "SELECT name || mime || size || hash || COALESCE(recognition, '') || "
                               "COALESCE(annotations, '') FROM attachments WHERE id = '" + att + "'"),
            "0");
  auto [purged, purged_att] = full_note(*store, "Zwei");
  ASSERT_TRUE(delete_note_forever(*store, purged).ok());
  EXPECT_FALSE(holds_text(*store, purged, purged_att));
  EXPECT_EQ(query_int(*store, "SELECT deleted FROM attachments WHERE id = '" + purged_att + "'"), 1);
}

}  // namespace
}  // namespace pelvarix
