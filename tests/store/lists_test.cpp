/*
 * Exercises the store's list queries (sidebar counts, backlinks, task notes and due reminders)
 * against a fresh store from StoreFixture. Notes are built through create_note and update_note,
 * and raw SQL edits set up states those calls do not reach. Results are checked by contents and
 * order, and counts and backlinks also by their JSON form.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json/lists.h"
#include "core/store/hierarchy.h"
#include "core/store/lists.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class ListsTest : public testing::StoreFixture {
 protected:
  // Builds a note with the given title, content and tag ids, and assumes create_note succeeds
  // because its result is dereferenced unchecked.
  Note make(const std::string& title, const std::string& content = "", std::vector<std::string> tags = {}) {
    NewNote n;
    n.title = title;
    n.content = content;
    n.tag_ids = std::move(tags);
    return *create_note(store(), n);
  }
};

TEST_F(ListsTest, CountsOfEmptyStore) {
  auto c = counts(store());
  ASSERT_TRUE(c.ok());
  std::string out;
  json::serialize(out, *c);
  // An empty store still serializes every count field, with empty objects for the per-notebook and
  // per-tag maps.
  EXPECT_EQ(out, R"({"all":0,"trash":0,"reminders":0,"pinned":0,"shared":0,"perNotebook":{},"perTag":{}})");
}

TEST_F(ListsTest, Counts) {
  Tag a = *create_tag(store(), "a");
  Tag child = *create_tag(store(), "kind");
  ASSERT_TRUE(set_tag_parent(store(), child.id, a.id).ok());
  Note n1 = make("1", "", {a.id});
  Note n2 = make("2", "", {a.id, child.id});
  Note trashed = make("3", "", {a.id});
  // The trashed note counts only under trash: all is 2, and tag a stays at 2, from n1 and n2.
  ASSERT_TRUE(trash_note(store(), trashed.id).ok());
  NotePatch p;
  p.pinned = true;
  p.reminder_at = Clearable<int64_t>::set(5);
  p.share_token = Clearable<std::string>::set("");
  // n1 alone carries the pin, a reminder and a share token, so each of those counts is 1.
  ASSERT_TRUE(update_note(store(), n1.id, p).ok());
  NotePatch done;
  done.reminder_at = Clearable<int64_t>::set(9999999999999);
  done.reminder_done = true;
  // n2's reminder is marked done, and the reminders count of 1 below leaves it out.
  ASSERT_TRUE(update_note(store(), n2.id, done).ok());

  auto c = *counts(store());
  EXPECT_EQ(c.all, 2);
  EXPECT_EQ(c.trash, 1);
  EXPECT_EQ(c.reminders, 1);
  EXPECT_EQ(c.pinned, 1);
  EXPECT_EQ(c.shared, 1);
  ASSERT_EQ(c.per_notebook.size(), 1u);
  EXPECT_EQ(c.per_notebook[0].second, 2);
  auto per_tag = c.per_tag;
  // Sorting both sides makes the check independent of the order in which counts returns the tags.
  std::sort(per_tag.begin(), per_tag.end());
  std::vector<std::pair<std::string, int64_t>> expected = {{a.id, 2}, {child.id, 1}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(per_tag, expected);
}

TEST_F(ListsTest, Backlinks) {
  // Its own content holds note:selbst, which is not its id and so links nowhere.
  Note target = make("Ziel", "<p>note:selbst</p>");
  Note linking = make("Verweis", "<p><a href=\"note:" + target.id + "\">Ziel</a></p>");
  Note text_only = make("Text", "<p>siehe note:" + target.id + "</p>");
  Note trashed = make("Weg", "<p><a href=\"note:" + target.id + "\">x</a></p>");
  ASSERT_TRUE(trash_note(store(), trashed.id).ok());
  // Gives the target a link to itself, and the expected result of two shows it is not reported as
  // a backlink.
  exec("UPDATE notes SET content = content || 'note:" + target.id + "' WHERE id = '" + target.id + "'");
  // An updated_at of 1 makes the linking note the oldest, so it comes after text_only in the
  // newest-first order.
  exec("UPDATE notes SET updated_at = 1 WHERE id = '" + linking.id + "'");
  auto links = *backlinks(store(), target.id);
  ASSERT_EQ(links.size(), 2u);
  // A bare note:<id> in text counts as a link just as an anchor's href does, and the trashed
  // linker is left out.
  EXPECT_EQ(links[0].id, text_only.id);
  EXPECT_EQ(links[1].id, linking.id);
  std::string out;
  json::serialize(out, links[1]);
  EXPECT_EQ(out, "{\"id\":\"" + linking.id + "\",\"title\":\"Verweis\",\"notebookId\":\"" + linking.notebook_id +
                     "\",\"updatedAt\":1}");
  // An unknown id gives an empty list rather than an error.
  EXPECT_TRUE(backlinks(store(), "niemand")->empty());
}

TEST_F(ListsTest, TaskNotes) {
  const std::string tasks =
      "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\"><p>x</p></li></ul>";
  Note with = make("Aufgaben", tasks);
  // A task list without items does not make a note a task note.
  make("Ohne", "<ul data-type=\"taskList\"></ul>");
  Note trashed = make("Weg", tasks);
  ASSERT_TRUE(trash_note(store(), trashed.id).ok());
  auto list = *task_notes(store());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, with.id);
  EXPECT_EQ(list[0].content, with.content);
}

TEST_F(ListsTest, RemindersDueOnce) {
  // The image's data-attachment-id is what shows up as the thumbnail below.
  Note due = make("Fällig", "<p>Text\n\tmit   Leerraum</p><img src=\"att:bild\" data-attachment-id=\"bild\">");
  Note later = make("Später");
  Note done = make("Erledigt");
  NotePatch p;
  p.reminder_at = Clearable<int64_t>::set(1000);
  ASSERT_TRUE(update_note(store(), due.id, p).ok());
  ASSERT_TRUE(update_note(store(), done.id, p).ok());
  NotePatch tick;
  tick.reminder_done = true;
  ASSERT_TRUE(update_note(store(), done.id, tick).ok());
  NotePatch future;
  future.reminder_at = Clearable<int64_t>::set(2000);
  ASSERT_TRUE(update_note(store(), later.id, future).ok());
  // Clears every dirty flag so the later check can show that reminders_due marks nothing for sync.
  exec("UPDATE notes SET dirty = 0");

  // At now = 1000 the reminder at 1000 is due because the bound is inclusive. The one at 2000 is
  // not due yet, and the done one is skipped.
  auto first = *reminders_due(store(), 1000);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, due.id);
  EXPECT_EQ(first[0].thumbnail, std::optional<std::string>("bild"));
  EXPECT_EQ(first[0].reminder_at, std::optional<int64_t>(1000));
  // A second query at the same time returns nothing, because each reminder is handed out once,
  // tracked by a stamp on the note.
  EXPECT_TRUE(reminders_due(store(), 1000)->empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM notes WHERE dirty = 1"), 0);  // the stamp is local

  // A new title keeps the stamp; a new time clears it.
  NotePatch title;
  title.title = "Neu";
  ASSERT_TRUE(update_note(store(), due.id, title).ok());
  // At 5000 the reminder at 2000 comes due for the first time, while the title edit left the first
  // note's stamp in place.
  EXPECT_TRUE(reminders_due(store(), 5000)->size() == 1u);  // only "later"
  NotePatch moved;
  moved.reminder_at = Clearable<int64_t>::set(3000);
  // Moving the reminder to 3000 drops its stamp, so at 5000 it is returned again, and the already
  // stamped later note is not.
  ASSERT_TRUE(update_note(store(), due.id, moved).ok());
  auto again = *reminders_due(store(), 5000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, due.id);
}

}  // namespace
}  // namespace pelvarix
