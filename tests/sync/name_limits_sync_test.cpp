// The longest title and tag name between desks through the real server, on
// SQLite and on two server processes behind PostgreSQL; and what a desk
// does with longer ones that an older client sent.
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

class NameLimitsSync : public SyncWorld {
 protected:
  void the_longest_names_travel_whole();
};

class NameLimitsSyncTwoServers : public NameLimitsSync {
 protected:
  NameLimitsSyncTwoServers() { two_processes_ = true; }
};

void NameLimitsSync::the_longest_names_travel_whole() {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "lang@example.org", true);
  login(b, "lang@example.org", false);
  // Four bytes a character: the longest in bytes too.
  const std::string title = repeat("\U0001F600", kMaxTitleChars);
  const std::string tag_name = repeat("\U0001F600", kMaxTagNameChars);
  auto made = a.with_store([&](Store& s) -> StoreResult<Note> {
    PX_ASSIGN(Tag tag, create_tag(s, tag_name));
    NewNote draft;
    draft.title = title;
    draft.content = "<p>x</p>";
    draft.tag_ids = {tag.id};
    return create_note(s, draft);
  });
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->title, title);
  settle({&a, &b});
  EXPECT_EQ(b.text("SELECT title FROM notes WHERE id = '" + made->id + "'"), title);
  EXPECT_EQ(b.text("SELECT name FROM tags WHERE id = '" + made->tag_ids[0] + "'"), tag_name);
  EXPECT_EQ(snapshot(a), snapshot(b));
}

TEST_F(NameLimitsSync, TheLongestNamesTravelWhole) { the_longest_names_travel_whole(); }
TEST_F(NameLimitsSyncTwoServers, TheLongestNamesTravelWhole) { the_longest_names_travel_whole(); }

// Records are another device's data: a longer title, as an older client
// sends it, is kept as it is; a tag name with a control character reaches
// both desks in the name rule's form.
TEST_F(NameLimitsSync, LongerNamesFromAnOlderClientAreKept) {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "alt@example.org", true);
  login(b, "alt@example.org", false);
  auto made = a.with_store([&](Store& s) -> StoreResult<Note> {
    PX_ASSIGN(Tag tag, create_tag(s, "alt"));
    NewNote draft;
    draft.title = "kurz";
    draft.tag_ids = {tag.id};
    return create_note(s, draft);
  });
  ASSERT_TRUE(made.ok());
  const std::string title(kMaxTitleChars + 500, 't');
  a.exec("UPDATE notes SET title = '" + title + "', dirty = 1, updated_at = updated_at + 1 WHERE id = '" + made->id +
         "'");
  a.exec("UPDATE tags SET name = 'a' || char(1) || 'lt', dirty = 1, updated_at = updated_at + 1");
  settle({&a, &b});
  EXPECT_EQ(b.text("SELECT title FROM notes WHERE id = '" + made->id + "'"), title);
  EXPECT_EQ(b.text("SELECT name FROM tags WHERE id = '" + made->tag_ids[0] + "'"), "alt");
  EXPECT_EQ(snapshot(a), snapshot(b));
}

}  // namespace
}  // namespace pelvarix::testing
