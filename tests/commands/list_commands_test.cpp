// Note lists, counts, backlinks, task notes, reminders and the data folder.
#include <atomic>

#include "core/json/write.h"
#include "core/util/clock.h"
#include "tests/commands/command_fixture.h"
#include "tests/commands/log_capture.h"

namespace pelvarix::testing {
namespace {

// Fixture with a fake clock. Each note() advances it by 10, so notes get strictly increasing times
// in the order they are made. Every test starts with a notebook "N".
class CommandLists : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Installed after the base SetUp and reset in TearDown, so the override covers only this
    // test's commands.
    clock_ = std::make_unique<ScopedClockOverride>([this] { return now_.load(); });
    notebook_ = str(parse(ok("create_notebook", R"({"name":"N"})")), "id");
  }
  void TearDown() override { clock_.reset(); }
  // fields is the inside of the note object: "title":"x" becomes {"note":{"title":"x"}}. Returns
  // the new note's id.
  std::string note(const std::string& fields) {
    now_ += 10;
    return str(parse(ok("create_note", R"({"note":{)" + fields + "}}")), "id");
  }
  // Takes each item's id from a JSON list, keeping the order.
  std::vector<std::string> ids(const std::string& list) {
    std::vector<std::string> out;
    for (const auto& item : parse(list).items) out.push_back(str(item, "id"));
    return out;
  }

  std::atomic<int64_t> now_{1700000000000};
  std::unique_ptr<ScopedClockOverride> clock_;
  std::string notebook_;
};

TEST_F(CommandLists, ListNotesDefaultsSortAndSummaryForm) {
  const std::string old_pinned = note(R"("title":"b alt")");
  const std::string newer = note(R"("title":"A neu","content":"<p>Text</p>")");
  const std::string trashed = note(R"("title":"weg")");
  // Pinned notes come first in any sort. old_pinned leads both by default and under titleAsc, even
  // though "A neu" comes first by title.
  ok("update_note", R"({"id":)" + q(old_pinned) + R"(,"patch":{"pinned":true}})");
  ok("update_note", R"({"id":)" + q(newer) + R"(,"patch":{"title":"A neu"}})");
  ok("trash_note", R"({"id":)" + q(trashed) + "}");

  // An unknown query key is ignored rather than refused. Trashed notes are left out by default.
  const std::string all = ok("list_notes", R"({"query":{"unbekannt":1}})");
  EXPECT_EQ(ids(all), (std::vector<std::string>{old_pinned, newer}));
  const json::Value first = parse(all).items[0];
  // The summary form has 15 keys in a fixed order, with snippet fourth and shared last.
  ASSERT_EQ(first.members.size(), 15u);
  EXPECT_EQ(first.members[3].first, "snippet");
  EXPECT_EQ(first.members[14].first, "shared");

  EXPECT_EQ(ids(ok("list_notes", R"({"query":{"sort":"titleAsc"}})")), (std::vector<std::string>{old_pinned, newer}));
  EXPECT_EQ(ids(ok("list_notes", R"({"query":{"trashed":true}})")), std::vector<std::string>{trashed});
  // A null search counts as no search. limit 1 keeps only the first note, the pinned one.
  EXPECT_EQ(ids(ok("list_notes", R"({"query":{"search":null,"limit":1}})")), std::vector<std::string>{old_pinned});
  LogCapture log;
  // An unknown sort value gets the generic error text, while the log gets one line with the
  // detail.
  EXPECT_EQ(fail("list_notes", R"({"query":{"sort":"neu"}})"), commands::kInvalidArgsText);
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("command `list_notes`: invalid args `query`: unknown variant `neu`, expected one of ", 0), 0u);
}

// count_notes answers how many notes list_notes would list without a limit.
TEST_F(CommandLists, CountNotesCountsTheWholeSelection) {
  const std::string parent = str(parse(ok("create_tag", R"({"name":"eltern"})")), "id");
  const std::string child = str(parse(ok("create_tag", R"({"name":"kind"})")), "id");
  ok("set_tag_parent", R"({"id":)" + q(child) + R"(,"parentId":)" + q(parent) + "}");
  const std::string other = str(parse(ok("create_notebook", R"({"name":"M"})")), "id");
  for (int i = 0; i < 4; ++i) note(R"("title":"Apfel )" + std::to_string(i) + R"(","notebookId":)" + q(other));
  const std::string in_n = R"("notebookId":)" + q(notebook_) + ",";
  note(in_n + R"("title":"Birne","tagIds":[)" + q(parent) + "]");
  note(in_n + R"("title":"Apfel Kind","tagIds":[)" + q(child) + "]");
  const std::string both = note(in_n + R"("title":"Apfel beide","tagIds":[)" + q(parent) + "," + q(child) + "]");
  ok("update_note", R"({"id":)" + q(both) + R"(,"patch":{"pinned":true}})");
  ok("trash_note", R"({"id":)" + q(note(in_n + R"("title":"Apfel weg")")) + "}");

  // Traced counts: 7 live notes (4 in M, 3 in N; the fourth in N is trashed). tagId of the parent
  // also covers notes tagged with the child, giving 3, but "tag:eltern" in the search matches only
  // the direct tag, giving 2. "apfel" gives 6. "-kind" removes the two notes carrying the tag
  // kind, leaving 4.
  struct Case {
    std::string query;
    size_t count;
  } cases[] = {
      {"{}", 7},
      {R"({"notebookId":)" + q(other) + "}", 4},
      {R"({"tagId":)" + q(parent) + "}", 3},
      {R"({"tagId":)" + q(child) + "}", 2},
      {R"({"pinnedOnly":true})", 1},
      {R"({"trashed":true})", 1},
      {R"({"search":"apfel"})", 6},
      {R"({"search":"apfel","sort":"titleAsc"})", 6},
      {R"({"search":"apfel tag:kind"})", 2},
      {R"({"search":"apfel -kind"})", 4},  // the tag's name counts as text
      {R"({"search":"tag:eltern"})", 2},
      {R"({"search":"apfel","trashed":true})", 1},
      {R"({"search":"nirgends"})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("count_notes", R"({"query":)" + c.query + "}"), std::to_string(c.count)) << c.query;
    EXPECT_EQ(parse(ok("list_notes", R"({"query":)" + c.query + "}")).items.size(), c.count) << c.query;
    // A limit cuts the list, not the count.
    std::string limited = c.query;
    // Inserts "limit":1 right after the opening brace, adding a comma only when other keys follow.
    // "{}" becomes {"limit":1}, and {"trashed":true} becomes {"limit":1,"trashed":true}.
    limited.insert(1, limited.size() > 2 ? R"("limit":1,)" : R"("limit":1)");
    EXPECT_EQ(ok("count_notes", R"({"query":)" + limited + "}"), std::to_string(c.count)) << limited;
  }
  LogCapture log;
  // A null query is refused, unlike a query with unknown keys, and the log names the expected
  // struct.
  EXPECT_EQ(fail("count_notes", R"({"query":null})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "command `count_notes`: invalid args `query`: invalid type: null, expected struct NoteQuery"});
}

// An empty store answers zeros and empty maps. After one tagged note with a reminder and one
// trashed note, the trashed note shows only under trash. The note made without a notebookId is
// counted under the fixture's notebook.
TEST_F(CommandLists, CountsOfAnEmptyAndAFilledStore) {
  EXPECT_EQ(ok("counts"), R"({"all":0,"trash":0,"reminders":0,"pinned":0,"shared":0,"perNotebook":{},"perTag":{}})");
  const std::string tag = str(parse(ok("create_tag", R"({"name":"t"})")), "id");
  note(R"("tagIds":[)" + q(tag) + R"(],"reminderAt":5)");
  const std::string gone = note("");
  ok("trash_note", R"({"id":)" + q(gone) + "}");
  const json::Value c = parse(ok("counts"));
  EXPECT_EQ(c.find("all")->i, 1);
  EXPECT_EQ(c.find("trash")->i, 1);
  EXPECT_EQ(c.find("reminders")->i, 1);
  EXPECT_EQ(c.find("perNotebook")->find(notebook_)->i, 1);
  EXPECT_EQ(c.find("perTag")->find(tag)->i, 1);
}

// Backlinks come from note: links in other notes' content. Each item has exactly four keys in a
// fixed order.
TEST_F(CommandLists, BacklinksAndTaskNotes) {
  const std::string target = note(R"("title":"Ziel")");
  EXPECT_EQ(ok("backlinks", R"({"id":)" + q(target) + "}"), "[]");
  const std::string linking = note(R"("title":"Quelle","content":"<p><a href=\"note:)" + target + R"(\">z</a></p>")");
  const json::Value links = parse(ok("backlinks", R"({"id":)" + q(target) + "}"));
  ASSERT_EQ(links.items.size(), 1u);
  const char* keys[] = {"id", "title", "notebookId", "updatedAt"};
  ASSERT_EQ(links.items[0].members.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(links.items[0].members[i].first, keys[i]);
  EXPECT_EQ(str(links.items[0], "id"), linking);

  EXPECT_EQ(ok("list_task_notes"), "[]");
  // A note whose content holds a taskList item is listed. Task items carry content as a fifth key.
  const std::string tasks = note(
      R"("title":"Aufgaben","content":"<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p>x</p></li></ul>")");
  const json::Value t = parse(ok("list_task_notes"));
  ASSERT_EQ(t.items.size(), 1u);
  const char* task_keys[] = {"id", "title", "notebookId", "content", "updatedAt"};
  ASSERT_EQ(t.items[0].members.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(t.items[0].members[i].first, task_keys[i]);
  EXPECT_EQ(str(t.items[0], "id"), tasks);
}

// Reminders at 1 and 2 are in the past for the fake clock; the huge value lies in the future. Each
// due note gives one notification and one "reminder" event, in the order of the answer. A second
// check returns nothing, so no note is announced twice.
TEST_F(CommandLists, ReminderCheckAnnouncesEachDueNoteOnce) {
  EXPECT_EQ(ok("reminder_check"), "[]");
  EXPECT_TRUE(shell_->notifications.empty());
  const std::string titled = note(R"("title":"Zahnarzt","content":"<p>Um drei</p>","reminderAt":1)");
  const std::string untitled = note(R"("reminderAt":2)");
  note(R"("title":"später","reminderAt":99999999999999)");

  const json::Value due = parse(ok("reminder_check"));
  ASSERT_EQ(due.items.size(), 2u);
  ASSERT_EQ(shell_->notifications.size(), 2u);
  ASSERT_EQ(shell_->events.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string id = str(due.items[i], "id");
    const auto& [title, body] = shell_->notifications[i];
    // The notification title is the alarm clock sign followed by the note's title, or "Erinnerung"
    // for an untitled note. The body is the content's text without tags.
    EXPECT_EQ(title, id == titled ? "⏰ Zahnarzt" : "⏰ Erinnerung");
    EXPECT_EQ(body, id == titled ? "Um drei" : "");
    EXPECT_EQ(shell_->events[i].first, "reminder");
    EXPECT_EQ(str(parse(shell_->events[i].second), "id"), id);
  }
  EXPECT_EQ(ok("reminder_check"), "[]");
  EXPECT_EQ(shell_->notifications.size(), 2u);
}

TEST_F(CommandLists, UndeliverableNotificationsDoNotChangeTheAnswer) {
  note(R"("title":"a","reminderAt":1)");
  note(R"("title":"b","reminderAt":2)");
  // Exceptions from the shell's notify do not reach the answer, and the events still go out.
  shell_->throw_on_notify = true;
  EXPECT_EQ(parse(ok("reminder_check")).items.size(), 2u);
  EXPECT_EQ(shell_->events.size(), 2u);
}

TEST_F(CommandLists, DataDirAnswersTheStoreFolder) {
  std::string expected;
  // The expected answer is the folder path written as a JSON string, so its escaping matches the
  // command's.
  json::write_string(expected, data_dir().string());
  EXPECT_EQ(ok("data_dir"), expected);
}

}  // namespace
}  // namespace pelvarix::testing
