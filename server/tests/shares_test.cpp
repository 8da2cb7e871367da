// Shares and the public share page.
#include <gtest/gtest.h>

#include "core/json/records.h"
#include "core/json/value.h"
#include "server/tests/client.h"
#include "server/tests/records.h"
#include "tests/shown_titles.h"

namespace pelvarix::server::testing {

namespace {

constexpr const char* kNotShared = "Diese Notiz ist nicht (mehr) geteilt.";
constexpr const char* kNotYours = "Keine Berechtigung für diese Freigabe";
constexpr const char* kTrashed = "Die Notiz liegt im Papierkorb. Zum Teilen bitte erst wiederherstellen.";
constexpr const char* kCsp = "default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'";

std::string note_with(const std::string& id, int64_t updated, const std::string& title, const std::string& content,
                      std::optional<int64_t> trashed = std::nullopt) {
  Note n;
  n.id = id;
  n.notebook_id = "nb1";
  n.title = title;
  n.content = content;
  n.trashed_at = trashed;
  n.created_at = 1;
  n.updated_at = updated;
  return json::to_json(n);
}

std::string attachment_with(const std::string& id, const std::string& note, const std::string& name,
                            const std::string& mime) {
  Attachment a;
  a.id = id;
  a.note_id = note;
  a.name = name;
  a.mime = mime;
  a.size = 3;
  a.hash = "h";
  a.created_at = 1;
  a.updated_at = 1;
  return json::to_json(a);
}

Config public_config() {
  Config c = TestServer::test_config();
  c.public_url = "https://notes.example.org";
  return c;
}

class Shares : public ::testing::Test {
 protected:
  TestServer server_{public_config()};
  Client c_{server_.port()};
  std::string alice_ = server_.register_user("alice@example.org");
  std::string bob_ = server_.register_user("bob@example.org");

  void push(const std::string& token, const std::string& cs) {
    auto r = c_.authed(token, "POST", "/api/sync", sync_body(0, cs));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string share(const std::string& token, const std::string& note, int want = 200) {
    auto r = c_.authed(token, "POST", "/api/shares", "{\"noteId\":\"" + note + "\"}");
    EXPECT_EQ(r.status, want) << r.body;
    auto v = json::parse(r.body);
    if (want != 200 || !v.ok() || v->find("token") == nullptr) return {};
    EXPECT_EQ(v->find("url")->s, "https://notes.example.org/s/" + v->find("token")->s);
    return v->find("token")->s;
  }
  void expect_gone(const std::string& token) {
    auto r = c_.request("GET", "/s/" + token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find(std::string("<p>") + kNotShared + "</p>"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("content-security-policy"), kCsp);
  }
};

TEST_F(Shares, PageShowsTheNoteSafely) {
  const std::string content =
      "<p>Hallo <a href=\"note:n2\">andere Notiz</a> und <a href=\"https://example.org\">Web</a></p>"
      "<script>window.bad=1</script><img src=\"att:a1\" data-attachment-id=\"a1\" onerror=\"window.bad=2\">"
      "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\"><p>erledigt</p></li></ul>"
      "<p><a href=\"att:a2\" data-type=\"attachment\" data-attachment-id=\"a2\">📎 bild.svg</a></p>";
  std::string cs = changes("notebooks", notebook_json("nb1", 1));
  cs = with(cs, "notes", note_with("n1", 5, "<Titel & \"so\">", content) + "," + note_with("n2", 5, "Zwei", "<p>2</p>"));
  cs = with(cs, "attachments", attachment_with("a1", "n1", "bild.png", "image/png") + "," +
                                   attachment_with("a2", "n1", "bild.svg", "image/svg+xml") + "," +
                                   attachment_with("a3", "n2", "fremd.png", "image/png"));
  push(alice_, cs);
  for (const char* a : {"a1", "a2", "a3"}) ASSERT_EQ(c_.authed(alice_, "PUT", std::string("/api/blobs/") + a, "abc").status, 204);

  const std::string token = share(alice_, "n1");
  ASSERT_GE(token.size(), 22u);  // at least 128 random bits
  EXPECT_EQ(share(alice_, "n1"), token) << "one share per note";
  EXPECT_NE(share(alice_, "n2"), token);

  auto page = c_.request("GET", "/s/" + token);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("content-security-policy"), kCsp);
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(page.header("x-robots-tag"), "noindex");
  const std::string& html = page.body;
  EXPECT_NE(html.find("<title>&lt;Titel &amp; &quot;so&quot;&gt;</title>"), std::string::npos) << html;
  EXPECT_NE(html.find("<h1>&lt;Titel &amp; &quot;so&quot;&gt;</h1>"), std::string::npos);
  EXPECT_EQ(html.find("<script>window"), std::string::npos);
  EXPECT_EQ(html.find("onerror"), std::string::npos);
  EXPECT_EQ(html.find("note:"), std::string::npos);
  EXPECT_NE(html.find("Hallo andere Notiz und <a href=\"https://example.org\" rel=\"noopener noreferrer\">Web</a>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<img src=\"" + token + "/a/a1\""), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"" + token + "/a/a2\""), std::string::npos);
  EXPECT_NE(html.find("<input type=\"checkbox\" checked=\"\" disabled=\"\">"), std::string::npos) << html;

  // Attachments: images inline, SVG and the rest as downloads; only the
  // shared note's own.
  auto img = c_.request("GET", "/s/" + token + "/a/a1");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, "abc");
  EXPECT_EQ(img.header("content-type"), "image/png");
  EXPECT_EQ(img.header("x-content-type-options"), "nosniff");
  auto svg = c_.request("GET", "/s/" + token + "/a/a2");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("content-type"), "application/octet-stream");
  EXPECT_EQ(svg.header("content-disposition"), "attachment; filename=\"bild.svg\"; filename*=UTF-8''bild.svg");
  // A name an older server took with invisible characters is offered without them.
  ASSERT_TRUE(server_.exec_sql(R"(UPDATE records SET json = replace(json, '"bild.svg"', '"bild.pdf\u200b\u0000.svg"') )"
                               "WHERE id = 'a2'"));
  EXPECT_EQ(c_.request("GET", "/s/" + token + "/a/a2").header("content-disposition"),
            "attachment; filename=\"bild.pdf.svg\"; filename*=UTF-8''bild.pdf.svg");
  EXPECT_EQ(c_.request("GET", "/s/" + token + "/a/a3").status, 404);
  EXPECT_EQ(c_.request("GET", "/s/" + token + "/a/nope").status, 404);

  // Unknown tokens, and the shared note of someone else.
  expect_gone("unbekannt");
  expect_gone("..%2F..");
  share(bob_, "n1", 404);
  auto bob_ends = c_.authed(bob_, "DELETE", "/api/shares/" + token);
  EXPECT_EQ(bob_ends.status, 403);
  EXPECT_EQ(c_.request("GET", "/s/" + token).status, 200);
  EXPECT_EQ(c_.authed(bob_, "DELETE", "/api/shares/unbekannt").status, 204);

  // Unsharing ends it at once; the attachment route too.
  EXPECT_EQ(c_.authed(alice_, "DELETE", "/api/shares/" + token).status, 204);
  expect_gone(token);
  EXPECT_EQ(c_.request("GET", "/s/" + token + "/a/a1").status, 404);
  EXPECT_EQ(c_.authed(alice_, "DELETE", "/api/shares/" + token).status, 204);
}

TEST_F(Shares, TrashedDeletedOrInvisibleNotesAreNotShown) {
  std::string cs = with(changes("notebooks", notebook_json("nb1", 1)), "notes",
                        note_with("n1", 5, "Eins", "<p>1</p>") + "," + note_with("n2", 5, "Zwei", "<p>2</p>"));
  push(alice_, cs);
  const std::string t1 = share(alice_, "n1");
  const std::string t2 = share(alice_, "n2");
  EXPECT_EQ(c_.request("GET", "/s/" + t1).status, 200);
  // Trashed: gone; restored: back (the share itself was never ended).
  push(alice_, with(empty_changes(), "notes", note_with("n1", 6, "Eins", "<p>1</p>", 6)));
  expect_gone(t1);
  push(alice_, with(empty_changes(), "notes", note_with("n1", 7, "Eins", "<p>1</p>")));
  EXPECT_EQ(c_.request("GET", "/s/" + t1).status, 200);
  // Deleted.
  std::string tomb = note_with("n2", 8, "", "");
  tomb.replace(tomb.find("\"deleted\":false"), 15, "\"deleted\":true");
  push(alice_, with(empty_changes(), "notes", tomb));
  expect_gone(t2);
  // Asked for again by a device that still holds it, it says it was
  // deleted; a note the server never had is not found.
  share(alice_, "n2", 410);
  auto deleted = c_.authed(alice_, "POST", "/api/shares", R"({"noteId":"n2"})");
  auto said = json::parse(deleted.body);
  ASSERT_TRUE(said.ok() && said->find("error") != nullptr) << deleted.body;
  EXPECT_EQ(said->find("error")->s, "Die Notiz wurde auf einem anderen Gerät gelöscht.");
  share(alice_, "n9", 404);
  share(bob_, "n1", 404);
  // Shown as the server holds it now.
  push(alice_, with(empty_changes(), "notes", note_with("n1", 9, "Neu", "<p>neuer Text</p>")));
  EXPECT_NE(c_.request("GET", "/s/" + t1).body.find("neuer Text"), std::string::npos);
}

// The page of a note whose title shows nothing is headed "Ohne Titel", of
// any other by its title as the server holds it.
TEST_F(Shares, TitlesThatShowNothingAreSharedAsOhneTitel) {
  const auto cases = pelvarix::testing::shown_title_cases();
  ASSERT_GE(cases.size(), 10u);
  std::string notes;
  for (size_t i = 0; i < cases.size(); ++i) {
    notes += (i ? "," : "") + note_with("n" + std::to_string(i), 5, cases[i].title, "<p>Inhalt</p>");
  }
  push(alice_, with(changes("notebooks", notebook_json("nb1", 1)), "notes", notes));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string token = share(alice_, "n" + std::to_string(i));
    auto page = c_.request("GET", "/s/" + token);
    ASSERT_EQ(page.status, 200);
    const std::string shown = cases[i].shows ? cases[i].title : "Ohne Titel";
    EXPECT_NE(page.body.find("<title>" + shown + "</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<h1>" + shown + "</h1><article><p>Inhalt</p></article>"), std::string::npos);
  }
}

TEST_F(Shares, ATrashedNoteIsRefusedWithAText) {
  // Trashed on another device: no link is made that would open nothing.
  push(alice_, with(changes("notebooks", notebook_json("nb1", 1)), "notes", note_with("n1", 5, "Eins", "<p>1</p>", 5)));
  auto r = c_.authed(alice_, "POST", "/api/shares", R"({"noteId":"n1"})");
  EXPECT_EQ(r.status, 409);
  auto v = json::parse(r.body);
  ASSERT_TRUE(v.ok() && v->find("error") != nullptr) << r.body;
  EXPECT_EQ(v->find("error")->s, kTrashed);
  EXPECT_EQ(server_.query_rows("SELECT token FROM shares").size(), 0u);
  // Restored, it is shared.
  push(alice_, with(empty_changes(), "notes", note_with("n1", 6, "Eins", "<p>1</p>")));
  const std::string token = share(alice_, "n1");
  EXPECT_EQ(c_.request("GET", "/s/" + token).status, 200);
}

TEST_F(Shares, PageKeepsNoDataLinksAndNoStylesThatCoverOrLoad) {
  const std::string content =
      "<p><a href=\"data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;\">Seite</a> und "
      "<a href=\" DATA:text/html;base64,PHA+\">noch eine</a></p><img src=\"data:image/png;base64,AA==\">"
      "<div style=\"position:fixed;inset:0;z-index:9;background:url(https://tracker.example/p.gif);color:red\">d</div>";
  push(alice_, with(changes("notebooks", notebook_json("nb1", 1)), "notes", note_with("n1", 5, "Daten", content)));
  const std::string token = share(alice_, "n1");
  auto page = c_.request("GET", "/s/" + token);
  ASSERT_EQ(page.status, 200);
  const std::string& html = page.body;
  EXPECT_NE(html.find("<p><a rel=\"noopener noreferrer\">Seite</a> und <a rel=\"noopener noreferrer\">noch eine</a></p>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<img src=\"data:image/png;base64,AA==\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<div style=\"color:red\">d</div>"), std::string::npos) << html;
  EXPECT_EQ(html.find("text/html"), std::string::npos) << html;
  EXPECT_EQ(html.find("tracker"), std::string::npos) << html;
}

TEST_F(Shares, SpaceNoteShareEndsWhenTheCreatorLeaves) {
  auto made = c_.authed(alice_, "POST", "/api/spaces", R"({"name":"Team"})");
  const std::string id = json::parse(made.body)->find("id")->s;
  ASSERT_EQ(c_.authed(alice_, "POST", "/api/spaces/" + id + "/members", R"({"email":"bob@example.org"})").status, 201);
  push(alice_, with(changes("notebooks", notebook_json("nb1", 1, "\"" + id + "\"")), "notes",
                    note_with("n1", 5, "Gemeinsam", "<p>g</p>")));
  // Bob shares the space note; Alice, a member too, gets the same share.
  const std::string token = share(bob_, "n1");
  EXPECT_EQ(share(alice_, "n1"), token);
  ASSERT_EQ(c_.authed(bob_, "DELETE", "/api/spaces/" + id + "/members/bob%40example.org").status, 204);
  expect_gone(token);
  // It stays ended when he comes back.
  ASSERT_EQ(c_.authed(alice_, "POST", "/api/spaces/" + id + "/members", R"({"email":"bob@example.org"})").status, 201);
  expect_gone(token);
  EXPECT_NE(share(alice_, "n1"), token);
}

TEST_F(Shares, OnlyThoseWhoSeeTheSharedNoteMayEndTheShare) {
  const std::string carol = server_.register_user("carol@example.org");
  const std::string dave = server_.register_user("dave@example.org");
  auto made = c_.authed(alice_, "POST", "/api/spaces", R"({"name":"Team"})");
  const std::string space = json::parse(made.body)->find("id")->s;
  for (const char* m : {"carol@example.org", "dave@example.org"}) {
    ASSERT_EQ(c_.authed(alice_, "POST", "/api/spaces/" + space + "/members", std::string("{\"email\":\"") + m + "\"}").status,
              201);
  }
  std::string in_space = note_with("n2", 5, "Team", "<p>2</p>");
  in_space.replace(in_space.find("\"nb1\""), 5, "\"nb2\"");
  push(alice_, with(changes("notebooks", notebook_json("nb1", 1) + "," + notebook_json("nb2", 1, "\"" + space + "\"")),
                    "notes", note_with("n1", 5, "Eigen", "<p>1</p>") + "," + in_space));
  const std::string own = share(alice_, "n1");
  const std::string team = share(alice_, "n2");
  ASSERT_EQ(c_.authed(alice_, "DELETE", "/api/spaces/" + space + "/members/dave%40example.org").status, 204);

  // Records with the shared notes' ids in the callers' own scopes: a
  // tombstone, then a live note.
  std::string tomb1 = note_with("n1", 6, "", "");
  tomb1.replace(tomb1.find("\"deleted\":false"), 15, "\"deleted\":true");
  std::string tomb2 = note_with("n2", 6, "", "");
  tomb2.replace(tomb2.find("\"deleted\":false"), 15, "\"deleted\":true");
  struct Case {
    std::string who;
    std::string body;
    std::string token;
  };
  const Case cases[] = {
      {bob_, with(empty_changes(), "notes", tomb1), own},
      {bob_, with(changes("notebooks", notebook_json("nb1", 1)), "notes", note_with("n1", 7, "Bob", "<p>b</p>")), own},
      {dave, with(empty_changes(), "notes", tomb2), team},
      {dave, with(changes("notebooks", notebook_json("nb1", 1)), "notes", note_with("n2", 7, "Dave", "<p>d</p>")), team},
  };
  for (const auto& tc : cases) {
    push(tc.who, tc.body);
    auto r = c_.authed(tc.who, "DELETE", "/api/shares/" + tc.token);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.body, std::string("{\"error\":\"") + kNotYours + "\"}");
    EXPECT_EQ(c_.request("GET", "/s/" + tc.token).status, 200);
  }
  EXPECT_EQ(c_.authed(bob_, "DELETE", "/api/shares/unbekannt").status, 204);

  // A current member ends the space note's share, the creator her own.
  EXPECT_EQ(c_.authed(carol, "DELETE", "/api/shares/" + team).status, 204);
  expect_gone(team);
  EXPECT_EQ(c_.authed(alice_, "DELETE", "/api/shares/" + own).status, 204);
  expect_gone(own);
}

// A share belongs to one record: the note with its id in the scope it was
// shared from. Records with the same id elsewhere neither get its token nor
// show through it.
class ShareRecords : public Shares {
 protected:
  std::string carol_ = server_.register_user("carol@example.org");

  std::string space(const std::string& owner, const std::vector<std::string>& members) {
    auto made = c_.authed(owner, "POST", "/api/spaces", R"({"name":"Team"})");
    const std::string id = json::parse(made.body)->find("id")->s;
    for (const auto& m : members) {
      EXPECT_EQ(c_.authed(owner, "POST", "/api/spaces/" + id + "/members", "{\"email\":\"" + m + "\"}").status, 201);
    }
    return id;
  }
  static std::string note_in(const std::string& id, const std::string& notebook, const std::string& text) {
    std::string n = note_with(id, 5, text, "<p>" + text + "</p>");
    n.replace(n.find("\"nb1\""), 5, "\"" + notebook + "\"");
    return n;
  }
  static std::string notebook_in(const std::string& id, const std::string& space) {
    return notebook_json(id, 1, space.empty() ? "null" : "\"" + space + "\"");
  }
  std::string page_of(const std::string& token) { return c_.request("GET", "/s/" + token).body; }
};

TEST_F(ShareRecords, ANoteWithTheSameIdInASpaceGetsAShareOfItsOwn) {
  const std::string s = space(alice_, {"bob@example.org"});
  push(alice_, with(changes("notebooks", notebook_in("priv", "") + "," + notebook_in("team", s)), "notes",
                    note_in("x1", "priv", "Geheim")));
  const std::string mine = share(alice_, "x1");
  // Bob puts a note with that id into the space: it is kept under an id of
  // its own, and so is its share.
  auto reply = c_.authed(bob_, "POST", "/api/sync", sync_body(0, with(empty_changes(), "notes", note_in("x1", "team", "Bobs"))));
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::string kept;
  const auto answer = json::parse(reply.body);
  ASSERT_TRUE(answer.ok()) << reply.body;
  for (const auto& n : answer->find("changes")->find("notes")->items) {
    if (!n.find("deleted")->b && n.find("title")->s == "Bobs") kept = n.find("id")->s;
  }
  ASSERT_FALSE(kept.empty()) << reply.body;
  EXPECT_NE(kept, "x1");
  share(bob_, "x1", 404);
  const std::string his = share(bob_, kept);
  EXPECT_NE(his, mine);
  EXPECT_NE(page_of(his).find("Bobs"), std::string::npos);
  EXPECT_EQ(page_of(his).find("Geheim"), std::string::npos) << page_of(his);
  EXPECT_NE(page_of(mine).find("Geheim"), std::string::npos);
  // Each asks again and gets the share of the record they see.
  EXPECT_EQ(share(alice_, "x1"), mine);
  EXPECT_EQ(share(bob_, kept), his);
  EXPECT_EQ(server_.query_rows("SELECT count(*) FROM shares")[0][0], "2");
}

TEST_F(ShareRecords, AShareShowsNoOtherRecordOfItsCreator) {
  // Alice shares a note of one space; Bob puts a note with that id into
  // another space of hers.
  const std::string first = space(carol_, {"alice@example.org"});
  const std::string second = space(bob_, {"alice@example.org"});
  push(alice_, with(changes("notebooks", notebook_in("one", first)), "notes", note_in("x2", "one", "Erster")));
  const std::string token = share(alice_, "x2");
  push(bob_, with(changes("notebooks", notebook_in("two", second)), "notes", note_in("x2", "two", "Zweiter")));
  EXPECT_NE(page_of(token).find("Erster"), std::string::npos);
  // Alice leaves the first space: her share ends, Bob's note does not take
  // its place.
  ASSERT_EQ(c_.authed(alice_, "DELETE", "/api/spaces/" + first + "/members/alice%40example.org").status, 204);
  expect_gone(token);
  EXPECT_EQ(page_of(token).find("Zweiter"), std::string::npos);
}

TEST_F(ShareRecords, AShareFollowsItsNoteIntoASpace) {
  const std::string s = space(alice_, {"bob@example.org"});
  push(alice_, with(changes("notebooks", notebook_in("nb", "")), "notes", note_in("x3", "nb", "Wandert")));
  const std::string token = share(alice_, "x3");
  push(alice_, changes("notebooks", notebook_json("nb", 2, "\"" + s + "\"")));
  EXPECT_NE(page_of(token).find("Wandert"), std::string::npos);
  EXPECT_EQ(share(bob_, "x3"), token);
  EXPECT_EQ(server_.query_row("SELECT scope FROM shares")[0], "s:" + s);
}

// A share ends when its note goes where its creator cannot see it, and
// never answers again, also when the note comes back; a record has at most
// one standing share.
TEST_F(ShareRecords, AShareEndsWhenItsNoteLeavesItsCreatorsSight) {
  const std::string s = space(alice_, {"bob@example.org"});
  auto note_at = [](const std::string& notebook, int64_t updated) {
    std::string n = note_with("x6", updated, "Wandert", "<p>Wandert</p>");
    n.replace(n.find("\"nb1\""), 5, "\"" + notebook + "\"");
    return n;
  };
  push(alice_, with(changes("notebooks", notebook_in("priv", "") + "," + notebook_in("team", s)), "notes",
                    note_at("team", 5)));
  const std::string tb = share(bob_, "x6");
  push(alice_, with(empty_changes(), "notes", note_at("priv", 6)));
  expect_gone(tb);
  const std::string ta = share(alice_, "x6");
  EXPECT_NE(ta, tb);
  push(alice_, with(empty_changes(), "notes", note_at("team", 7)));
  expect_gone(tb);
  EXPECT_NE(page_of(ta).find("Wandert"), std::string::npos);
  EXPECT_EQ(share(bob_, "x6"), ta);
  EXPECT_EQ(share(alice_, "x6"), ta);
  EXPECT_EQ(server_.query_rows("SELECT count(*) FROM shares")[0][0], "1");
  // Revoking it leaves nothing of the note public.
  EXPECT_EQ(c_.authed(bob_, "DELETE", "/api/shares/" + ta).status, 204);
  expect_gone(ta);
  expect_gone(tb);
}

// A store from before keeps one standing share per record and ends the
// dormant ones: they never come back.
TEST_F(ShareRecords, AStoreFromBeforeKeepsOneStandingSharePerRecord) {
  const std::string s = space(alice_, {"bob@example.org"});
  push(alice_, with(changes("notebooks", notebook_in("team", s)), "notes",
                    note_in("x7", "team", "Doppelt") + "," + note_in("x8", "team", "Ruht")));
  const std::string first = share(alice_, "x7");
  const std::string dormant = share(bob_, "x8");
  ASSERT_TRUE(server_.exec_sql("INSERT INTO shares(token, scope, note_id, creator_id, created_at) SELECT "
                               "'zweite-freigabe', scope, note_id, creator_id, created_at + 1 FROM shares "
                               "WHERE token = '" + first + "'"));
  ASSERT_EQ(c_.authed(bob_, "DELETE", "/api/spaces/" + s + "/members/bob%40example.org").status, 204);
  ASSERT_TRUE(server_.exec_sql(server_.on_postgres() ? "UPDATE schema_version SET version = 6"
                                                     : "PRAGMA user_version = 6"));
  ASSERT_NE(server_.open_storage(), nullptr);
  EXPECT_EQ(server_.query_rows("SELECT token FROM shares"), (std::vector<std::vector<std::string>>{{first}}));
  EXPECT_NE(page_of(first).find("Doppelt"), std::string::npos);
  expect_gone("zweite-freigabe");
  ASSERT_EQ(c_.authed(alice_, "POST", "/api/spaces/" + s + "/members", R"({"email":"bob@example.org"})").status, 201);
  expect_gone(dormant);
  EXPECT_EQ(share(bob_, "x7"), first);
}

// The upgrade that gave shares the scope of their note keeps a share on its
// old scope only where its creator still sees it: another record that came
// there under the same id is not the shared one.
TEST_F(ShareRecords, AnOlderShareStaysOnlyWithARecordItsCreatorSees) {
  const std::string s = space(alice_, {"bob@example.org"});
  auto note_at = [](const std::string& notebook, const std::string& text, int64_t updated) {
    std::string n = note_with("x9", updated, text, "<p>" + text + "</p>");
    n.replace(n.find("\"nb1\""), 5, "\"" + notebook + "\"");
    return n;
  };
  push(bob_, with(changes("notebooks", notebook_in("own", "") + "," + notebook_in("team", s)), "notes",
                  note_at("team", "Bobs Text", 5)));
  const std::string token = share(bob_, "x9");
  // Bob takes the note into his own notebook and leaves; Carol, who joins
  // later, writes a note of that id into the space.
  push(bob_, with(empty_changes(), "notes", note_at("own", "Bobs Text", 6)));
  ASSERT_EQ(c_.authed(bob_, "DELETE", "/api/spaces/" + s + "/members/bob%40example.org").status, 204);
  ASSERT_EQ(c_.authed(alice_, "POST", "/api/spaces/" + s + "/members", R"({"email":"carol@example.org"})").status, 201);
  push(carol_, with(empty_changes(), "notes", note_at("team", "Carols Text", 7)));
  ASSERT_EQ(server_.query_row("SELECT count(*) FROM records WHERE kind = 3 AND id = 'x9'")[0], "2");
  // As a server from before left the share: on the scope it was made in.
  ASSERT_TRUE(server_.exec_sql("UPDATE shares SET scope = 's:" + s + "'; " +
                               (server_.on_postgres() ? "UPDATE schema_version SET version = 5"
                                                      : "PRAGMA user_version = 5")));
  ASSERT_NE(server_.open_storage(), nullptr);
  ASSERT_EQ(c_.authed(alice_, "POST", "/api/spaces/" + s + "/members", R"({"email":"bob@example.org"})").status, 201);
  EXPECT_NE(page_of(token).find("Bobs Text"), std::string::npos) << page_of(token);
  EXPECT_EQ(page_of(token).find("Carols Text"), std::string::npos);
}

TEST_F(ShareRecords, AStoreFromBeforeGivesSharesTheScopeOfTheirNote) {
  const std::string s = space(alice_, {"bob@example.org"});
  push(alice_, with(changes("notebooks", notebook_in("nb", "") + "," + notebook_in("team", s)), "notes",
                    note_in("x4", "team", "Im Space") + "," + note_in("x5", "nb", "Eigen")));
  const std::string moved = share(alice_, "x4");
  const std::string kept = share(alice_, "x5");
  const std::string alice_id = server_.query_row("SELECT id FROM users WHERE email = 'alice@example.org'")[0];
  // As an older server left them: the first share still names the scope its
  // note had when it was shared.
  ASSERT_TRUE(server_.exec_sql("UPDATE shares SET scope = 'u:" + alice_id + "' WHERE note_id = 'x4'; " +
                               (server_.on_postgres() ? "UPDATE schema_version SET version = 5"
                                                      : "PRAGMA user_version = 5")));
  ASSERT_NE(server_.open_storage(), nullptr);
  EXPECT_EQ(server_.query_rows("SELECT note_id, scope FROM shares ORDER BY note_id"),
            (std::vector<std::vector<std::string>>{{"x4", "s:" + s}, {"x5", "u:" + alice_id}}));
  EXPECT_NE(page_of(moved).find("Im Space"), std::string::npos);
  EXPECT_NE(page_of(kept).find("Eigen"), std::string::npos);
}

}  // namespace
}  // namespace pelvarix::server::testing

namespace pelvarix::server::testing {
namespace {

TEST(ShareLog, TokensAreShortenedAndCalendarSecretsLeftOut) {
  auto cfg = TestServer::test_config();
  cfg.log_requests = true;
  TestServer s(cfg);
  const std::string token = s.register_user("log@example.org");
  Client c(s.port());
  ASSERT_EQ(c.authed(token, "POST", "/api/sync",
                     sync_body(0, "{\"stacks\":[],\"notebooks\":[" + notebook_json("nb1", 1) + "],\"tags\":[],\"notes\":[" +
                                      note_json("n1", 1) + "],\"attachments\":[],\"templates\":[],\"savedSearches\":[]}"))
                .status,
            200);
  const std::string share = json::parse(c.authed(token, "POST", "/api/shares", R"({"noteId":"n1"})").body)->find("token")->s;
  const std::string cal = json::parse(c.authed(token, "GET", "/api/calendar").body)->find("url")->s;
  const std::string secret = cal.substr(cal.rfind('/') + 1, cal.size() - cal.rfind('/') - 5);
  ::testing::internal::CaptureStderr();
  c.request("GET", "/s/" + share);
  c.request("GET", "/s/" + share + "/a/att1");
  c.request("GET", "/cal/" + secret + ".ics");
  c.authed(token, "DELETE", "/api/shares/" + share);
  // Same connection: its answer comes after the line before was logged.
  c.request("GET", "/api/health");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("GET /s/" + share.substr(0, 4) + "… 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /s/" + share.substr(0, 4) + "…/a/att1 404"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /cal/… 200"), std::string::npos) << log;
  EXPECT_NE(log.find("DELETE /api/shares/" + share.substr(0, 4) + "… 204"), std::string::npos) << log;
  EXPECT_EQ(log.find(share.substr(0, 12)), std::string::npos) << log;
  EXPECT_EQ(log.find(secret.substr(0, 8)), std::string::npos) << log;
}

}  // namespace
}  // namespace pelvarix::server::testing
