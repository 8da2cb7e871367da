// Attachment files between desks through the real server, on SQLite and on
// two server processes behind PostgreSQL.
#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

namespace fs = std::filesystem;

class AttachmentSync : public SyncWorld {
 protected:
  void an_empty_file_reaches_the_other_desk();

  Note make_note(Desk& d, const std::string& title) {
    auto n = d.with_store([&](Store& s) {
      NewNote draft;
      draft.title = title;
      draft.content = "<p>x</p>";
      return create_note(s, draft);
    });
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : Note{};
  }
};

class AttachmentSyncTwoServers : public AttachmentSync {
 protected:
  AttachmentSyncTwoServers() { two_processes_ = true; }
};

void AttachmentSync::an_empty_file_reaches_the_other_desk() {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "leer@example.org", true);
  login(b, "leer@example.org", false);
  Note n = make_note(a, "Leere Datei");
  auto att = a.with_store([&](Store& s) { return add_attachment(s, n.id, "leer.txt", "", ""); });
  ASSERT_TRUE(att.ok());
  EXPECT_EQ(round(a).uploaded, 1u);
  auto got = round(b);
  EXPECT_EQ(got.downloaded, 1u);
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  const fs::path file = b.dir / "data" / "attachments" / att->id;
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  // Once there, it is not fetched again.
  EXPECT_EQ(round(b).downloaded, 0u);
  EXPECT_EQ(snapshot(a), snapshot(b));
}

TEST_F(AttachmentSync, AnEmptyFileReachesTheOtherDesk) { an_empty_file_reaches_the_other_desk(); }
TEST_F(AttachmentSyncTwoServers, AnEmptyFileReachesTheOtherDesk) { an_empty_file_reaches_the_other_desk(); }

}  // namespace
}  // namespace pelvarix::testing
