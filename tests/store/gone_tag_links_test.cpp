// Notes a store holds on a deleted tag (left by an earlier version, or by a
// pull that brought the notes so) lose it at the open: their lists, links
// and full-text rows, as changes that go out with the next sync. An open of
// a store without such notes writes nothing.
#include <gtest/gtest.h>

#include <string>

#include "core/store/held_writes.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {
using testing::exec_sql;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// Every note carries the gone tag, and the 20 notes with an even index also carry the kept tag.
constexpr int kNotes = 40;

// Builds a store, in its own temporary directory, where a deleted tag is still on every note. The
// store is closed when the constructor ends. listed counts the notes whose tag_ids list holds the
// tag, read through json_each. linked counts the tag's rows in note_tags.
struct Left {
  TempDir dir;
  std::string gone, kept;
  Left() {
    auto store = Store::open(dir.path());
    EXPECT_TRUE(store.ok());
    gone = create_tag(*store, "Weg \u05E4\u05E8\u05D5\u05D9\u05E7\u05D8 \u0928\u092F\u093E \u6E05\u5355")->id;
    kept = create_tag(*store, "Bleibt \u067E\u0631\u0648\u0698\u0647")->id;
    EXPECT_TRUE(atomically(*store, [&]() -> StoreStatus {
                  for (int i = 0; i < kNotes; ++i) {
                    NewNote n;
                    n.title = "\u05E9\u05DC\u05D5\u05DD " + std::to_string(i);
                    n.tag_ids = i % 2 == 0 ? std::vector<std::string>{gone, kept} : std::vector<std::string>{gone};
                    PX_TRY(create_note(*store, n));
                  }
                  return {};
                }).ok());
    // The tag deleted without its notes, all synced.
    exec_sql(*store, "UPDATE tags SET deleted = 1 WHERE id = '" + gone + "'; UPDATE notes SET dirty = 0; "
                     "UPDATE tags SET dirty = 0");
  }
  int64_t listed(Store& s, const std::string& tag) {
    return query_int(s, "SELECT count(*) FROM notes n, json_each(n.tag_ids) j WHERE j.value = '" + tag + "'");
  }
  int64_t linked(Store& s, const std::string& tag) {
    return query_int(s, "SELECT count(*) FROM note_tags WHERE tag_id = '" + tag + "'");
  }
};

TEST(GoneTagLinks, TheOpenTakesADeletedTagFromItsNotes) {
  for (const bool later : {false, true}) {
    // With held_later the open leaves the work to held batches. The loop writes batches until none
    // is left, giving up after 100 rounds.
    SCOPED_TRACE(later ? "left to the batches" : "at once");
    Left left;
    OpenOptions options;
    options.held_later = later;
    auto store = Store::open(left.dir.path(), options);
    ASSERT_TRUE(store.ok()) << store.error().text();
    if (later) {
      for (int i = 0; i < 100; ++i) {
        auto more = write_held_batch(*store, kHeldBatch);
        ASSERT_TRUE(more.ok());
        if (!*more) break;
      }
    }
    EXPECT_EQ(left.listed(*store, left.gone), 0);
    EXPECT_EQ(left.linked(*store, left.gone), 0);
    EXPECT_EQ(left.listed(*store, left.kept), kNotes / 2);
    EXPECT_EQ(left.linked(*store, left.kept), kNotes / 2);
    // All 40 notes are dirty, because each one lost the gone tag and must go out with the next
    // sync.
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM notes WHERE dirty = 1"), kNotes);
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:Weg'"), 0);
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:Bleibt'"), kNotes / 2);
    // No held tag move is left over once the cleanup is done.
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM held_tag_moves"), 0);
  }
}

TEST(GoneTagLinks, AnOpenWithoutSuchNotesChangesNothing) {
  Left left;
  {
    auto store = Store::open(left.dir.path());
    ASSERT_TRUE(store.ok());
  }
  auto store = Store::open(left.dir.path());
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM notes WHERE dirty = 1"), kNotes);
  const std::string before = query_text(*store, "SELECT group_concat(updated_at) FROM notes");
  auto again = Store::open(left.dir.path());
  ASSERT_TRUE(again.ok());
  // A further open leaves every updated_at as it was, so it wrote nothing.
  EXPECT_EQ(query_text(*again, "SELECT group_concat(updated_at) FROM notes"), before);
}

}  // namespace
}  // namespace pelvarix
