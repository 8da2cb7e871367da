// A desk that loses sight of a space's note (the space deleted, its member
// removed, or the member leaving on another device) keeps a deleted row of
// it with no text, through the real server on SQLite and on two server
// processes behind PostgreSQL.
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

// Texts of every script the note holds; none may stay on the desk.
const char* const kTexts[] = {"סוד עברי", "راز فارسی", "गुप्त हिंदी", "秘密の日本語", "机密中文", "비밀 한국어"};

// Fixture shared by both test variants; the two-server subclass only changes the flag it sets
// before setup.
class TombstoneText : public SyncWorld {
 protected:
  void deleted_rows_keep_no_text();

  // Sends a raw request to the server through the desk's command layer. A failed call adds a
  // non-fatal failure and the test goes on. A body that does not parse gives a default
  // json::Value.
  json::Value ok_json(Desk& d, const std::string& args) {
    auto a = call(d, "server_request", args);
    EXPECT_TRUE(a.ok) << args << ": " << a.body;
    auto v = json::parse(a.body);
    return v.ok() ? *v : json::Value();
  }

  // Everything the desk holds that could keep a text, as one text.
  static std::string held(Desk& d) {
    // The columns are read from every row, deleted or not, so a tombstone that kept any text shows
    // up. Nullable columns are wrapped in COALESCE because a NULL makes the whole concatenation
    // NULL, and group_concat would then skip that row. The outer COALESCE turns an empty table's
    // NULL into "".
    return d.text("SELECT COALESCE(group_concat(title || content || text || COALESCE(source_url, ''), '|'), '') "
                  "FROM notes") +
           d.text("SELECT COALESCE(group_concat(name || COALESCE(recognition, '') || COALESCE(annotations, ''), "
                  "'|'), '') FROM attachments") +
           d.text("SELECT COALESCE(group_concat(title || content, '|'), '') FROM note_versions");
  }
};

class TombstoneTextTwoServers : public TombstoneText {
 protected:
  // Set in the constructor, which gtest runs before SetUp, so the world starts with two server
  // processes.
  TombstoneTextTwoServers() { two_processes_ = true; }
};

void TombstoneText::deleted_rows_keep_no_text() {
  Desk& anna = new_desk();
  Desk& ben = new_desk();
  // A second desk on Ben's account; when Ben leaves on his first desk, this one learns of it only
  // through its own round.
  Desk& ben2 = new_desk();
  login(anna, "anna@example.org", true);
  login(ben, "ben@example.org", true);
  login(ben2, "ben@example.org", false);
  struct Case {
    const char* label;
    bool delete_space;  // else Ben is removed, or leaves on his first desk
    bool leave;
  } cases[] = {{"space deleted", true, false}, {"member removed", false, false}, {"member leaves", false, true}};
  // The cases run one after another on the same three desks. Each case makes a new space, note and
  // attachment, so an earlier case's removal does not touch the next case's rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto space = ok_json(anna, R"({"method":"POST","path":"/api/spaces","body":{"name":"Team"}})");
    const std::string sid = space.find("id")->s;
    ok_json(anna, R"({"method":"POST","path":"/api/spaces/)" + sid + R"(/members","body":{"email":"ben@example.org"}})");
    std::string note, att;
    {
      // The block scope releases the store lock before settle runs rounds on this desk.
      auto g = anna.state->lock();
      Store& s = g.store();
      auto nb = create_notebook(s, std::string("Geteilt ") + c.label, std::nullopt, sid);
      ASSERT_TRUE(nb.ok()) << nb.error().text();
      auto tag = create_tag(s, kTexts[5]);
      ASSERT_TRUE(tag.ok());
      NewNote draft;
      draft.title = std::string(kTexts[0]) + " " + kTexts[1];
      draft.content = std::string("<p>") + kTexts[2] + "</p><p>" + kTexts[3] + "</p>";
      draft.notebook_id = nb->id;
      draft.tag_ids = {tag->id};
      auto made = create_note(s, draft);
      ASSERT_TRUE(made.ok()) << made.error().text();
      note = made->id;
      auto a = add_attachment(s, note, std::string(kTexts[4]) + ".png", "image/png", "png");
      ASSERT_TRUE(a.ok()) << a.error().text();
      att = a->id;
      ASSERT_TRUE(set_attachment_recognition(s, att, kTexts[5]).ok());
      ASSERT_TRUE(set_attachment_annotations(s, att, std::string("[{\"text\":\"") + kTexts[0] + "\"}]").ok());
    }
    // Both of Ben's desks must first hold the live note and its recognition text. Without that,
    // finding no text later could only mean the note never arrived.
    settle({&anna, &ben, &ben2});
    for (Desk* d : {&ben, &ben2}) {
      ASSERT_EQ(d->text("SELECT title FROM notes WHERE id = '" + note + "' AND deleted = 0"),
                std::string(kTexts[0]) + " " + kTexts[1]);
      ASSERT_EQ(d->text("SELECT recognition FROM attachments WHERE id = '" + att + "' AND deleted = 0"), kTexts[5]);
    }

    // When Ben leaves on his own first desk, that desk acted itself, so the desk checked is his
    // second one.
    Desk* watched = &ben;
    if (c.delete_space) {
      ok_json(anna, R"({"method":"DELETE","path":"/api/spaces/)" + sid + "\"}");
    } else if (c.leave) {
      EXPECT_EQ(call(ben, "leave_space", R"({"id":")" + sid + "\"}"), (commands::Answer{true, "null"}));
      watched = &ben2;
    } else {
      // The "@" of the member's address is written as %40 in the path.
      ok_json(anna, R"({"method":"DELETE","path":"/api/spaces/)" + sid + R"(/members/ben%40example.org"})");
    }
    round(*watched);
    Desk& d = *watched;
    // The row stays as a tombstone with deleted = 1, rather than being removed.
    EXPECT_EQ(d.scalar("SELECT deleted FROM notes WHERE id = '" + note + "'"), 1);
    EXPECT_EQ(d.scalar("SELECT deleted FROM attachments WHERE id = '" + att + "'"), 1);
    const std::string all = held(d);
    // Each script's text is checked on its own; on failure the message shows everything the desk
    // still holds.
    for (const char* t : kTexts) EXPECT_EQ(all.find(t), std::string::npos) << t << " in " << all;
  }
}

TEST_F(TombstoneText, DeletedRowsKeepNoText) { deleted_rows_keep_no_text(); }
TEST_F(TombstoneTextTwoServers, DeletedRowsKeepNoText) { deleted_rows_keep_no_text(); }

}  // namespace
}  // namespace pelvarix::testing
