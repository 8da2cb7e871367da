// The requests of share_note, unshare_note, leave_space and server_request,
// recorded by a server whose answers the test decides.

#include <atomic>
#include <chrono>
#include <thread>

#include "app/commands/dispatcher.h"
#include "app/sync/http.h"
#include "app/sync/relay.h"
#include "core/json/write.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "tests/sync/fake_server.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

// The reply the fake gives to each sync: revision 0, no changes and no missing blobs. A round that
// gets it pulls nothing and ends.
constexpr const char* kEmptySync = R"({"rev":0,"changes":{},"missingBlobs":[]})";

// Desks here talk to a FakeServer that records each request and answers as the test's handler
// decides.
class SharingRequests : public SyncWorld {
 protected:
  // Replaces SyncWorld's SetUp with nothing, so none of its setup runs. Each test makes its desks
  // through desk_for.
  void SetUp() override {}
  // Writing sync_server, sync_token 'tok' and sync_email into meta is what makes the commands
  // treat the desk as signed in to the fake. The email is spliced into the SQL text, so it must
  // hold no single quote.
  Desk& desk_for(const FakeServer& fake, const std::string& email = "ich@example.org") {
    Desk& d = new_desk();
    d.exec("INSERT INTO meta(key, value) VALUES ('sync_server', '" + fake.base() + "'), ('sync_token', 'tok'), "
           "('sync_email', '" + email + "')");
    return d;
  }
  // Records a failed create as a test failure and answers an empty id then. A fresh note is dirty,
  // so it counts as unsent until a test clears the flag.
  std::string note(Desk& d, const std::string& title = "geteilt") {
    auto n = d.with_store([&](Store& s) {
      NewNote nn;
      nn.title = title;
      return create_note(s, nn);
    });
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->id : std::string();
  }
  // Turns each request into "METHOD path", with " body" added only when the body is non-empty, for
  // example "DELETE /api/shares/tok-2".
  static std::vector<std::string> lines(const std::vector<FakeRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
    return out;
  }
};

// The header line must end in CRLF, so "Bearer tok" does not match a header that carries a longer
// token such as "Bearer tok9".
bool has_header(const FakeRequest& r, const std::string& line) { return r.headers.find(line + "\r\n") != std::string::npos; }

// The link comes as soon as the server made it: a round before the share
// only for a note with changes the server has not seen, or one it does not
// know; the round that carries the token runs after the answer.
TEST_F(SharingRequests, ShareNoteAnswersOnceTheServerMadeTheLink) {
  // unsent keeps the note's dirty flag set. known decides whether the fake already knows the note
  // before any sync reaches it.
  struct Case {
    const char* label;
    bool unsent, known;
    std::vector<std::string> before;  // the requests before the answer
  };
  // In the third case the first share gets a 404. The round that follows makes the fake know the
  // note, and the share is then sent again, which makes three requests before the answer.
  const Case cases[] = {
      {"a note the server holds as it is", false, true, {"POST /api/shares"}},
      {"a note with unsent changes", true, true, {"POST /api/sync", "POST /api/shares"}},
      {"a note the server does not know", false, false, {"POST /api/shares", "POST /api/sync", "POST /api/shares"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own flags. known turns true on any sync, shared turns true once a link
    // was made, and released turns true once the test has checked the answer.
    std::atomic<bool> known{c.known}, shared{false}, released{false};
    FakeServer fake([&](const FakeRequest& req) -> FakeReply {
      if (req.path == "/api/sync") {
        known = true;
        // The round after the share waits until the answer was checked.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Holds only the round that comes after a link was made, so it cannot finish before the
        // request list and the token are read. The 10 s limit keeps a failing case from hanging.
        while (shared && !released && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {200, kEmptySync};
      }
      // Answers 404 for a note the fake does not know yet, as the server would.
      if (!known) return {404, R"({"error":"Notiz unbekannt"})"};
      shared = true;
      return {201, R"({"token":"tok-1","url":"https://s.example/s/tok-1"})"};
    });
    Desk& d = desk_for(fake);
    const std::string id = note(d);
    // Clearing dirty turns the new note into one the server holds as it is, so share_note has no
    // reason to run a round first.
    if (!c.unsent) d.exec("UPDATE notes SET dirty = 0 WHERE id = '" + id + "'");
    auto a = call(d, "share_note", R"({"id":")" + id + "\"}");
    // The answer's body is the link as a JSON string.
    EXPECT_EQ(a, (commands::Answer{true, R"("https://s.example/s/tok-1")"})) << c.label;
    std::vector<std::string> seen;
    for (const auto& r : fake.requests()) seen.push_back(r.method + " " + r.path);
    // The round after the answer may have begun.
    if (seen.size() == c.before.size() + 1 && seen.back() == "POST /api/sync") seen.pop_back();
    EXPECT_EQ(seen, c.before) << c.label;
    // The token is stored locally before the answer comes back.
    EXPECT_EQ(d.text("SELECT share_token FROM notes WHERE id = '" + id + "'"), "tok-1") << c.label;
    // Lets the held round go on.
    released = true;
    // That round carries the token.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s for that round to clear the note's dirty flag.
    while (d.scalar("SELECT dirty FROM notes WHERE id = '" + id + "'") != 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto reqs = fake.requests();
    // Exactly one request follows the expected ones, and it is the sync that uploads the token.
    ASSERT_EQ(reqs.size(), c.before.size() + 1) << c.label;
    EXPECT_EQ(reqs.back().path, "/api/sync") << c.label;
    EXPECT_NE(reqs.back().body.find("\"shareToken\":\"tok-1\""), std::string::npos) << c.label;
    // Index before.size() - 1 is the last share request before the answer: 0 in the first two
    // cases and 2 in the third, which is the retried POST that succeeded.
    EXPECT_TRUE(has_header(reqs[c.before.size() - 1], "Authorization: Bearer tok")) << c.label;
    EXPECT_TRUE(has_header(reqs[c.before.size() - 1], "Content-Type: application/json")) << c.label;
    EXPECT_EQ(reqs[c.before.size() - 1].body, "{\"noteId\":\"" + id + "\"}") << c.label;
  }
}

TEST_F(SharingRequests, ShareNoteChecksTheNoteAndSignInFirst) {
  // Answers everything with an empty sync. Nothing should reach it before the refusals below.
  FakeServer fake([](const FakeRequest&) { return FakeReply{200, kEmptySync}; });
  Desk& d = desk_for(fake);
  // An unknown id is refused before any request is sent.
  auto unknown = call(d, "share_note", R"({"id":"fehlt"})");
  EXPECT_EQ(unknown, (commands::Answer{false, "Nicht gefunden: Notiz fehlt"}));
  const std::string id = note(d);
  // Without a token the desk is signed out, and share_note refuses without contacting the server.
  d.exec("DELETE FROM meta WHERE key = 'sync_token'");
  EXPECT_EQ(call(d, "share_note", R"({"id":")" + id + "\"}"),
            (commands::Answer{false, "Zum Teilen bitte unter Einstellungen → Konto anmelden"}));
  EXPECT_TRUE(fake.requests().empty());
  // Unreachable: the first round's failure, nothing stored.
  d.exec("INSERT INTO meta(key, value) VALUES ('sync_token', 'tok'); "
         "UPDATE meta SET value = 'http://127.0.0.1:1' WHERE key = 'sync_server'");
  auto down = call(d, "share_note", R"({"id":")" + id + "\"}");
  EXPECT_FALSE(down.ok);
  EXPECT_TRUE(down.body.starts_with("Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung "
                                    "prüfen. (")) << down.body;
  // The failed share leaves share_token NULL.
  EXPECT_EQ(d.scalar("SELECT share_token IS NULL FROM notes WHERE id = '" + id + "'"), 1);
}

// The handler deletes the note while it makes the share, so the token cannot be stored. share_note
// then ends the share with a DELETE, after the round and the POST.
TEST_F(SharingRequests, ShareThatCannotBeStoredIsEndedAgain) {
  // Set after desk_for, because the handler needs the desk but the desk can only be made once the
  // fake exists.
  Desk* desk = nullptr;
  std::string id;
  FakeServer fake([&](const FakeRequest& req) -> FakeReply {
    if (req.path == "/api/sync") return {200, kEmptySync};
    if (req.method == "POST") {
      // The note goes away while the server makes the share.
      desk->exec("UPDATE notes SET deleted = 1 WHERE id = '" + id + "'");
      return {200, R"({"token":"tok-2","url":"https://s.example/s/tok-2"})"};
    }
    // Answers the DELETE that ends the share.
    return {204, ""};
  });
  Desk& d = desk_for(fake);
  desk = &d;
  id = note(d);
  auto a = call(d, "share_note", R"({"id":")" + id + "\"}");
  // The answer is the note's not-found text, not the link.
  EXPECT_EQ(a, (commands::Answer{false, "Nicht gefunden: Notiz " + id}));
  auto reqs = lines(fake.requests());
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1], "POST /api/shares {\"noteId\":\"" + id + "\"}");
  EXPECT_EQ(reqs[2], "DELETE /api/shares/tok-2");
}

// A share reply without "url" counts as unreadable. It is refused with the reply and the parse
// error in the text.
TEST_F(SharingRequests, ShareReplyWithoutUrlStoresNothing) {
  FakeServer fake([](const FakeRequest& req) -> FakeReply {
    if (req.path == "/api/sync") return {200, kEmptySync};
    return {200, R"({"token":"tok-3"})"};
  });
  Desk& d = desk_for(fake);
  const std::string id = note(d);
  // A token set beforehand shows that a failed share leaves the stored token as it was.
  d.exec("UPDATE notes SET share_token = 'alt' WHERE id = '" + id + "'");
  EXPECT_EQ(call(d, "share_note", R"({"id":")" + id + "\"}"),
            (commands::Answer{false, sync::unreadable_reply_text(R"({"token":"tok-3"})", "missing field `url`")}));
  EXPECT_EQ(d.text("SELECT share_token FROM notes WHERE id = '" + id + "'"), "alt");
}

TEST_F(SharingRequests, UnshareTreatsNotFoundAsDone) {
  int status = 404;
  FakeServer fake([&](const FakeRequest& req) -> FakeReply {
    if (req.path == "/api/sync") return {200, kEmptySync};
    // The reply body follows status at the time of each request.
    return {status, status == 500 ? R"({"error":"kaputt"})" : R"({"error":"Nicht gefunden"})"};
  });
  Desk& d = desk_for(fake);
  const std::string id = note(d);
  d.exec("UPDATE notes SET share_token = 'tok-4' WHERE id = '" + id + "'");
  // A failing server keeps the token.
  status = 500;
  // A 500 is a failure. Its text quotes the server's error, and the token is kept.
  EXPECT_EQ(call(d, "unshare_note", R"({"id":")" + id + "\"}"), (commands::Answer{false, "Fehler auf dem Server (500). Später erneut versuchen. Antwort des Servers: „kaputt“"}));
  EXPECT_EQ(d.text("SELECT share_token FROM notes WHERE id = '" + id + "'"), "tok-4");
  status = 404;
  // A 404 counts as already unshared. The token is cleared, and a sync round follows as reqs[2].
  EXPECT_EQ(call(d, "unshare_note", R"({"id":")" + id + "\"}"), (commands::Answer{true, "null"}));
  EXPECT_EQ(d.scalar("SELECT share_token IS NULL FROM notes WHERE id = '" + id + "'"), 1);
  auto reqs = lines(fake.requests());
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], "DELETE /api/shares/tok-4");
  EXPECT_EQ(reqs[1], "DELETE /api/shares/tok-4");
  // rfind with position 0 is a prefix test.
  EXPECT_EQ(reqs[2].rfind("POST /api/sync ", 0), 0u);
  // No token: no request, the note is still written and synced.
  EXPECT_EQ(call(d, "unshare_note", R"({"id":")" + id + "\"}"), (commands::Answer{true, "null"}));
  EXPECT_EQ(lines(fake.requests()).back().rfind("POST /api/sync ", 0), 0u);
  EXPECT_EQ(fake.requests().size(), 4u);
  // An unknown id is refused as not found.
  EXPECT_EQ(call(d, "unshare_note", R"({"id":"fehlt"})"), (commands::Answer{false, "Nicht gefunden: Notiz fehlt"}));
}

TEST_F(SharingRequests, LeaveSpaceEncodesTheAddressAsOneSegment) {
  FakeServer fake([](const FakeRequest&) { return FakeReply{204, ""}; });
  Desk& d = desk_for(fake, "a+b/c@example.org");
  EXPECT_EQ(call(d, "leave_space", R"({"id":"8c7e1d5a-0000-4000-8000-000000000001"})"),
            (commands::Answer{true, "null"}));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/api/spaces/8c7e1d5a-0000-4000-8000-000000000001/members/a%2Bb%2Fc%40example.org");
  EXPECT_TRUE(reqs[0].body.empty());
  // A successful leave raises the desk's data-changed count to 1.
  EXPECT_EQ(d.data_changed(), 1);
  // Signed out: the relay's text; no e-mail: "Nicht angemeldet".
  d.exec("DELETE FROM meta WHERE key = 'sync_token'");
  EXPECT_EQ(call(d, "leave_space", R"({"id":"x"})"),
            (commands::Answer{false, "Bitte zuerst unter Einstellungen → Konto anmelden"}));
  d.exec("DELETE FROM meta WHERE key = 'sync_email'");
  EXPECT_EQ(call(d, "leave_space", R"({"id":"x"})"), (commands::Answer{false, "Nicht angemeldet"}));
  // Neither refusal sent a request.
  EXPECT_EQ(fake.requests().size(), 1u);
}

// The refused paths show the rules the test expects. The prefix "/api/spaces" or "/api/calendar"
// must match case-sensitively, with the leading slash. Dot segments are refused plain or
// percent-encoded, backslashes raw or as %5c, and any query or fragment is refused.
// "/api/spacesX", "..x" and ".y" still pass.
TEST_F(SharingRequests, ServerRequestPassesOnlySafeSpaceAndCalendarPaths) {
  // "2.50" checks that the body comes back verbatim and is not parsed and written again.
  std::string reply_body = "[1,{\"a\":2.50}]";
  int reply_status = 200;
  FakeServer fake([&](const FakeRequest&) { return FakeReply{reply_status, reply_body}; });
  Desk& d = desk_for(fake);
  const char* refused[] = {
      "/api/sync", "/API/spaces", "api/spaces", "/api/space", "/api/calenda", "/api/spaces/../sync",
      "/api/spaces/%2e%2e/sync", "/api/spaces/%2E./x", "/api/spaces/.", "/api/calendar/./reset",
      "/api/spaces\\..\\sync", "/api/spaces?x=1", "/api/spaces#x", "/api/spaces/%5c", "/api/spaces/x/..",
      "/api/spaces/%5c%zz",
  };
  for (const char* path : refused) {
    std::string args = R"({"method":"GET","path":)";
    // write_string escapes the path as a JSON string, which the entry with backslashes needs.
    json::write_string(args, path);
    args += "}";
    EXPECT_EQ(call(d, "server_request", args), (commands::Answer{false, "Nicht erlaubt"})) << path;
  }
  EXPECT_TRUE(fake.requests().empty());

  // Passed paths are sent exactly as given; one with a "%" that is no
  // escape is left for the server to refuse.
  const char* passed[] = {"/api/spacesX", "/api/spaces/a%2Fb/members/x%40y.de", "/api/calendar/reset",
                          "/api/spaces/..x/.y", "/api/spaces/%2e%2e%", "/api/spaces/%zz"};
  for (const char* path : passed) {
    // These paths are spliced into the JSON unescaped, so none of them may hold a quote or a
    // backslash.
    auto a = call(d, "server_request", std::string(R"({"method":"PATCH","path":")") + path + R"(","body":{"name":"N"}})");
    EXPECT_EQ(a, (commands::Answer{true, "[1,{\"a\":2.50}]"})) << path;
    ASSERT_FALSE(fake.requests().empty());
    const FakeRequest r = fake.requests().back();
    EXPECT_EQ(r.method + " " + r.path + " " + r.body, std::string("PATCH ") + path + " {\"name\":\"N\"}");
    EXPECT_TRUE(has_header(r, "Authorization: Bearer tok"));
    EXPECT_TRUE(has_header(r, "Content-Type: application/json"));
  }
  // No body: none sent, no content type.
  ASSERT_TRUE(call(d, "server_request", R"({"method":"DELETE","path":"/api/spaces/s1","body":null})").ok);
  EXPECT_TRUE(fake.requests().back().body.empty());
  EXPECT_EQ(fake.requests().back().headers.find("Content-Type"), std::string::npos);

  // Answers: 204, empty, text and JSON; failures with the server's text.
  const std::tuple<int, std::string, commands::Answer> answers[] = {
      {204, "", {true, "null"}},
      {200, "", {true, "null"}},
      {200, "kein JSON", {true, "null"}},
      {201, " {\"id\":\"x\"} ", {true, "{\"id\":\"x\"}"}},
      {403, R"({"error":"Nur der Besitzer des Spaces darf das"})", {false, "Der Server lehnt die Anfrage ab (403). Antwort des Servers: „Nur der Besitzer des Spaces darf das“"}},
      {500, "", {false, "Fehler auf dem Server (500). Später erneut versuchen."}},
  };
  for (const auto& [status, body, want] : answers) {
    reply_status = status;
    reply_body = body;
    EXPECT_EQ(call(d, "server_request", R"({"method":"GET","path":"/api/spaces"})"), want) << status << body;
  }
  // Method names are case-sensitive, and PUT is not among those allowed.
  EXPECT_EQ(call(d, "server_request", R"({"method":"get","path":"/api/spaces"})"),
            (commands::Answer{false, "Unbekannte Methode"}));
  EXPECT_EQ(call(d, "server_request", R"({"method":"PUT","path":"/api/spaces"})"),
            (commands::Answer{false, "Unbekannte Methode"}));
  d.exec("DELETE FROM meta WHERE key = 'sync_token'");
  // With no token, the sign-in text wins over the bad method "get". The sign-in check comes before
  // the method check.
  EXPECT_EQ(call(d, "server_request", R"({"method":"get","path":"/api/spaces"})"),
            (commands::Answer{false, "Bitte zuerst unter Einstellungen → Konto anmelden"}));
  // A refused path is still answered "Nicht erlaubt" when signed out. The path check comes before
  // the sign-in check.
  EXPECT_EQ(call(d, "server_request", R"({"method":"GET","path":"/api/sync"})"),
            (commands::Answer{false, "Nicht erlaubt"}));
}

}  // namespace
}  // namespace pelvarix::testing
