// Tombstones of notes and attachments keep none of the record's text: those
// the server makes (a space deleted, a member removed or leaving), those a
// client pushes, and those an older build stored whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/value.h"
#include "server/src/tombstones.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

// Texts of every script the notes hold; none may stay in a tombstone.
const char* const kTexts[] = {"סוד עברי", "راز فارسی", "गुप्त हिंदी", "秘密の日本語", "机密中文", "비밀 한국어"};

std::string note_with_texts(const std::string& id, const std::string& notebook, long long updated,
                            bool deleted = false) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("id", id).field("notebookId", notebook).field("title", std::string(kTexts[0]) + " " + kTexts[1]);
  w.field("content", std::string("<p>") + kTexts[2] + "</p><p>" + kTexts[3] + "</p>");
  w.field("text", std::string(kTexts[2]) + "\n" + kTexts[3]);
  w.raw("tagIds") += "[\"t1\"]";
  w.raw("pinned") += "true";
  w.raw("reminderAt") += "5";
  w.raw("reminderDone") += "false";
  w.raw("trashedAt") += "null";
  w.field("sourceUrl", std::string("https://example.org/") + kTexts[4]);
  w.raw("shareToken") += "null";
  w.raw("createdAt") += "1";
  w.raw("updatedAt") += std::to_string(updated);
  w.raw("deleted") += deleted ? "true" : "false";
  return out;
}

std::string attachment_with_texts(const std::string& id, const std::string& note, long long updated,
                                  bool deleted = false) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("id", id).field("noteId", note).field("name", std::string(kTexts[4]) + ".png").field("mime", "image/png");
  w.raw("size") += "3";
  w.field("hash", "abc");
  w.field("recognition", kTexts[5]);
  w.field("annotations", std::string("[{\"text\":\"") + kTexts[0] + "\"}]");
  w.raw("createdAt") += "1";
  w.raw("updatedAt") += std::to_string(updated);
  w.raw("deleted") += deleted ? "true" : "false";
  return out;
}

// The blank forms of the note and attachment above, stamped `updated`.
std::string blank_note(const std::string& id, const std::string& notebook, long long updated) {
  return "{\"id\":\"" + id + "\",\"notebookId\":\"" + notebook +
         "\",\"title\":\"\",\"content\":\"\",\"text\":\"\",\"tagIds\":[],\"pinned\":false,\"reminderAt\":null,"
         "\"reminderDone\":false,\"trashedAt\":null,\"sourceUrl\":null,\"shareToken\":null,\"createdAt\":1,"
         "\"updatedAt\":" +
         std::to_string(updated) + ",\"deleted\":true}";
}
std::string blank_attachment(const std::string& id, const std::string& note, long long updated) {
  return "{\"id\":\"" + id + "\",\"noteId\":\"" + note +
         "\",\"name\":\"\",\"mime\":\"\",\"size\":0,\"hash\":\"\",\"recognition\":null,\"annotations\":null,"
         "\"createdAt\":1,\"updatedAt\":" +
         std::to_string(updated) + ",\"deleted\":true}";
}

// Fails for every text of the notes that `where` holds.
void expect_no_text(const std::string& where, const std::string& label) {
  for (const char* t : kTexts) EXPECT_EQ(where.find(t), std::string::npos) << label << ": " << t << " in " << where;
}

json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : json::Value();
}

// The records of one kind in a sync reply, as stored text.
std::vector<std::string> items_of(const json::Value& reply, const char* kind) {
  std::vector<std::string> out;
  for (const auto& item : reply.find("changes")->find(kind)->items) {
    std::string text;
    json::write_value(text, item);
    out.push_back(text);
  }
  return out;
}

class Tombstones : public ::testing::Test {
 protected:
  TestServer server_;
  Client c_{server_.port()};
  std::string owner_ = server_.register_user("owner@example.org");
  std::string member_ = server_.register_user("member@example.org");

  json::Value sync(const std::string& token, int64_t since, const std::string& cs) {
    auto r = c_.authed(token, "POST", "/api/sync", sync_body(since, cs));
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }
  // A space of the owner with the member in it, holding a notebook, a note
  // and an attachment full of text (ids "nb", "n" and "a" with `suffix`);
  // answers the space's id.
  std::string filled_space(const std::string& suffix = "1") {
    auto made = c_.authed(owner_, "POST", "/api/spaces", R"({"name":"Team"})");
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string id = parsed(made).find("id")->s;
    EXPECT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", R"({"email":"member@example.org"})").status,
              201);
    std::string cs = changes("notebooks", notebook_json("nb" + suffix, 10, "\"" + id + "\""));
    cs = with(cs, "notes", note_with_texts("n" + suffix, "nb" + suffix, 10));
    cs = with(cs, "attachments", attachment_with_texts("a" + suffix, "n" + suffix, 10));
    sync(owner_, 0, cs);
    return id;
  }
};

// Whatever ends a member's sight of a space, the tombstones that member
// pulls, and what the server keeps of them, hold no text of the note or its
// attachment.
TEST_F(Tombstones, ServerMadeTombstonesKeepNoText) {
  struct Case {
    const char* label;
    const char* by;  // "owner" or "member"
    const char* method;
    const char* path;  // after /api/spaces/<id>
  } cases[] = {
      {"space deleted", "owner", "DELETE", ""},
      {"member removed", "owner", "DELETE", "/members/member%40example.org"},
      {"member leaves", "member", "DELETE", "/members/member@example.org"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string k = std::to_string(++n);
    const std::string id = filled_space(k);
    const int64_t since = sync(member_, 0, empty_changes()).find("rev")->i;
    const std::string& token = std::string(c.by) == "owner" ? owner_ : member_;
    ASSERT_EQ(c_.authed(token, c.method, "/api/spaces/" + id + c.path).status, 204);
    auto gone = sync(member_, since, empty_changes());
    const auto notes = items_of(gone, "notes");
    const auto atts = items_of(gone, "attachments");
    ASSERT_EQ(notes.size(), 1u);
    ASSERT_EQ(atts.size(), 1u);
    const int64_t stamp = gone.find("changes")->find("notes")->items[0].find("updatedAt")->i;
    EXPECT_GT(stamp, 10);
    EXPECT_EQ(notes[0], blank_note("n" + k, "nb" + k, stamp));
    const int64_t att_stamp = gone.find("changes")->find("attachments")->items[0].find("updatedAt")->i;
    EXPECT_EQ(atts[0], blank_attachment("a" + k, "n" + k, att_stamp));
    // Stored: the space's rows once deleted, the member's own tombstones.
    for (const char* q : {"SELECT json FROM records WHERE deleted = 1", "SELECT json FROM revocations"}) {
      for (const auto& row : server_.query_rows(q)) expect_no_text(row[0], q);
    }
  }
}

// A client's tombstone (a purge, or an older client's deletion that still
// carries the text) is stored in the same blank form; the owner's other
// readers pull it so.
TEST_F(Tombstones, PushedTombstonesAreStoredBlank) {
  filled_space();
  const int64_t since = sync(member_, 0, empty_changes()).find("rev")->i;
  std::string cs = changes("notes", note_with_texts("n1", "nb1", 20, true));
  cs = with(cs, "attachments", attachment_with_texts("a1", "n1", 20, true));
  sync(owner_, 0, cs);
  for (const auto& row : server_.query_rows("SELECT json FROM records WHERE kind IN (3, 4)")) {
    expect_no_text(row[0], "stored");
  }
  auto pulled = sync(member_, since, empty_changes());
  EXPECT_EQ(items_of(pulled, "notes"), std::vector<std::string>{blank_note("n1", "nb1", 20)});
  EXPECT_EQ(items_of(pulled, "attachments"), std::vector<std::string>{blank_attachment("a1", "n1", 20)});
}

// Tombstones an older build stored whole are blanked once at the start, in
// records and in users' tombstones, with their revisions and stamps; one
// that today's reader refuses is named in the log and left as stored.
TEST_F(Tombstones, StoredWholeTombstonesAreBlankedOnceAtStart) {
  const std::string id = filled_space();
  ASSERT_EQ(c_.authed(owner_, "DELETE", "/api/spaces/" + id + "/members/member%40example.org").status, 204);
  ASSERT_EQ(c_.authed(owner_, "DELETE", "/api/spaces/" + id).status, 204);
  // Whole forms, as an older build stored them, and one the reader refuses.
  auto set_json = [&](const std::string& table, const std::string& where, const std::string& json) {
    std::string quoted;
    for (char ch : json) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    ASSERT_TRUE(server_.exec_sql("UPDATE " + table + " SET json = '" + quoted + "' WHERE " + where));
  };
  const auto stamps = server_.query_rows("SELECT kind, updated_at FROM records WHERE kind IN (3, 4) ORDER BY kind");
  ASSERT_EQ(stamps.size(), 2u);
  const long long note_stamp = std::stoll(stamps[0][1]);
  const long long att_stamp = std::stoll(stamps[1][1]);
  set_json("records", "kind = 3", note_with_texts("n1", "nb1", note_stamp, true));
  set_json("records", "kind = 4", attachment_with_texts("a1", "n1", att_stamp, true));
  const auto held = server_.query_rows("SELECT kind, updated_at FROM revocations ORDER BY kind");
  ASSERT_EQ(held.size(), 3u);  // notebook, note, attachment
  set_json("revocations", "kind = 3", note_with_texts("n1", "nb1", std::stoll(held[1][1]), true));
  set_json("revocations", "kind = 4", "kein JSON");
  ASSERT_TRUE(server_.exec_sql("DELETE FROM meta WHERE key = 'tombstone_form'"));
  const std::string all = "SELECT 'r', scope, kind, id, rev, updated_at, json FROM records UNION ALL "
                          "SELECT 'u', CAST(user_id AS TEXT), kind, id, rev, updated_at, json FROM revocations "
                          "ORDER BY 1, 2, 3, 4";
  const auto before = server_.query_rows(all);

  ::testing::internal::CaptureStderr();
  auto opened = server_.open_storage();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(opened, nullptr) << log;
  EXPECT_NE(log.find("Anhang a1 in u:"), std::string::npos) << log;
  const auto after = server_.query_rows(all);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // Every key, revision and stamp as it was; only the texts went.
    EXPECT_EQ(std::vector<std::string>(after[i].begin(), after[i].end() - 1),
              std::vector<std::string>(before[i].begin(), before[i].end() - 1));
    if (after[i][6] != "kein JSON") expect_no_text(after[i][6], after[i][3]);
  }
  EXPECT_EQ(server_.query_rows("SELECT json FROM records WHERE kind = 3"),
            (std::vector<std::vector<std::string>>{{blank_note("n1", "nb1", note_stamp)}}));
  EXPECT_EQ(server_.query_rows("SELECT json FROM records WHERE kind = 4"),
            (std::vector<std::vector<std::string>>{{blank_attachment("a1", "n1", att_stamp)}}));
  EXPECT_EQ(server_.query_rows("SELECT json FROM revocations WHERE kind = 4"),
            (std::vector<std::vector<std::string>>{{"kein JSON"}}));
  EXPECT_EQ(server_.query_rows("SELECT value FROM meta WHERE key = 'tombstone_form'"),
            (std::vector<std::vector<std::string>>{{std::to_string(kTombstoneForm)}}));

  // Once: a whole tombstone written after that stays until asked again.
  set_json("records", "kind = 3", note_with_texts("n1", "nb1", note_stamp, true));
  ASSERT_NE(server_.open_storage(), nullptr);
  EXPECT_NE(server_.query_rows("SELECT json FROM records WHERE kind = 3")[0][0], blank_note("n1", "nb1", note_stamp));
}

}  // namespace
}  // namespace pelvarix::server::testing
