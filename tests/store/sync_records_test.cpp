#include <gtest/gtest.h>

#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "core/store/seed.h"
#include "core/store/sync_records.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class SyncRecordsTest : public testing::StoreFixture {};

// A note or attachment is answered while it is dirty, as the lists read it.
TEST_F(SyncRecordsTest, DirtyNoteAndAttachmentById) {
  ASSERT_TRUE(seed_if_needed(store()).ok());
  NewNote draft;
  draft.title = "Titel „mit“ Zeichen";
  draft.content = "<p>x</p>";
  Note n = *create_note(store(), draft);
  Attachment a = *add_attachment(store(), n.id, "a.txt", "text/plain", "abc");
  struct Case {
    const char* name;
    const char* sql;  // run before the reads
    bool note;
    bool attachment;
  } cases[] = {
      {"both dirty", "", true, true},
      {"note clean", "UPDATE notes SET dirty = 0", false, true},
      {"both clean", "UPDATE attachments SET dirty = 0", false, false},
      {"attachment dirty again", "UPDATE attachments SET dirty = 1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.sql != '\0') exec(c.sql);
    auto note = dirty_note(store(), n.id);
    ASSERT_TRUE(note.ok());
    ASSERT_EQ(note->has_value(), c.note);
    if (c.note) {
      EXPECT_EQ((*note)->title, n.title);
      EXPECT_EQ((*note)->updated_at, n.updated_at);
    }
    auto att = dirty_attachment(store(), a.id);
    ASSERT_TRUE(att.ok());
    ASSERT_EQ(att->has_value(), c.attachment);
    if (c.attachment) {
      EXPECT_EQ((*att)->note_id, n.id);
      EXPECT_EQ((*att)->hash, a.hash);
    }
  }
  EXPECT_FALSE(dirty_note(store(), "unbekannt")->has_value());
  EXPECT_FALSE(dirty_attachment(store(), "unbekannt")->has_value());
}

}  // namespace
}  // namespace pelvarix
