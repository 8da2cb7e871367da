// move_notebook_to_space and leave_space on the local store, with a server
// whose answers the test decides.

#include "app/commands/dispatcher.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "tests/sync/fake_server.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

// Space commands run on a desk pointed at a FakeServer whose answers each test sets.
class SpaceCommands : public SyncWorld {
 protected:
  // Replaces SyncWorld's SetUp with nothing. Desks come from desk_for.
  void SetUp() override {}
  // The fixed email shows up in the leave request's path as "ich%40example.org".
  Desk& desk_for(const FakeServer& fake) {
    Desk& d = new_desk();
    d.exec("INSERT INTO meta(key, value) VALUES ('sync_server', '" + fake.base() + "'), ('sync_token', 'tok'), "
           "('sync_email', 'ich@example.org')");
    return d;
  }
};

TEST_F(SpaceCommands, MoveMarksNotebookAndNotesAndSyncsOnce) {
  FakeServer fake([](const FakeRequest&) { return FakeReply{200, R"({"rev":0,"changes":{},"missingBlobs":[]})"}; });
  Desk& d = desk_for(fake);
  // An updated_at later than now, to see how a move treats it.
  const int64_t future = int64_t{4102444800000};  // 2100
  // 'nb' lies in stack 'st', and 'def' is a default notebook. The UPDATE leaves 'def' as the only
  // default, including any notebook the desk had made. All start clean.
  d.exec("INSERT INTO stacks(id, name, created_at, updated_at, dirty) VALUES ('st', 'S', 1, 1, 0);"
         "INSERT INTO notebooks(id, name, stack_id, is_default, created_at, updated_at, dirty) VALUES "
         "('nb', 'N', 'st', 0, 1, 1, 0), ('def', 'D', NULL, 1, 1, 1, 0);"
         "UPDATE notebooks SET is_default = 0 WHERE id NOT IN ('def');");
  // 'old' and 'ahead' are live notes in 'nb'. 'tomb' is a deleted note there with updated_at 7.
  d.exec("INSERT INTO notes(id, notebook_id, title, content, text, tag_ids, created_at, updated_at, deleted, dirty) "
         "VALUES ('old', 'nb', 't', '', '', '[]', 1, 5, 0, 0), ('ahead', 'nb', 't', '', '', '[]', 1, " +
         std::to_string(future) + ", 0, 0), ('tomb', 'nb', '', '', '', '[]', 1, 7, 1, 0)");

  // Unknown notebook: no round.
  EXPECT_EQ(call(d, "move_notebook_to_space", R"({"id":"fehlt","spaceId":"s1"})"),
            (commands::Answer{false, "Nicht gefunden: Notizbuch fehlt"}));
  // The default notebook stays private; taking it "out" is accepted.
  EXPECT_EQ(call(d, "move_notebook_to_space", R"({"id":"def","spaceId":"s1"})"),
            (commands::Answer{false, "Das Standard-Notizbuch bleibt privat. Lege im Space ein neues Notizbuch an."}));
  // The refusal leaves 'def' clean and sends nothing.
  EXPECT_EQ(d.scalar("SELECT dirty FROM notebooks WHERE id = 'def'"), 0);
  EXPECT_TRUE(fake.requests().empty());
  // Taking the default notebook out of a space is accepted and runs one round, which is the first
  // request.
  EXPECT_EQ(call(d, "move_notebook_to_space", R"({"id":"def","spaceId":null})"), (commands::Answer{true, "null"}));
  EXPECT_EQ(fake.requests().size(), 1u);

  // Taken before the move, so 'old' must show a time at or after it.
  const int64_t before = now_ms();
  EXPECT_EQ(call(d, "move_notebook_to_space", R"({"id":"nb","spaceId":"s1"})"), (commands::Answer{true, "null"}));
  EXPECT_EQ(d.text("SELECT space_id FROM notebooks WHERE id = 'nb'"), "s1");
  // Moving into a space takes the notebook out of its stack.
  EXPECT_EQ(d.scalar("SELECT stack_id IS NULL FROM notebooks WHERE id = 'nb'"), 1);
  EXPECT_GE(d.scalar("SELECT updated_at FROM notes WHERE id = 'old'"), before);
  // A note already stamped ahead of now goes one past its own time, to future + 1, so its
  // updated_at still rises.
  EXPECT_EQ(d.scalar("SELECT updated_at FROM notes WHERE id = 'ahead'"), future + 1);
  // The deleted note is left untouched.
  EXPECT_EQ(d.scalar("SELECT updated_at FROM notes WHERE id = 'tomb'"), 7);
  auto reqs = fake.requests();
  // The round for 'def' and one round for this move.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/sync");
  // That single round carries the notebook's spaceId and both live notes.
  EXPECT_NE(reqs[1].body.find("\"spaceId\":\"s1\""), std::string::npos);
  EXPECT_NE(reqs[1].body.find("\"id\":\"old\""), std::string::npos);
  EXPECT_NE(reqs[1].body.find("\"id\":\"ahead\""), std::string::npos);

  // Signed out: the change is made and waits for upload.
  d.exec("DELETE FROM meta WHERE key = 'sync_token'");
  EXPECT_EQ(call(d, "move_notebook_to_space", R"({"id":"nb","spaceId":null})"), (commands::Answer{true, "null"}));
  // Signed out, the move is still made locally and left dirty.
  EXPECT_EQ(d.scalar("SELECT space_id IS NULL AND dirty = 1 FROM notebooks WHERE id = 'nb'"), 1);
  // No request went out while signed out.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(SpaceCommands, LeaveRemovesEverythingOfTheSpaceOutright) {
  int status = 204;
  FakeServer fake([&](const FakeRequest&) {
    // A 204 has an empty body. Any other status answers with the error JSON.
    return FakeReply{status, status == 204 ? "" : R"({"error":"Space nicht gefunden"})"};
  });
  Desk& d = desk_for(fake);
  std::string in_space, outside, att;
  {
    // All the setup runs under one lock on the desk's state, working on its store directly.
    auto g = d.state->lock();
    Store& s = g.store();
    // The notebook is created straight into space s1.
    auto nb = create_notebook(s, "Geteilt", std::nullopt, std::string("s1"));
    ASSERT_TRUE(nb.ok());
    NewNote n;
    n.title = "Im Space";
    n.content = "<p>Zelt <a href=\"note:x\">x</a></p>";
    n.notebook_id = nb->id;
    n.tag_ids = {};
    auto made = create_note(s, n);
    ASSERT_TRUE(made.ok());
    in_space = made->id;
    auto tag = create_tag(s, "urlaub");
    ASSERT_TRUE(tag.ok());
    NotePatch p;
    p.tag_ids = std::vector<std::string>{tag->id};
    p.content = "<p>Zelt, Kocher</p>";
    // The update adds the tag and replaces the content, so there are tag links and the update's
    // own rows to check after the leave.
    ASSERT_TRUE(update_note(s, in_space, p).ok());
    // The attachment's file lies under data/attachments/<attachment id>, which the check after
    // creation confirms.
    auto a = add_attachment(s, in_space, "k.png", "image/png", "png");
    ASSERT_TRUE(a.ok());
    att = a->id;
    // This note is made with no notebook given, so it sits outside the space. It must survive the
    // leave.
    NewNote o;
    o.title = "Privat";
    auto other = create_note(s, o);
    ASSERT_TRUE(other.ok());
    outside = other->id;
  }
  const auto file = d.dir / "data" / "attachments" / att;
  ASSERT_TRUE(std::filesystem::exists(file));

  // A refused removal changes nothing here.
  status = 404;
  EXPECT_EQ(call(d, "leave_space", R"({"id":"s1"})"), (commands::Answer{false, "Der Server lehnt die Anfrage ab (404). Antwort des Servers: „Space nicht gefunden“"}));
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE id = '" + in_space + "'"), 1);
  // No data-changed event after the refusal.
  EXPECT_EQ(d.data_changed(), 0);

  status = 204;
  EXPECT_EQ(call(d, "leave_space", R"({"id":"s1"})"), (commands::Answer{true, "null"}));
  // Every row tied to the space and its note must be gone: the notebook, the note, its
  // attachments, versions, tag links and search rows.
  for (const std::string& table : std::vector<std::string>{"notebooks WHERE space_id = 's1'", "notes WHERE id = '" + in_space + "'",
                                  "attachments WHERE note_id = '" + in_space + "'",
                                  "note_versions WHERE note_id = '" + in_space + "'",
                                  "note_tags WHERE note_id = '" + in_space + "'",
                                  "notes_fts_rows WHERE note_id = '" + in_space + "'"}) {
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM " + table), 0) << table;
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  // The tag itself is kept, since only its link to the note belonged to the space's note.
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM tags WHERE name = 'urlaub'"), 1);
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE id = '" + outside + "'"), 1);
  // The removal is not left dirty, so nothing is queued for upload.
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1 AND id = '" + in_space + "'"), 0);
  EXPECT_EQ(d.data_changed(), 1);
  auto reqs = fake.requests();
  // Only the two leave requests: the refused one and the accepted one. The removal sends no sync
  // round.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "DELETE /api/spaces/s1/members/ich%40example.org");

  // A space with nothing here: the request goes out, "data-changed" still.
  EXPECT_EQ(call(d, "leave_space", R"({"id":"leer"})"), (commands::Answer{true, "null"}));
  // The leave of a space with nothing local still counts as a change, so the count is now 2.
  EXPECT_EQ(d.data_changed(), 2);
}

}  // namespace
}  // namespace pelvarix::testing
