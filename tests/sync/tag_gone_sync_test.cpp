// A deleted tag stays off every note: a merge of a note's tags never brings
// it back, a pull that leaves notes on it is followed by their move, and a
// round sends a note whose tag move is still held only with that move
// written, on the desks and the server.
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/store/held_writes.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/sync_records.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

// Two tags of one name in another ASCII case; the older one is kept.
const std::string kOlderName = "Projekt \u05E4\u05E8\u05D5\u05D9\u05E7\u05D8 \u067E\u0631\u0648\u0698\u0647";
const std::string kNewerName = "projekt \u05E4\u05E8\u05D5\u05D9\u05E7\u05D8 \u067E\u0631\u0648\u0698\u0647";
const std::string kOlderId = "0a000000-0000-4000-8000-000000000001";

const char* const kTitles[] = {"\u05E9\u05DC\u05D5\u05DD", "\u0633\u0644\u0627\u0645",
                               "\u0928\u092E\u0938\u094D\u0924\u0947", "\u3053\u3093\u306B\u3061\u306F \u4F60\u597D"};

class TagGone : public SyncWorld {
 protected:
  // Live notes whose tag list names the tag, and links to it.
  static int64_t listed(Desk& d, const std::string& tag) {
    return d.scalar("SELECT count(*) FROM notes n, json_each(n.tag_ids) j WHERE n.deleted = 0 AND j.value = '" + tag +
                    "'");
  }
  static int64_t links(Desk& d, const std::string& tag) {
    return d.scalar("SELECT count(*) FROM note_tags WHERE tag_id = '" + tag + "'");
  }
  // What a writer on the worker pool does after the round, at once.
  static void write_held(Desk& d) {
    auto end = write_held_batches([&](const auto& batch) { return d.state->with_store(batch); }, [] { return false; },
                                  [] {});
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, HeldBatch::Written);
  }

  // `count` notes on a new tag of `name`; answers the tag's id.
  static std::string tagged_notes(Desk& d, const std::string& name, int count) {
    std::string id;
    EXPECT_TRUE(d.with_store([&](Store& s) -> StoreStatus {
                   PX_ASSIGN(Tag t, create_tag(s, name));
                   id = t.id;
                   return atomically(s, [&]() -> StoreStatus {
                     for (int i = 0; i < count; ++i) {
                       NewNote n;
                       n.title = std::string(kTitles[i % 4]) + " " + std::to_string(i);
                       n.content = "<p>" + std::string(kTitles[(i + 1) % 4]) + "</p>";
                       n.tag_ids = {id};
                       PX_TRY(create_note(s, n));
                     }
                     return {};
                   });
                 }).ok());
    return id;
  }

  // Found by a plain word search for the name's first word.
  int64_t found(Desk& d, const std::string& word) {
    const auto a = call(d, "count_notes", R"({"query":{"search":")" + word + R"("}})");
    EXPECT_TRUE(a.ok) << a.body;
    return a.ok ? std::stoll(a.body) : -1;
  }
  bool counted(Desk& d, const std::string& tag) {
    const auto a = call(d, "counts");
    EXPECT_TRUE(a.ok) << a.body;
    auto v = json::parse(a.body);
    EXPECT_TRUE(v.ok());
    if (!v.ok() || v->find("perTag") == nullptr) return true;
    return v->find("perTag")->find(tag) != nullptr;
  }

  void deleting_the_merged_tag_after_an_ended_merge();
  void a_round_sends_an_edited_note_with_its_move_written();
};

// Every desk joins a tag pulled of its own tag's name into the older one.
// Desk A pulls it and ends after two batches of the move, before anything
// went out; desk B merges the same, and its notes reach the server on the
// older tag. A, whose base of its notes still names its own tag, then
// deletes the older one: the merge of its notes against B's must not bring
// it back.
void TagGone::deleting_the_merged_tag_after_an_ended_merge() {
  constexpr int kNotes = 300;
  Desk& a = new_desk();
  Desk& b = new_desk();
  Desk& c = new_desk();
  Desk& server_view = new_desk();
  const std::string email = "verschmolzen@example.org";
  login(a, email, true);
  const std::string newer = tagged_notes(a, kNewerName, kNotes);
  round(a);
  const int64_t live = a.scalar("SELECT count(*) FROM notes WHERE deleted = 0");
  login(b, email, false);
  login(c, email, false);
  // Desk C holds the older tag (an earlier version kept such names apart).
  c.exec("INSERT INTO tags(id, name, created_at, updated_at) VALUES ('" + kOlderId + "', '" + kOlderName +
         "', 1, 1)");
  round(c);

  a.shell->hold_tasks = true;
  ASSERT_TRUE(a.with_store([&](Store& s) -> StoreStatus {
                 Tag pulled;
                 pulled.id = kOlderId;
                 pulled.name = kOlderName;
                 pulled.created_at = pulled.updated_at = 1;
                 PX_TRY(write_pulled_tag(s, pulled));
                 PX_ASSIGN(TagCleaning merged, clean_pulled_tags(s));
                 EXPECT_EQ(merged.notes.size(), size_t{kNotes});
                 for (int i = 0; i < 2; ++i) PX_TRY(write_held_batch(s, 50));
                 return {};
               }).ok());
  EXPECT_EQ(listed(a, kOlderId), 100);

  round(b);
  write_held(b);
  round(b);
  ASSERT_EQ(listed(b, kOlderId), kNotes);
  ASSERT_EQ(listed(b, newer), 0);

  // The next open's writer ends the move; then the older tag goes.
  write_held(a);
  ASSERT_EQ(listed(a, kOlderId), kNotes);
  const auto deleted = call(a, "delete_tag", R"({"id":")" + kOlderId + R"("})");
  ASSERT_TRUE(deleted.ok) << deleted.body;
  write_held(a);
  for (int pass = 0; pass < 2; ++pass) {
    round(a);
    write_held(a);
    round(b);
    write_held(b);
  }
  ASSERT_EQ(a.scalar("SELECT deleted FROM tags WHERE id = '" + kOlderId + "'"), 1);
  ASSERT_EQ(b.scalar("SELECT deleted FROM tags WHERE id = '" + kOlderId + "'"), 1);
  for (Desk* d : {&a, &b}) {
    SCOPED_TRACE(d == &a ? "A" : "B");
    EXPECT_EQ(d->scalar("SELECT count(*) FROM notes WHERE deleted = 0"), live);
    for (const std::string& tag : {kOlderId, newer}) {
      EXPECT_EQ(listed(*d, tag), 0);
      EXPECT_EQ(links(*d, tag), 0);
      EXPECT_FALSE(counted(*d, tag));
    }
    EXPECT_EQ(found(*d, "Projekt"), 0);
    EXPECT_EQ(found(*d, "\u067E\u0631\u0648\u0698\u0647"), 0);
  }
  // What the server holds, as a new desk pulls it before it moves anything.
  server_view.shell->hold_tasks = true;
  login(server_view, email, false);
  EXPECT_EQ(server_view.scalar("SELECT count(*) FROM notes WHERE deleted = 0"), live);
  EXPECT_EQ(listed(server_view, kOlderId), 0);
  EXPECT_EQ(listed(server_view, newer), 0);
}

// A tag on many notes is deleted; its move is held, the writer has not
// run, and one of its notes is edited. The round sends that note with its
// move written and moves no other; the other desk's pull leaves no note on
// the deleted tag once its round is done.
void TagGone::a_round_sends_an_edited_note_with_its_move_written() {
  constexpr int kNotes = 2000;
  Desk& a = new_desk();
  Desk& b = new_desk();
  const std::string email = "verschoben@example.org";
  login(a, email, true);
  const std::string tag = tagged_notes(a, "alt \u0928\u092F\u093E \u65E7", kNotes);
  const std::string kept = tagged_notes(a, "bleibt", 0);
  a.exec("UPDATE notes SET tag_ids = json_array('" + tag + "', '" + kept + "') WHERE title LIKE '" + kTitles[3] +
         "%'");
  a.exec("INSERT OR IGNORE INTO note_tags(note_id, tag_id) SELECT id, '" + kept + "' FROM notes WHERE title LIKE '" +
         kTitles[3] + "%'");
  round(a);
  login(b, email, false);
  ASSERT_EQ(listed(b, tag), kNotes);

  a.shell->hold_tasks = true;
  const auto deleted = call(a, "delete_tag", R"({"id":")" + tag + R"("})");
  ASSERT_TRUE(deleted.ok) << deleted.body;
  const int64_t held = links(a, tag);
  ASSERT_GT(held, 100) << "the first batch moved almost all";
  // An edited note whose move is still held, one that keeps another tag.
  const std::string edited =
      a.text("SELECT n.id FROM note_tags nt JOIN notes n ON n.id = nt.note_id WHERE nt.tag_id = '" + tag +
             "' AND n.title LIKE '" + kTitles[3] + "%' LIMIT 1");
  ASSERT_FALSE(edited.empty());
  const auto saved = call(a, "update_note",
                          R"({"id":")" + edited + R"(","patch":{"title":"ge\u00E4ndert \u05E9\u05DC\u05D5\u05DD"}})");
  ASSERT_TRUE(saved.ok) << saved.body;

  round(a);
  EXPECT_EQ(links(a, tag), held - 1) << "the round moves the edited note alone";
  EXPECT_EQ(a.scalar("SELECT count(*) FROM held_tag_moves WHERE tag_id = '" + tag + "'"), 1);
  EXPECT_EQ(a.text("SELECT tag_ids FROM notes WHERE id = '" + edited + "'"), "[\"" + kept + "\"]");

  // The note as the server holds it, on the other desk.
  round(b);
  EXPECT_EQ(b.text("SELECT title FROM notes WHERE id = '" + edited + "'"), "ge\u00E4ndert \u05E9\u05DC\u05D5\u05DD");
  EXPECT_EQ(b.text("SELECT tag_ids FROM notes WHERE id = '" + edited + "'"), "[\"" + kept + "\"]");
  EXPECT_EQ(b.scalar("SELECT deleted FROM tags WHERE id = '" + tag + "'"), 1);
  // The notes A still holds reached B on the deleted tag; B moves them.
  write_held(b);
  EXPECT_EQ(links(b, tag), 0);
  EXPECT_EQ(listed(b, tag), 0);
  EXPECT_EQ(listed(b, kept), kNotes / 4);
  EXPECT_EQ(found(b, "alt"), 0);

  // Once A's writer is done, both desks agree.
  write_held(a);
  settle({&a, &b});
  write_held(a);
  write_held(b);
  for (Desk* d : {&a, &b}) {
    EXPECT_EQ(listed(*d, tag), 0);
    EXPECT_EQ(links(*d, tag), 0);
    EXPECT_EQ(listed(*d, kept), kNotes / 4);
  }
  EXPECT_EQ(snapshot(a), snapshot(b));
}

class TagGoneTwoServers : public TagGone {
 protected:
  TagGoneTwoServers() { two_processes_ = true; }
};

TEST_F(TagGone, DeletingTheMergedTagAfterAnEndedMerge) { deleting_the_merged_tag_after_an_ended_merge(); }
TEST_F(TagGoneTwoServers, DeletingTheMergedTagAfterAnEndedMerge) { deleting_the_merged_tag_after_an_ended_merge(); }
TEST_F(TagGone, ARoundSendsAnEditedNoteWithItsMoveWritten) { a_round_sends_an_edited_note_with_its_move_written(); }
TEST_F(TagGoneTwoServers, ARoundSendsAnEditedNoteWithItsMoveWritten) {
  a_round_sends_an_edited_note_with_its_move_written();
}

}  // namespace
}  // namespace pelvarix::testing
