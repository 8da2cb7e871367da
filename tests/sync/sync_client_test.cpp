// The sync client's pieces: addresses, session, reply texts, wire format,
// and the round against a server whose answers the test decides.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "app/sync/http.h"
#include "app/sync/session.h"
#include "app/sync/wire.h"
#include "core/store/attachments.h"
#include "core/store/held_writes.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/sync/fake_server.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

using namespace pelvarix::sync;

TEST(SyncAddress, NormalisesTypedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"  example.org// ", "https://example.org"},
      {"HTTPS://example.org", "https://HTTPS://example.org"},
      {"https://", "https://https:"},
      {"", default_server_address()},
      {" / /", default_server_address()},
      {"///", default_server_address()},
      {former_server_address() + "/", default_server_address()},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(normalize_server_address(typed), want) << typed;
}

// Plain http passes only for loopback hosts: any 127.x.y.z, localhost and [::1], with or without a
// port and path. https passes for any host, private ranges included.
TEST(SyncAddress, PlainHttpOnlyForThisMachine) {
  for (const char* ok : {"http://127.0.0.1:1/api", "http://127.9.8.7", "http://localhost:80/x", "http://[::1]:9/",
                         "https://example.org", "https://10.0.0.1/api"}) {
    // refuse_address answers a value when it refuses an address and none when it lets it through.
    EXPECT_FALSE(refuse_address(ok).has_value()) << ok;
  }
  for (const char* bad : {"http://example.org/api", "http://10.0.0.1", "http://127.0.0.1.example.org/",
                          "http://localhost.example.org", "http://[::2]:1/", "http://128.0.0.1",
                          "http://user@example.org", "http://127.0.0.256"}) {
    EXPECT_TRUE(refuse_address(bad).has_value()) << bad;
  }
}

// parse_i64 takes an optional sign and decimal digits across the whole int64 range. One past
// INT64_MAX, a 20-digit number, an empty text, a lone sign, a leading blank and a decimal point
// all give nullopt.
TEST(SyncAddress, ParsesSignedRevisions) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"+7", 7}, {"-5", -5}, {"0", 0}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {" 5", std::nullopt},
      {"5.0", std::nullopt}, {"abc", std::nullopt}, {"12345678901234567890", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_i64(text), want) << text;
}

// server_error_text quotes the body's "error" only when the body is one well-formed object with a
// non-empty string there, no repeated key and nothing after it. Otherwise it falls back to the
// status text. With a quoted reason, 403 is worded as a refused request, and 503 becomes the short
// busy text instead of the unreachable one.
TEST(SyncReply, ErrorTexts) {
  const std::tuple<long, std::string, std::string> cases[] = {
      {403, R"({"error":"x","code":5})", "Der Server lehnt die Anfrage ab (403). Antwort des Servers: „x“"},
      {409, R"( {"error":""} )",
       "Der Server lehnt die Anfrage ab (409). Bitte die Serveradresse prüfen und das Programm aktualisieren."},
      {500, "<html>kaputt</html>", "Fehler auf dem Server (500). Später erneut versuchen."},
      {404, R"({"error":5})", "Der Server kennt diese Anfrage nicht (404). Bitte die Serveradresse prüfen."},
      {401, "", "Der Server lehnt die Anmeldung ab (401). Bitte in den Einstellungen unter „Konto & Sync“ neu anmelden."},
      {502, R"({"error":"a","error":"b"})", "Der Server ist gerade nicht erreichbar (502). Später erneut versuchen."},
      {400, R"({"error":"a"} x)",
       "Der Server lehnt die Anfrage ab (400). Bitte die Serveradresse prüfen und das Programm aktualisieren."},
      {599, "", "Fehler auf dem Server (599). Später erneut versuchen."},
      {503, R"({"error":"Zu viele Verbindungen"})", "Server ausgelastet (Antwort des Servers: „Zu viele Verbindungen“)"},
      {503, "<html>busy</html>", "Der Server ist gerade nicht erreichbar (503). Später erneut versuchen."},
  };
  for (const auto& [status, body, want] : cases) EXPECT_EQ(server_error_text({status, body}), want) << body;
}

// An error reply cut wherever: what arrived of its words, ending in "…";
// an escape or a character split by the cut is left out.
TEST(SyncReply, ACutErrorReplyShowsWhatArrived) {
  // The "error" text piece by piece: as sent, and as shown.
  const std::pair<std::string, std::string> pieces[] = {
      {"Z", "Z"}, {"u", "u"}, {" ", " "}, {"s", "s"}, {"p", "p"}, {"\\u00e4", "ä"}, {"t", "t"},
      {" ", " "}, {"\\ud83d\\ude00", "😀"}, {" ", " "}, {"\\\"", "\""}, {"ä", "ä"}, {"\\\"", "\""},
      {" ", " "}, {"\\\\", "\\"}, {" ", " "}, {"E", "E"}, {"n", "n"}, {"d", "d"}, {"e", "e"}};
  // The body starts with a blank before the brace, so the error text begins 11 bytes in.
  std::string body = R"( {"error":")";
  // open is where the quoted text starts and close is the offset of its closing quote; both fix
  // what each cut must show.
  const size_t open = body.size();
  for (const auto& piece : pieces) body += piece.first;
  const size_t close = body.size();
  body += "\"}";
  const std::string status = "Fehler auf dem Server (500). Später erneut versuchen.";
  // Every cut from 0 bytes up to just before the closing brace is tried. At cut 13, "Z" and "u"
  // end at 12 and 13 and count, but the blank ends at 14, so "Zu…" is shown. At cut 11 nothing has
  // arrived and only the status text is expected.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    // The pieces that arrived whole, without the blanks at the end.
    std::string arrived;
    size_t end = open;
    // A piece counts only when all its sent bytes lie before the cut. A split escape such as the
    // 12-byte surrogate pair, or the two-byte "ä", adds nothing until it is whole.
    for (const auto& piece : pieces) {
      end += piece.first.size();
      if (end > cut) break;
      arrived += piece.second;
    }
    while (!arrived.empty() && arrived.back() == ' ') arrived.pop_back();
    // The ellipsis marks a text still open; once the cut passes the closing quote (cut > close)
    // the text is shown as ended.
    const std::string want =
        arrived.empty() ? status : "Fehler auf dem Server (500). Später erneut versuchen. Antwort des Servers: „" + arrived + (cut > close ? "" : "…") + "“";
    // The third field marks the body as cut short.
    EXPECT_EQ(server_error_text({500, body.substr(0, cut), true}), want) << cut;
  }
  // Cut just after the closing quote, before the brace, the whole decoded text shows with no
  // ellipsis.
  EXPECT_EQ(server_error_text({500, body.substr(0, close + 1), true}),
            "Fehler auf dem Server (500). Später erneut versuchen. Antwort des Servers: „Zu spät 😀 \"ä\" \\ Ende“");
  // Not an object with "error" first: the status.
  EXPECT_EQ(server_error_text({500, R"({"code":5,"error":"x)", true}),
            "Fehler auf dem Server (500). Später erneut versuchen.");
}

// Each class of status, as the sync server's and as a clipped page's answer.
TEST(SyncReply, StatusTexts) {
  // Each row gives the status, the sync server's text and the page text. For the server, 401 and
  // 403 are sign-in refusals. 404, 413 and 429 have their own words, other 4xx are refused
  // requests, 502 to 504 are unreachable and other 5xx are server faults. 307, 600 and 99 are
  // unexpected, with the status padded to three digits, so 99 reads "099".
  const std::tuple<long, std::string, std::string> cases[] = {
      {401, "Der Server lehnt die Anmeldung ab (401). Bitte in den Einstellungen unter „Konto & Sync“ neu anmelden.",
       "Die Seite verweigert den Zugriff (401). Bitte die Seite im Browser öffnen und den Inhalt selbst kopieren."},
      {403, "Der Server lehnt die Anmeldung ab (403). Bitte in den Einstellungen unter „Konto & Sync“ neu anmelden.",
       "Die Seite verweigert den Zugriff (403). Bitte die Seite im Browser öffnen und den Inhalt selbst kopieren."},
      {404, "Der Server kennt diese Anfrage nicht (404). Bitte die Serveradresse prüfen.",
       "Die Seite wurde nicht gefunden (404). Bitte die Adresse prüfen."},
      {413, "Die Daten sind zu groß für den Server (413). Bitte große Anhänge verkleinern oder entfernen.",
       "Die Seite lehnt den Abruf ab (413). Bitte die Adresse prüfen."},
      {429, "Zu viele Anfragen an den Server (429). Bitte kurz warten und erneut versuchen.",
       "Die Seite lehnt zu viele Anfragen ab (429). Bitte kurz warten und erneut versuchen."},
      {400, "Der Server lehnt die Anfrage ab (400). Bitte die Serveradresse prüfen und das Programm aktualisieren.",
       "Die Seite lehnt den Abruf ab (400). Bitte die Adresse prüfen."},
      {410, "Der Server lehnt die Anfrage ab (410). Bitte die Serveradresse prüfen und das Programm aktualisieren.",
       "Die Seite lehnt den Abruf ab (410). Bitte die Adresse prüfen."},
      {402, "Der Server lehnt die Anfrage ab (402). Bitte die Serveradresse prüfen und das Programm aktualisieren.",
       "Die Seite lehnt den Abruf ab (402). Bitte die Adresse prüfen."},
      {502, "Der Server ist gerade nicht erreichbar (502). Später erneut versuchen.",
       "Die Seite ist gerade nicht erreichbar (502). Später erneut versuchen."},
      {503, "Der Server ist gerade nicht erreichbar (503). Später erneut versuchen.",
       "Die Seite ist gerade nicht erreichbar (503). Später erneut versuchen."},
      {504, "Der Server ist gerade nicht erreichbar (504). Später erneut versuchen.",
       "Die Seite ist gerade nicht erreichbar (504). Später erneut versuchen."},
      {500, "Fehler auf dem Server (500). Später erneut versuchen.",
       "Fehler auf dem Webserver der Seite (500). Später erneut versuchen."},
      {505, "Fehler auf dem Server (505). Später erneut versuchen.",
       "Fehler auf dem Webserver der Seite (505). Später erneut versuchen."},
      {307, "Unerwartete Antwort des Servers (307). Bitte die Serveradresse prüfen.",
       "Unerwartete Antwort der Seite (307). Bitte die Adresse prüfen."},
      {600, "Unerwartete Antwort des Servers (600). Bitte die Serveradresse prüfen.",
       "Unerwartete Antwort der Seite (600). Bitte die Adresse prüfen."},
      {99, "Unerwartete Antwort des Servers (099). Bitte die Serveradresse prüfen.",
       "Unerwartete Antwort der Seite (099). Bitte die Adresse prüfen."},
  };
  for (const auto& [status, server, page] : cases) {
    EXPECT_EQ(server_status_text(status), server) << status;
    // An HTML body carries no "error" field, so server_error_text must give exactly the status
    // text.
    EXPECT_EQ(server_error_text({status, "<html>x</html>"}), server) << status;
    EXPECT_EQ(page_status_text(status), page) << status;
  }
}

// With nothing to send, all seven lists are written empty in a fixed order, and neither "merge"
// nor "limit" appears.
TEST(SyncWire, RequestBodyWithNothingDirty) {
  EXPECT_EQ(sync_request_body(12, ChangeSet{}),
            R"({"since":12,"changes":{"stacks":[],"notebooks":[],"tags":[],"notes":[],"attachments":[],)"
            R"("templates":[],"savedSearches":[]}})");
}

TEST(SyncWire, RequestBodyWithListsMergeAndLimit) {
  // The lists arrive already serialised: an empty text stands for an empty list, and index 3 lands
  // in "notes".
  const std::string lists[7] = {"", "", "", R"([{"id":"n"}])", "", "", ""};
  EXPECT_EQ(sync_request_body(3, lists, 50, true),
            R"({"since":3,"changes":{"stacks":[],"notebooks":[],"tags":[],"notes":[{"id":"n"}],"attachments":[],)"
            R"("templates":[],"savedSearches":[]},"merge":true,"limit":50})");
  // With limit 0 and merge false, the body ends after "changes", as when nothing is dirty.
  EXPECT_EQ(sync_request_body(3, lists, 0, false),
            R"({"since":3,"changes":{"stacks":[],"notebooks":[],"tags":[],"notes":[{"id":"n"}],"attachments":[],)"
            R"("templates":[],"savedSearches":[]}})");
}

// The base revision goes last; an empty object gets it as its only key.
TEST(SyncWire, RecordWithBaseRev) {
  // The key is appended before the closing brace, after every existing key.
  EXPECT_EQ(with_base_rev(R"({"id":"n","deleted":false})", 4), R"({"id":"n","deleted":false,"baseRev":4})");
  EXPECT_EQ(with_base_rev("{}", 0), R"({"baseRev":0})");
}

TEST(SyncWire, ReadsAndRefusesReplies) {
  // A note carrying only the fields the reader needs, reused in the cases below.
  const std::string note = R"({"id":"n1","notebookId":"b","title":"t","content":"c","createdAt":1,"updatedAt":2})";
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"rev":3,"changes":{},"missingBlobs":[]})", true},
      {R"({"rev":3,"changes":{"notes":[)" + note + R"(]},"missingBlobs":["a","a"],"extra":{"x":1}})", true},
      {R"([3,[[],[],[],[)" + note + R"(]],[]])", true},
      {R"({"rev":3,"changes":{}})", false},
      {R"({"rev":12.0,"changes":{},"missingBlobs":[]})", false},
      {R"({"rev":3,"rev":4,"changes":{},"missingBlobs":[]})", false},
      {R"({"rev":3,"changes":{"notes":[],"notes":[]},"missingBlobs":[]})", false},
      {R"({"rev":3,"changes":{"notes":[{"id":"n","notebookId":"b","title":"t","content":"c","createdAt":1,)"
       R"("updatedAt":2,"pinned":null}]},"missingBlobs":[]})", false},
      {R"({"rev":3,"changes":{"attachments":[{"id":"a","noteId":"n","name":"x","mime":"m","createdAt":1,)"
       R"("updatedAt":2}]},"missingBlobs":[]})", false},
      {R"({"rev":3,"changes":{},"missingBlobs":[]} x)", false},
      {R"({"rev":99999999999999999999,"changes":{},"missingBlobs":[]})", false},
      {R"({"rev":3,"changes":{},"missingBlobs":[],"more":true})", true},
      {R"({"rev":3,"changes":{},"missingBlobs":[],"more":false})", true},
      {R"({"rev":3,"changes":{},"missingBlobs":[],"more":1})", false},
      {R"({"rev":3,"changes":{},"missingBlobs":[],"more":null})", false},
      {R"({"rev":3,"changes":{},"missingBlobs":[],"more":false,"more":true})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sync_response(c.body).ok(), c.ok) << c.body;
  // cases[1] shows the defaults: an absent "text" is empty, an absent "pinned" or "more" is false,
  // and repeated missing ids are kept as they came.
  auto r = read_sync_response(cases[1].body);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->changes.notes.size(), 1u);
  EXPECT_EQ(r->changes.notes[0].text, "");
  EXPECT_FALSE(r->changes.notes[0].pinned);
  EXPECT_EQ(r->missing_blobs.size(), 2u);
  EXPECT_FALSE(r->more);
  EXPECT_TRUE(read_sync_response(R"({"rev":3,"changes":{},"missingBlobs":[],"more":true})")->more);
}

// A fresh store is not signed in, and the base falls back to the default without writing
// "sync_server".
TEST(SyncSession, DefaultsAndTheFormerAddress) {
  TempDir tmp;
  auto s = Store::open(tmp.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(require_session(*s).error(), "Nicht angemeldet");
  EXPECT_EQ(*server_base_url(*s), default_server_address());
  EXPECT_FALSE(s->meta_get("sync_server")->has_value());
  // With the former address stored, trailing slashes included, but no token, the desk is still not
  // signed in and the stored value is left as it was.
  ASSERT_TRUE(s->meta_set("sync_server", former_server_address() + "//").ok());
  EXPECT_EQ(require_session(*s).error(), "Nicht angemeldet");
  EXPECT_EQ(**s->meta_get("sync_server"), former_server_address() + "//");
  // Any token, even an empty one, counts as signed in. require_session then answers the default
  // address and writes it back in place of the former one.
  ASSERT_TRUE(s->meta_set("sync_token", "").ok());
  auto session = require_session(*s);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->base, default_server_address());
  EXPECT_EQ(session->token, "");
  EXPECT_EQ(**s->meta_get("sync_server"), default_server_address());
  // A custom address is answered as stored, trailing slash included, so server_base_url does not
  // normalise it.
  ASSERT_TRUE(s->meta_set("sync_server", "https://eigen.example/").ok());
  EXPECT_EQ(*server_base_url(*s), "https://eigen.example/");
}

// A desk signed in to a fake server.
class FakeServerRound : public SyncWorld {
 protected:
  // The base fixture's SetUp is replaced with nothing; each test starts its own FakeServer and
  // points a desk at it.
  void SetUp() override {}
  Desk& desk_for(const FakeServer& fake) {
    Desk& d = new_desk();
    // Clears the desk's notes and notebooks so the round sends and compares only what a test
    // inserts.
    d.exec("DELETE FROM notes; DELETE FROM notebooks;");
    // Points the desk at the fake server and stores a token, which require_session needs before
    // any round.
    d.exec("INSERT INTO meta(key, value) VALUES ('sync_server', '" + fake.base() + "'), ('sync_token', 'tok')");
    return d;
  }
};

TEST_F(FakeServerRound, RequestsCarryTheSettingsAndTheToken) {
  FakeServer fake([](const FakeRequest&) { return FakeReply{204, ""}; });
  Desk& d = desk_for(fake);
  // With the token set to empty text, the header reads "Bearer " and its line ends straight after.
  d.exec("UPDATE meta SET value = '' WHERE key = 'sync_token'");
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_FALSE(r.ok());  // 204 has no body to decode
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/sync");
  EXPECT_NE(reqs[0].headers.find("Authorization: Bearer \r\n"), std::string::npos) << reqs[0].headers;
  EXPECT_NE(reqs[0].headers.find("User-Agent: Pelvarix/0.1.0"), std::string::npos);
  EXPECT_NE(reqs[0].headers.find("Content-Type: application/json"), std::string::npos);
  // With no stored sync_rev, the round asks from revision 0.
  EXPECT_EQ(reqs[0].body.rfind(R"({"since":0,"changes":{"stacks":[])", 0), 0u);
}

TEST_F(FakeServerRound, ANotebookOfASpaceNeverHoldsTheDefaultMark) {
  FakeServer fake([](const FakeRequest& req) -> FakeReply {
    if (req.path != "/api/sync") return {404, ""};
    // The server sends the default mark on both notebooks, one of them inside a space.
    return {200, R"({"rev":2,"changes":{"notebooks":[{"id":"geteilt","name":"G","isDefault":true,"spaceId":"s1",)"
                 R"("createdAt":1,"updatedAt":5},{"id":"privat","name":"P","isDefault":true,"createdAt":2,)"
                 R"("updatedAt":5}]},"missingBlobs":[]})"};
  });
  Desk& d = desk_for(fake);
  // A local notebook in another space that holds the default mark and is absent from the reply.
  d.exec("INSERT INTO notebooks(id, name, is_default, space_id, created_at, updated_at, dirty) VALUES "
         "('lokal', 'L', 1, 's2', 0, 1, 0)");
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(r.ok()) << r.error();
  // The shared notebook loses the mark the server sent, and the private one keeps it.
  EXPECT_EQ(d.scalar("SELECT is_default FROM notebooks WHERE id = 'geteilt'"), 0);
  EXPECT_EQ(d.scalar("SELECT is_default FROM notebooks WHERE id = 'privat'"), 1);
  // The local one is cleared too and made dirty, so the change goes to the server in the next
  // round.
  EXPECT_EQ(d.scalar("SELECT is_default FROM notebooks WHERE id = 'lokal'"), 0);
  EXPECT_EQ(d.scalar("SELECT dirty FROM notebooks WHERE id = 'lokal'"), 1);
}

TEST_F(FakeServerRound, ARefusedUploadStaysPending) {
  FakeServer fake([](const FakeRequest& req) -> FakeReply {
    // The server asks for the file "gross" and refuses its upload with 413.
    if (req.path == "/api/sync") return {200, R"({"rev":1,"changes":{},"missingBlobs":["gross"]})"};
    return {413, R"({"error":"Die Datei ist zu groß"})"};
  });
  Desk& d = desk_for(fake);
  // dirty is 0, so no record is pushed; only the file upload is at stake.
  d.exec("INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at, dirty) VALUES "
         "('gross', 'n', 'g', 'm', 1, '', 1, 1, 0)");
  write_file(d.dir / "data" / "attachments" / "gross", "x");
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(r.ok()) << r.error();
  // The round still succeeds. The refusal counts no upload and leaves uploaded at 0, so the file
  // is offered again, and the round's finish time is still stored.
  EXPECT_EQ(r->uploaded, 0u);
  EXPECT_EQ(d.scalar("SELECT uploaded FROM attachments WHERE id = 'gross'"), 0);
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_last_at'"), 1);
}

TEST_F(FakeServerRound, RedirectsAreNotFollowed) {
  FakeServer elsewhere([](const FakeRequest&) { return FakeReply{200, R"({"rev":1,"changes":{},"missingBlobs":[]})"}; });
  FakeServer fake([&](const FakeRequest&) {
    // The redirect points at a second fake that would answer a valid reply.
    return FakeReply{307, "", "Location: " + elsewhere.base() + "/api/sync\r\n"};
  });
  Desk& d = desk_for(fake);
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_FALSE(r.ok());
  // The 307 itself is the answer, reported with its status text, and the target never gets a
  // request.
  EXPECT_EQ(r.error(), "Unerwartete Antwort des Servers (307). Bitte die Serveradresse prüfen.");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(FakeServerRound, AnUndecodableReplyAppliesNothing) {
  const std::string reply =
      R"({"rev":9,"changes":{"notes":[{"id":"n1","notebookId":"b","title":"t","content":"c","createdAt":1,)"
      R"("updatedAt":2}]}})";
  FakeServer fake([&](const FakeRequest&) { return FakeReply{200, reply}; });
  Desk& d = desk_for(fake);
  // The revision is stored with a plus sign, which parse_i64 reads as 7.
  d.exec("INSERT INTO meta(key, value) VALUES ('sync_rev', '+7')");
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_FALSE(r.ok());
  // The error names the missing field and quotes the raw reply.
  EXPECT_EQ(r.error(),
            "Die Antwort des Servers ist nicht lesbar: Das Feld „missingBlobs“ fehlt. Bitte später erneut versuchen "
            "und sonst die Serveradresse prüfen. (Antwort des Servers: „" + reply + "“)");
  // Nothing of the reply is applied and the stored revision keeps its text, so the next round asks
  // from 7 again.
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes"), 0);
  EXPECT_EQ(d.text("SELECT value FROM meta WHERE key = 'sync_rev'"), "+7");
  EXPECT_EQ(fake.requests()[0].body.rfind(R"({"since":7,)", 0), 0u);
}

TEST_F(FakeServerRound, FailureStatusesGiveTheServerText) {
  FakeServer fake([](const FakeRequest&) { return FakeReply{413, R"({"error":"Zu viele Änderungen auf einmal"})"}; });
  Desk& d = desk_for(fake);
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_FALSE(r.ok());
  // A reason in the body is added after the 413 class text.
  EXPECT_EQ(r.error(), "Die Daten sind zu groß für den Server (413). Antwort des Servers: „Zu viele Änderungen auf einmal“");
  // A failing round leaves the token in place, so the desk stays signed in.
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_token'"), 1);
}

TEST_F(FakeServerRound, CraftedIdsNeverTouchFilesAndShortDownloadsFail) {
  // The server sends a tombstone whose id would name another file, and a
  // live attachment whose file it answers short, then empty.
  int gets = 0;
  FakeServer fake([&](const FakeRequest& req) -> FakeReply {
    if (req.path == "/api/sync") {
      // Two tombstones whose ids hold path steps, one live record "big" of size 10, and a
      // requested id pointing out of the folder.
      return {200, R"({"rev":5,"changes":{"attachments":[)"
                   R"({"id":"../attachments/keep","noteId":"n","name":"x","mime":"m","size":1,"createdAt":1,)"
                   R"("updatedAt":9,"deleted":true},)"
                   R"({"id":"keep/../keep","noteId":"n","name":"x","mime":"m","size":1,"createdAt":1,)"
                   R"("updatedAt":9,"deleted":true},)"
                   R"({"id":"big","noteId":"n","name":"b","mime":"m","size":10,"createdAt":1,"updatedAt":2}]},)"
                   R"("missingBlobs":["../keep"]})"};
    }
    // The first GET of "big" answers 4 bytes for a size of 10, and the second answers nothing.
    if (req.path == "/api/blobs/big") {
      ++gets;
      return {200, gets == 1 ? std::string("kurz") : std::string()};
    }
    return {404, ""};
  });
  Desk& d = desk_for(fake);
  const auto dir = d.dir / "data" / "attachments";
  write_file(dir / "keep", "bleibt");
  auto r1 = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(r1.ok()) << r1.error();
  // Only "big" counts as pulled; both crafted tombstones are left out.
  EXPECT_EQ(r1->pulled, 1u);
  EXPECT_EQ(r1->downloaded, 0u);
  EXPECT_EQ(r1->uploaded, 0u);
  // The refused file is asked for again in the second round, hence two GETs in all.
  auto r2 = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2->downloaded, 0u);
  // The file the crafted ids point at keeps its bytes, and it is the only file in the folder.
  EXPECT_EQ(read_file(dir / "keep"), "bleibt");
  EXPECT_FALSE(std::filesystem::exists(dir / "big"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"keep"});
  EXPECT_EQ(gets, 2);
  // No request path carries "..", so "../keep" was neither fetched nor offered.
  for (const auto& req : fake.requests()) EXPECT_EQ(req.path.find(".."), std::string::npos) << req.path;
  // Only the row of "big" exists; the tombstones created nothing.
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM attachments"), 1);
}

TEST_F(FakeServerRound, OnlyLiveLocalAttachmentsAreUploaded) {
  FakeServer fake([](const FakeRequest& req) -> FakeReply {
    // "stray" has a file but no row, "gone" has a deleted row, and "live" has a live row and is
    // named twice.
    if (req.path == "/api/sync") return {200, R"({"rev":1,"changes":{},"missingBlobs":["stray","gone","live","live"]})"};
    // A 204 accepts every PUT.
    return {204, ""};
  });
  Desk& d = desk_for(fake);
  d.exec("INSERT INTO notebooks(id, name, created_at, updated_at) VALUES ('b', 'B', 1, 1)");
  d.exec("INSERT INTO notes(id, notebook_id, title, content, created_at, updated_at) VALUES ('n', 'b', 't', '', 1, 1)");
  d.exec("INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at, deleted) VALUES "
         "('live', 'n', 'l', 'm', 1, '', 1, 1, 0), ('gone', 'n', 'g', 'm', 1, '', 1, 1, 1)");
  const auto dir = d.dir / "data" / "attachments";
  for (const char* f : {"stray", "gone", "live"}) write_file(dir / f, "x");
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->uploaded, 2u);  // named twice, sent twice
  std::vector<std::string> puts;
  for (const auto& req : fake.requests()) {
    if (req.method == "PUT") puts.push_back(req.path);
  }
  // Only "live" is sent, once for each time it is named.
  EXPECT_EQ(puts, (std::vector<std::string>{"/api/blobs/live", "/api/blobs/live"}));
}

TEST_F(FakeServerRound, AnEditDuringTheRequestStaysDirtyAndWins) {
  // desk is set after desk_for; the handler reads it only while sync_round runs.
  Desk* desk = nullptr;
  std::string id;
  // The handler edits the note before replying, so the edit lands after the round has read its
  // dirty rows and before the reply is applied.
  FakeServer fake([&](const FakeRequest& req) -> FakeReply {
    if (req.path != "/api/sync") return {404, ""};
    // The user edits while the request is under way.
    auto edited = desk->with_store([&](Store& s) {
      NotePatch p;
      p.content = "<p>neuer</p>";
      return update_note(s, id, p);
    });
    EXPECT_TRUE(edited.ok());
    // The reply carries the server's text with updatedAt 5, the same stamp the local note was made
    // with.
    return {200, R"({"rev":2,"changes":{"notes":[{"id":")" + id +
                     R"(","notebookId":"b","title":"t","content":"<p>Server</p>","createdAt":1,"updatedAt":5}]},)"
                     R"("missingBlobs":[]})"};
  });
  Desk& d = desk_for(fake);
  desk = &d;
  d.exec("INSERT INTO notebooks(id, name, created_at, updated_at, dirty) VALUES ('b', 'B', 1, 1, 0)");
  auto n = d.with_store([](Store& s) {
    NewNote draft;
    draft.title = "t";
    draft.content = "<p>alt</p>";
    draft.notebook_id = "b";
    draft.created_at = 1;
    draft.updated_at = 5;
    return create_note(s, draft);
  });
  ASSERT_TRUE(n.ok());
  id = n->id;
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(r.ok()) << r.error();
  // The note is counted as pushed, but the server copy is not applied over the local edit made
  // meanwhile.
  EXPECT_EQ(r->pushed, 1u);
  EXPECT_EQ(r->pulled, 0u);
  EXPECT_EQ(d.text("SELECT content FROM notes WHERE id = '" + id + "'"), "<p>neuer</p>");
  // The edit stays dirty, so the next round sends it.
  EXPECT_EQ(d.scalar("SELECT dirty FROM notes WHERE id = '" + id + "'"), 1);
}

TEST_F(FakeServerRound, PulledNotesAndTemplatesAreSanitised) {
  // Quotes are escaped because the text is pasted into a JSON string.
  const std::string hostile =
      R"(<p style=\"position:fixed;inset:0;z-index:9;color:red\" onclick=\"x()\">a</p>)"
      R"(<span style=\"background:url(https://tracker.example/p.gif)\">b</span><a href=\"data:text/html,x\">c</a>)";
  // What remains: style is cut down to color, the handler is gone, and the span loses its style
  // with the remote URL. The link loses its data: href and gains rel.
  const std::string kept = R"(<p style="color:red">a</p><span>b</span><a rel="noopener noreferrer">c</a>)";
  FakeServer fake([&](const FakeRequest& req) -> FakeReply {
    if (req.path != "/api/sync") return {404, ""};
    return {200, R"({"rev":2,"changes":{"notes":[{"id":"n1","notebookId":"b","title":"t","content":")" + hostile +
                     R"(","createdAt":1,"updatedAt":5}],"templates":[{"id":"t1","name":"V","content":")" + hostile +
                     R"(","createdAt":1,"updatedAt":5}]},"missingBlobs":[]})"};
  });
  Desk& d = desk_for(fake);
  d.exec("INSERT INTO notebooks(id, name, created_at, updated_at, dirty) VALUES ('b', 'B', 1, 1, 0)");
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(d.text("SELECT content FROM notes WHERE id = 'n1'"), kept);
  EXPECT_EQ(d.text("SELECT content FROM templates WHERE id = 't1'"), kept);
}

TEST_F(FakeServerRound, EqualTimesApplyOnlyOverACleanRow) {
  FakeServer fake([&](const FakeRequest& req) -> FakeReply {
    if (req.path != "/api/sync") return {404, ""};
    return {200, R"({"rev":2,"changes":{"tags":[{"id":"clean","name":"vom Server","createdAt":1,"updatedAt":5},)"
                 R"({"id":"older","name":"vom Server","createdAt":1,"updatedAt":4}]},"missingBlobs":[]})"};
  });
  Desk& d = desk_for(fake);
  // 'clean' has the server's stamp 5 and no dirty mark; 'older' is newer locally, at 6, than the
  // server's 4.
  d.exec("INSERT INTO tags(id, name, created_at, updated_at, dirty) VALUES ('clean', 'lokal', 1, 5, 0), "
         "('older', 'lokal', 1, 6, 0)");
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(r.ok()) << r.error();
  // Only 'clean' takes the server's name: a stamp equal to a clean row's is enough, an older one
  // is not.
  EXPECT_EQ(r->pulled, 1u);
  EXPECT_EQ(d.text("SELECT name FROM tags WHERE id = 'clean'"), "vom Server");
  EXPECT_EQ(d.text("SELECT name FROM tags WHERE id = 'older'"), "lokal");
  // One applied row gives one recorded data change.
  EXPECT_EQ(d.data_changed(), 1);
}

// A pulled tag of a local tag's name in another case joins it after the
// pull; the notes' tags and full-text rows follow in batches, written by a
// writer on the worker pool that the round starts and does not wait for.
TEST_F(FakeServerRound, APulledTagJoinsTheLocalOneAndTheFullTextFollowsInBatches) {
  FakeServer fake([&](const FakeRequest& req) -> FakeReply {
    if (req.path != "/api/sync") return {404, ""};
    return {200, R"({"rev":2,"changes":{"tags":[{"id":"konto","name":"Projekt","createdAt":1,"updatedAt":5}]},)"
                 R"("missingBlobs":[]})"};
  });
  Desk& d = desk_for(fake);
  // kHeldBatch * 2 + 10 notes make two full batches and a partial one of 10.
  const size_t notes = kHeldBatch * 2 + 10;
  // One transaction makes the lower-case tag and every note, then clears all dirty marks so the
  // round pushes nothing.
  ASSERT_TRUE(d.with_store([&](Store& store) -> StoreStatus {
                 return atomically(store, [&]() -> StoreStatus {
                   PX_ASSIGN(Tag local, create_tag(store, "projekt"));
                   for (size_t i = 0; i < notes; ++i) {
                     NewNote n;
                     n.title = "Notiz " + std::to_string(i);
                     n.tag_ids = {local.id};
                     PX_ASSIGN(Note made, create_note(store, n));
                     (void)made;
                   }
                   return store.conn().exec("UPDATE notes SET dirty = 0; UPDATE tags SET dirty = 0; "
                                            "UPDATE notebooks SET dirty = 0");
                 });
               }).ok());
  auto r = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(r.ok()) << r.error();
  // At least one task ran on the shell's pool: the writer the round started.
  EXPECT_GE(d.shell->tasks_run.load(), 1);
  // The round does not wait for the writer, so the test polls both held tables every 10 ms for up
  // to a minute.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (d.scalar("SELECT (SELECT count(*) FROM held_tag_moves) + (SELECT count(*) FROM held_fulltext)") > 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Every note now carries the server's tag id. The full-text rows hold its spelling "Projekt",
  // and the bookkeeping key is gone.
  EXPECT_EQ(d.scalar("SELECT count(*) FROM note_tags WHERE tag_id = 'konto'"), static_cast<int64_t>(notes));
  EXPECT_EQ(d.scalar("SELECT count(*) FROM notes_fts WHERE tags = 'Projekt'"), static_cast<int64_t>(notes));
  EXPECT_EQ(d.scalar("SELECT count(*) FROM meta WHERE key = 'fulltext_notes_to_write'"), 0);
}

TEST_F(FakeServerRound, AFailingWriteKeepsEarlierChunksButNotTheRevision) {
  std::string tags;
  for (int i = 0; i < 7; ++i) {
    if (i) tags += ",";
    // t5 is named "kaputt", which the trigger below refuses.
    tags += R"({"id":"t)" + std::to_string(i) + R"(","name":")" + (i == 5 ? "kaputt" : "ok") +
            R"(","createdAt":1,"updatedAt":2})";
  }
  FakeServer fake([&](const FakeRequest& req) -> FakeReply {
    if (req.path != "/api/sync") return {404, ""};
    return {200, R"({"rev":40,"changes":{"tags":[)" + tags + R"(]},"missingBlobs":[]})"};
  });
  Desk& d = desk_for(fake);
  d.exec("INSERT INTO meta(key, value) VALUES ('sync_rev', '3')");
  d.exec("CREATE TRIGGER refuse BEFORE INSERT ON tags WHEN NEW.name = 'kaputt' BEGIN SELECT RAISE(ABORT, 'nein'); "
         "END");
  RoundOptions chunks;
  // Chunks of two: {t0,t1}, {t2,t3}, {t4,t5} and {t6}. The third fails as a whole, so t4 is lost
  // with t5.
  chunks.apply_chunk = 2;
  auto r = sync_round(*d.state, d.shell.get(), chunks);
  ASSERT_FALSE(r.ok());
  // The trigger's abort comes back as a database error.
  EXPECT_EQ(r.error().rfind("Datenbankfehler: ", 0), 0u) << r.error();
  // t0..t3 were committed in whole chunks; t4 shared its chunk with t5.
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM tags"), 4);
  // The revision stays 3 and no data change is signalled, so the next round pulls all seven again.
  EXPECT_EQ(d.text("SELECT value FROM meta WHERE key = 'sync_rev'"), "3");
  EXPECT_EQ(d.data_changed(), 0);
  d.exec("DROP TRIGGER refuse");
  // With the trigger gone, the repeat adds t4 to t6 and only then stores revision 40.
  auto again = sync_round(*d.state, d.shell.get(), chunks);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM tags"), 7);
  EXPECT_EQ(d.text("SELECT value FROM meta WHERE key = 'sync_rev'"), "40");
}

TEST(SyncSummaryJson, CarriesCountsAndErrors) {
  SyncSummary s;
  s.pushed = 1;
  s.pulled = 2;
  s.uploaded = 3;
  s.downloaded = 4;
  // Keys come in a fixed order, with empty lists written as [].
  EXPECT_EQ(to_json(s),
            R"({"pushed":1,"pulled":2,"uploaded":3,"downloaded":4,"skipped":0,"errors":[],"conflicts":[]})");
  s.skipped = 1;
  s.errors = {"Notiz mit ung\u00FCltiger ID \u201Ea\"b\u201C \u00FCbersprungen"};
  // The quote inside an error is escaped, while the umlauts and quotation marks pass through
  // unescaped.
  EXPECT_EQ(to_json(s), "{\"pushed\":1,\"pulled\":2,\"uploaded\":3,\"downloaded\":4,\"skipped\":1,\"errors\":["
                        "\"Notiz mit ung\u00FCltiger ID \u201Ea\\\"b\u201C \u00FCbersprungen\"],\"conflicts\":[]}");
  s.conflicts = {"Einkauf (Konflikt vom 14.12.2025, 10:05)"};
  EXPECT_NE(to_json(s).find(R"x("conflicts":["Einkauf (Konflikt vom 14.12.2025, 10:05)"]})x"), std::string::npos);
}

// Received bytes are kept only when they are the record's file; what is
// refused is named, stays missing and is fetched again in the next round.
TEST_F(FakeServerRound, DownloadsMustMatchTheirRecord) {
  struct Case {
    const char* what;
    int64_t size;
    std::string hash;
    std::string body;
    const char* refusal;  // part of the named reason; nullptr when kept
  };
  // An upper-case copy of the hash, to show the check ignores case.
  std::string upper = md5_hex("inhalt");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Kept: matching hash in either case, matching size without hash, and empty files. An empty body
  // for size 6 is refused as empty when its hash is of empty bytes, and as a hash mismatch
  // otherwise.
  const Case cases[] = {
      {"the bytes of the hash", 6, md5_hex("inhalt"), "inhalt", nullptr},
      {"the hash in capitals", 6, upper, "inhalt", nullptr},
      {"other bytes of the same size", 6, md5_hex("inhalt"), "fremde", "passt nicht zu ihrer Pr\u00FCfsumme"},
      {"an empty file", 0, md5_hex(""), "", nullptr},
      {"an empty body for a file with content", 6, md5_hex("inhalt"), "", "passt nicht zu ihrer Pr\u00FCfsumme"},
      {"an empty body that matches a wrong size", 6, md5_hex(""), "", "kam leer an"},
      {"no hash, the size of the record", 3, "", "abc", nullptr},
      {"no hash, short", 10, "", "kurz", "hat nicht die erwartete Gr\u00F6\u00DFe"},
      {"no hash, empty for a file with content", 3, "", "", "kam leer an"},
      {"no hash, an empty file", 0, "", "", nullptr},
      {"far longer than its record", 3, "", std::string((size_t{1} << 20) + 4, 'x'),
       "ist viel gr\u00F6\u00DFer als angegeben"},
  };
  const size_t n = std::size(cases);
  std::string records;
  for (size_t i = 0; i < n; ++i) {
    if (i) records += ",";
    // Each case becomes record d<i>; the hash key is left out when the case has none.
    records += R"({"id":"d)" + std::to_string(i) + R"(","noteId":"n","name":"Datei )" + std::to_string(i) +
               R"(","mime":"m","size":)" + std::to_string(cases[i].size) +
               (cases[i].hash.empty() ? std::string() : R"(,"hash":")" + cases[i].hash + "\"") +
               R"(,"createdAt":1,"updatedAt":2})";
  }
  FakeServer fake([&](const FakeRequest& req) -> FakeReply {
    if (req.path == "/api/sync") {
      return {200, R"({"rev":3,"changes":{"attachments":[)" + records + R"(]},"missingBlobs":[]})"};
    }
    // GET /api/blobs/d<i> answers that case's body.
    for (size_t i = 0; i < n; ++i) {
      if (req.path == "/api/blobs/d" + std::to_string(i)) return {200, cases[i].body};
    }
    return {404, ""};
  });
  Desk& d = desk_for(fake);
  const auto dir = d.dir / "data" / "attachments";
  auto first = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(first.ok()) << first.error();
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    const std::string id = "d" + std::to_string(i);
    // Errors name the file by its record name and its id.
    const std::string named = "Datei \u201EDatei " + std::to_string(i) + "\u201C (Anhang " + id + ")";
    std::vector<std::string> lines;
    for (const auto& e : first->errors) {
      if (e.find("(Anhang " + id + ")") != std::string::npos) lines.push_back(e);
    }
    if (c.refusal == nullptr) {
      ++kept;
      EXPECT_TRUE(lines.empty()) << c.what;
      EXPECT_EQ(read_file(dir / id), c.body) << c.what;
      // A kept file's record is marked uploaded.
      EXPECT_EQ(d.scalar("SELECT uploaded FROM attachments WHERE id = '" + id + "'"), 1) << c.what;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0], named + " " + c.refusal +
                              " und wurde nicht gespeichert; sie wird beim n\u00E4chsten Synchronisieren erneut geladen")
          << c.what;
      // Refused bytes are never written under the record's id.
      EXPECT_FALSE(std::filesystem::exists(dir / id)) << c.what;
    }
  }
  // Five cases are kept and six refused, each with exactly one error line.
  EXPECT_EQ(first->downloaded, kept);
  EXPECT_EQ(first->errors.size(), n - kept);
  EXPECT_EQ(first->skipped, 0u);
  // Record ids hold no dot, so a name with one could only be something a download left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find('.'), std::string::npos) << "left behind: " << e.path();
  }

  // The next round asks again for exactly the refused files.
  const size_t seen = fake.requests().size();
  auto second = sync_round(*d.state, d.shell.get());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->downloaded, 0u);
  // The same six refusals repeat and nothing new is kept.
  EXPECT_EQ(second->errors.size(), n - kept);
  std::vector<std::string> asked;
  const auto reqs = fake.requests();
  for (size_t i = seen; i < reqs.size(); ++i) {
    if (reqs[i].method == "GET") asked.push_back(reqs[i].path);
  }
  std::vector<std::string> refused;
  for (size_t i = 0; i < n; ++i) {
    if (cases[i].refusal != nullptr) refused.push_back("/api/blobs/d" + std::to_string(i));
  }
  // Both lists are sorted because the order of downloads is not asserted.
  std::sort(asked.begin(), asked.end());
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(asked, refused);
}

// Received records and requested files whose ids cannot name a file are
// left out, counted and named; past twenty only the count is given.
TEST_F(FakeServerRound, IdsThatCannotNameAFileAreCountedAndNamed) {
  // The id holds a JSON escape for a control character and is 72 characters long once decoded.
  const std::string long_id = "x\\u0007" + std::string(70, 'y');
  struct Case {
    const char* what;
    std::string changes;
    std::string missing;
    uint64_t skipped;
    std::vector<std::string> errors;
  };
  // As the id is named: the control character shows as U+FFFD, and the text is cut to 64
  // characters plus an ellipsis.
  const std::string cut = "x\uFFFD" + std::string(62, 'y') + "\u2026";
  std::string many_tags;
  // 23 tag ids that each carry a dot.
  for (int i = 0; i < 23; ++i) {
    if (i) many_tags += ",";
    many_tags += R"({"id":"t.)" + std::to_string(i) + R"(","name":"t","createdAt":1,"updatedAt":2})";
  }
  std::vector<std::string> first_twenty;
  for (int i = 0; i < 20; ++i) {
    first_twenty.push_back("Tag mit ung\u00FCltiger ID \u201Et." + std::to_string(i) + "\u201C \u00FCbersprungen");
  }
  // Past twenty, one line counts the rest: 23 - 20 = 3.
  first_twenty.push_back("3 weitere Eintr\u00E4ge mit ung\u00FCltiger ID \u00FCbersprungen");
  // Errors come as notebook, attachment, note, then requested file, not in the reply's order, and
  // the valid tag "gut" is kept.
  const Case cases[] = {
      {"one of each kind",
       R"("notebooks":[{"id":")" + long_id + R"(","name":"B","createdAt":1,"updatedAt":2}],)"
       R"("notes":[{"id":"../x","notebookId":"b","title":"t","content":"c","createdAt":1,"updatedAt":2}],)"
       R"("attachments":[{"id":"a/b","noteId":"n","name":"x","mime":"m","size":1,"createdAt":1,"updatedAt":2}],)"
       R"("tags":[{"id":"gut","name":"t","createdAt":1,"updatedAt":2}])",
       R"("../keep")",
       4,
       {"Notizbuch mit ung\u00FCltiger ID \u201E" + cut + "\u201C \u00FCbersprungen",
        "Anhang mit ung\u00FCltiger ID \u201Ea/b\u201C \u00FCbersprungen",
        "Notiz mit ung\u00FCltiger ID \u201E../x\u201C \u00FCbersprungen",
        "Angeforderte Datei mit ung\u00FCltiger ID \u201E../keep\u201C \u00FCbersprungen"}},
      {"more than twenty", R"("tags":[)" + many_tags + "]", "", 23, first_twenty},
  };
  for (const auto& c : cases) {
    // A fresh fake server and desk for each case; the handler reads c by reference while the round
    // runs.
    FakeServer fake([&](const FakeRequest& req) -> FakeReply {
      if (req.path == "/api/sync") {
        return {200, R"({"rev":3,"changes":{)" + c.changes + R"(},"missingBlobs":[)" + c.missing + "]}"};
      }
      return {404, ""};
    });
    Desk& d = desk_for(fake);
    auto r = sync_round(*d.state, d.shell.get());
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r->skipped, c.skipped) << c.what;
    EXPECT_EQ(r->errors, c.errors) << c.what;
    // Only the sync POST is made: no file is fetched or sent for a refused id.
    for (const auto& req : fake.requests()) EXPECT_EQ(req.method, "POST") << c.what << " " << req.path;
  }
  // desks_.front() is the first case's desk: it stores only "gut" and none of the refused note.
  EXPECT_EQ(desks_.front()->scalar("SELECT COUNT(*) FROM tags"), 1);
  EXPECT_EQ(desks_.front()->scalar("SELECT COUNT(*) FROM notes"), 0);
}

}  // namespace
}  // namespace pelvarix::testing
