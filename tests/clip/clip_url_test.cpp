/*
 * Tests clip_url end to end against local fake HTTP servers. The tests cover fetching, following
 * redirects, decoding by character set, refusing unwanted types and content codings, size and time
 * limits, and refusing redirects into the local network. The ClipUrl fixture answers raw HTTP by
 * path: first from pages_, which a test fills before it clips, then from fixed paths. A second
 * server serves as a redirect target. clip() forwards to clip::clip_url with the fixture's
 * options_, so a test changes the timeout, size limit or address classifier before it calls.
 * Counting notes before and after checks that every failure stores nothing. Other tests check
 * decode_page, classify_address and normalise_url directly, and the clip_url command's JSON
 * answer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/clip/web_clip.h"
#include "core/clip/clip.h"
#include "core/html/html.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/commands/command_fixture.h"
#include "tests/sync/fake_server.h"

namespace pelvarix::testing {
namespace {

// Builds a whole HTTP/1.1 response with Content-Length set from the body and Connection: close.
// Each header in extra must end in CRLF, since extra goes straight before the blank line.
// Content-Type: text/html is always sent first. The /latin1 answer therefore carries a second
// Content-Type, and only that one names the character set.
std::string reply(int status, const std::string& reason, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// 240 bytes, more than 200, so the article is long enough to be chosen as the content.
const std::string kArticle(240, 'a');

// The source footer as the store keeps it.
std::string footer(const std::string& address) { return sanitize_html(clip::source_footer(address)); }

// The nav and footer lie outside the article, so article mode drops "Menü" and "Fuß" and full-page
// mode keeps them.
std::string page(const std::string& title, const std::string& body) {
  return "<html><head><title>" + title + "</title></head><body><nav>Menü</nav><article><p>" + kArticle + "</p>" +
         body + "</article><footer>Fuß</footer></body></html>";
}

class ClipUrl : public CommandFixture {
 protected:
  // other_ gives the same page for every path, with a relative image. The redirect test can then
  // check that sources resolve against the final address. server_ routes each request through
  // answer().
  void SetUp() override {
    CommandFixture::SetUp();
    other_ = std::make_unique<FakeServer>([](const FakeRequest&) {
      return FakeReply::raw(reply(200, "OK", page("Anderswo", "<img src=\"pic.png\">")));
    });
    server_ = std::make_unique<FakeServer>([this](const FakeRequest& r) { return FakeReply::raw(answer(r.path)); });
  }

  // pages_ is searched first, so a test can add paths or replace a fixed one. Any path not matched
  // gets a 500.
  std::string answer(const std::string& path) {
    if (const auto it = pages_.find(path); it != pages_.end()) return it->second;
    if (path == "/article") return reply(200, "OK", page("Ein Artikel", "<p><a href=\"/next\">weiter</a></p>"));
    if (path == "/utf8") return reply(200, "OK", page("Grüße", "<p>Äpfel und Öl</p>"));
    // The title and body are in Latin-1 bytes, and the second Content-Type header names that
    // character set.
    if (path == "/latin1") return reply(200, "OK", page("Gr\xFC\xDF" "e", "<p>\xC4pfel</p>"),
                                        "Content-Type: text/html; charset=iso-8859-1\r\n");
    if (path == "/missing") return reply(404, "Not Found", "<p>weg</p>");
    // An unusual 5xx status with an empty body; the expected message treats it as a server fault.
    if (path == "/teapot") return reply(599, "Whatever", "");
    if (path == "/moved") return reply(302, "Found", "", "Location: /article\r\n");
    // An absolute Location on the other server, inside a directory, so the page's relative pic.png
    // resolves to /ziel/pic.png.
    if (path == "/elsewhere") return reply(301, "Moved", "", "Location: " + other_->base() + "/ziel/seite.html\r\n");
    if (path == "/untitled") return reply(200, "OK", "<p>ohne Titel</p>");
    if (path == "/styled") {
      return reply(200, "OK",
                   page("Gestaltet",
                        "<p style=\"background:url(https://tracker.example/p.gif);color:red\">bunt</p>"
                        "<div style=\"position:fixed;inset:0;z-index:99;width:100vw\">davor</div>"));
    }
    // 3000 bytes exceed the fixture's 2048-byte limit. The unsized variant has no Content-Length,
    // so the limit has to be enforced while the body is read.
    if (path == "/big") return reply(200, "OK", std::string(3000, 'x'));
    if (path == "/big-unsized") {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + std::string(3000, 'y');
    }
    // Raw answers with their own Content-Type and Content-Encoding; the
    // bodies are bigger than the test's size limit and sent without a length.
    for (const auto& [name, header] : typed_answers()) {
      // Only the /ok- paths get a real page. The rest get 3000 filler bytes, over the 2048 limit,
      // so a type or coding the header check let through would end in the size error instead.
      if (path == name) {
        return "HTTP/1.1 200 OK\r\n" + header + "Connection: close\r\n\r\n" +
               (name.starts_with("/ok-") ? page("Getippt", "") : std::string(3000, '\x1f'));
      }
    }
    // Sleeps 900 ms, longer than the 300 ms timeout that FailuresStoreNothing sets. The clip must
    // give up before this answer comes.
    if (path == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      return reply(200, "OK", page("Spät", ""));
    }
    return reply(500, "Internal Server Error", "");
  }

  // The refused codings include an upper-case coding in a list and a coding named only in a
  // repeated header. The refused types include a mixed-case type with a parameter. The accepted
  // answers are identity coding, plain text, XHTML and no Content-Type at all.
  static std::vector<std::pair<std::string, std::string>> typed_answers() {
    return {
        {"/gzip", "Content-Type: text/html\r\nContent-Encoding: gzip\r\n"},
        {"/br", "Content-Type: text/html\r\nContent-Encoding: identity, BR\r\n"},
        {"/deflate-later", "Content-Type: text/html\r\nContent-Encoding: identity\r\nContent-Encoding: deflate\r\n"},
        {"/png", "Content-Type: image/png\r\n"},
        {"/pdf", "Content-Type: Application/PDF; name=x.pdf\r\n"},
        {"/binary", "Content-Type: application/octet-stream\r\n"},
        {"/ok-identity", "Content-Type: text/html; charset=utf-8\r\nContent-Encoding: identity\r\n"},
        {"/ok-plain", "Content-Type: text/plain\r\n"},
        {"/ok-xhtml", "Content-Type: application/xhtml+xml\r\n"},
        {"/ok-untyped", ""},
    };
  }

  // Forwards to clip::clip_url with the fixture's state and the current options_, so changes a
  // test makes to options_ beforehand take effect.
  Result<Note, std::string> clip(const std::string& url, bool full_page = false,
                                 std::optional<std::string> notebook = std::nullopt) {
    return clip::clip_url(*state_, url, notebook, full_page, options_);
  }
  // Counts only notes not marked deleted.
  int64_t notes() { return scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0"); }

  // 2048 bytes lie below the 3000-byte bodies. The error message prints this limit as "2,0 KB".
  clip::ClipOptions options_{.timeout_ms = 5000, .max_bytes = 2048};
  // Lists the paths a server received, in order, so a test can check which requests reached it.
  static std::vector<std::string> paths_of(FakeServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }

  std::unique_ptr<FakeServer> other_;
  std::unique_ptr<FakeServer> server_;
  // Answers by path that a test sets before it clips.
  std::map<std::string, std::string> pages_;
};

TEST_F(ClipUrl, ArticleBecomesANoteWithItsSource) {
  const int64_t before = notes();
  auto note = clip("  " + server_->base() + "/article\t");
  ASSERT_TRUE(note.ok()) << note.error();
  const std::string address = server_->base() + "/article";
  EXPECT_EQ(note->title, "Ein Artikel");
  EXPECT_EQ(note->source_url, address);
  EXPECT_EQ(note->content, sanitize_html("<p>" + kArticle + "</p><p><a href=\"http://127.0.0.1:" +
                                         std::to_string(server_->port()) + "/next\">weiter</a></p>") +
                               footer(address));
  EXPECT_EQ(note->content.find("Menü"), std::string::npos);
  EXPECT_EQ(notes(), before + 1);
  // Exactly one request reaches the server for one clip.
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE((seen[0].headers + "\r\n").find("GET /article HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE((seen[0].headers + "\r\n").find("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) Pelvarix/0.1\r\n"), std::string::npos);
  // No content coding is asked for, so none is taken.
  EXPECT_EQ(seen[0].headers.find("Accept-Encoding"), std::string::npos);
}

// Full-page mode keeps the nav and footer but takes the same title as article mode, and the source
// footer still closes the content.
TEST_F(ClipUrl, FullPageKeepsEverythingAndTheExtractedTitle) {
  auto note = clip(server_->base() + "/article", true);
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(note->title, "Ein Artikel");
  EXPECT_NE(note->content.find("Menü"), std::string::npos);
  EXPECT_NE(note->content.find("Fuß"), std::string::npos);
  EXPECT_TRUE(note->content.ends_with(footer(server_->base() + "/article")));
}

// Both modes drop the url( and placing declarations and keep color and width.
TEST_F(ClipUrl, StylesThatCoverThePageOrLoadSomethingGo) {
  for (const bool full_page : {false, true}) {
    auto note = clip(server_->base() + "/styled", full_page);
    ASSERT_TRUE(note.ok()) << note.error();
    EXPECT_NE(note->content.find("<p style=\"color:red\">bunt</p><div style=\"width:100vw\">davor</div>"),
              std::string::npos)
        << full_page << " " << note->content;
    for (const char* gone : {"url(", "tracker", "position", "inset", "z-index"}) {
      EXPECT_EQ(note->content.find(gone), std::string::npos) << full_page << " " << gone;
    }
  }
}

// After a redirect the final address becomes source_url and goes into the footer. A root-relative
// Location resolves against the first server, and an absolute one leads to the other server.
TEST_F(ClipUrl, RedirectsGiveTheFinalAddress) {
  struct Case {
    std::string path, final_address, title;
  };
  const std::vector<Case> cases = {
      {"/moved", server_->base() + "/article", "Ein Artikel"},
      {"/elsewhere", other_->base() + "/ziel/seite.html", "Anderswo"},
  };
  for (const auto& c : cases) {
    auto note = clip(server_->base() + c.path);
    ASSERT_TRUE(note.ok()) << c.path << ": " << note.error();
    EXPECT_EQ(note->source_url, c.final_address) << c.path;
    EXPECT_EQ(note->title, c.title) << c.path;
    EXPECT_TRUE(note->content.ends_with(footer(c.final_address))) << c.path;
  }
  // A second clip of /elsewhere, so the other server's log shows its path twice, one request per
  // clip. The image resolves against the final address's directory.
  auto moved = clip(server_->base() + "/elsewhere");
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(moved->content.find("src=\"" + other_->base() + "/ziel/pic.png\""), std::string::npos);
  EXPECT_EQ(paths_of(*other_), (std::vector<std::string>{"/ziel/seite.html", "/ziel/seite.html"}));
}

// UTF-8 bytes pass through as they are, and the Latin-1 page is converted by its header's
// character set, in both title and content.
TEST_F(ClipUrl, BodiesAreDecodedByTheirCharacterSet) {
  auto utf8 = clip(server_->base() + "/utf8");
  ASSERT_TRUE(utf8.ok()) << utf8.error();
  EXPECT_EQ(utf8->title, "Grüße");
  EXPECT_NE(utf8->content.find("Äpfel und Öl"), std::string::npos);
  auto latin1 = clip(server_->base() + "/latin1");
  ASSERT_TRUE(latin1.ok()) << latin1.error();
  EXPECT_EQ(latin1->title, "Grüße");
  EXPECT_NE(latin1->content.find("Äpfel"), std::string::npos);
}

// Each word is taken as given with its expected text. The check is that the label is found whether
// it sits in the Content-Type header or in a meta element, in any letter case and under alias
// labels. Each case registers its own raw answer in pages_.
TEST_F(ClipUrl, LegacyAsianPagesAreDecodedAsBrowsersDo) {
  struct Case {
    std::string label;
    bool in_header;  // else named by the page's meta element
    std::string word;  // in the page's character set
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"gb2312", true, "\xD6\xEC\xE9\x46\xBB\xF9", "朱镕基"},
      {"GBK", false, "\xD6\xEC\xE9\x46\xBB\xF9", "朱镕基"},
      {"shift_jis", false, "\x87\x40", "①"},
      {"Shift_JIS", true, "\x87\x40", "①"},
      {"euc-kr", true, "\x8C\x63", "똠"},
      {"ks_c_5601-1987", false, "\x8C\x63", "똠"},
      {"big5", false, "\x9D\xEE", "㗎"},
      {"Big5", true, "\x9D\xEE", "㗎"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The path combines the label with where it is named, so no two cases share an entry in
    // pages_.
    const std::string path = "/" + c.label + (c.in_header ? "-header" : "-meta");
    const std::string body = "<html><head>" + (c.in_header ? "" : "<meta charset=\"" + c.label + "\">") +
                             "<title>" + c.word + "</title></head><body><article><p>" + kArticle + "</p><p>" +
                             c.word + "</p></article></body></html>";
    pages_[path] = "HTTP/1.1 200 OK\r\nContent-Type: text/html" +
                   (c.in_header ? "; charset=" + c.label : std::string()) + "\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    auto note = clip(server_->base() + path);
    ASSERT_TRUE(note.ok()) << note.error();
    EXPECT_EQ(note->title, c.expected);
    EXPECT_NE(note->content.find("<p>" + c.expected + "</p>"), std::string::npos) << note->content;
  }
}

// The cases fix these rules. A known header label wins over the page's meta, and an unknown header
// label leaves the meta's. A utf-16 meta is ignored. With no known label, valid UTF-8 stays UTF-8
// and anything else is read as windows-1252. A leading UTF-8 byte order mark wins over the header.
// The latin1 and us-ascii labels decode like windows-1252. A cut-off multi-byte sequence becomes
// U+FFFD.
TEST(ClipDecode, CharacterSetsFromHeaderOrMeta) {
  struct Case {
    std::string body, content_type, expected;
  };
  const std::vector<Case> cases = {
      {"Gr\xFC\xDF" "e", "text/html; charset=ISO-8859-1", "Grüße"},
      {"Gr\xFC\xDF" "e", "text/html; charset=\"latin1\"", "Grüße"},
      {"\x80 5", "text/html; charset=us-ascii", "€ 5"},
      {"<meta charset=\"windows-1252\"><p>\x80 und \xE4</p>", "text/html", "<meta charset=\"windows-1252\"><p>€ und ä</p>"},
      {"<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=iso-8859-15\">\xA4",
       "", "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=iso-8859-15\">€"},
      // The header wins over the page's own statement.
      {"<meta charset=\"iso-8859-1\">Grüße", "text/html; charset=utf-8", "<meta charset=\"iso-8859-1\">Grüße"},
      {"<meta charset=\"utf-16\">Grüße", "", "<meta charset=\"utf-16\">Grüße"},
      // Without a label anybody knows: UTF-8 if the bytes are UTF-8, else windows-1252.
      {"Gr\xFC" "e", "text/html; charset=no-such-set", "Grüe"},
      {"Gr\xFC" "e", "text/html", "Grüe"},
      {"<meta charset=\"no-such-set\">\x80", "", "<meta charset=\"no-such-set\">€"},
      {"Grüße", "text/html", "Grüße"},
      {"\xF9\xEC\xE5\xED", "text/html; charset=windows-1255", "שלום"},
      {"<meta charset=\"windows-1258\">Vi\xEA\xF2t", "", "<meta charset=\"windows-1258\">Vi\u00EA\u0323t"},
      {"\x1B(I\x36\x40\x36\x45\x1B(B", "text/html; charset=iso-2022-jp", "ｶﾀｶﾅ"},
      {"\xEF\xBB\xBFGrüße", "text/html; charset=iso-8859-1", "Grüße"},
      {"\x82\xA0", "text/html; charset=shift_jis", "あ"},
      {"ab\x82", "text/html; charset=shift_jis", "ab\uFFFD"},
      // A label nobody knows in the header leaves the page's own.
      {"<meta charset=\"gbk\">\xE9\x46", "text/html; charset=no-such-set", "<meta charset=\"gbk\">镕"},
      {"<meta charset=\"x-user-defined\">\x80", "", "<meta charset=\"x-user-defined\">€"},
      {"\x80", "text/html; charset=x-user-defined", "\uF780"},
      {"<p>\x1B$)C\x0E\x21\x0F</p>", "text/html; charset=iso-2022-kr", "\uFFFD"},
      // A meta element after the first 1,024 bytes counts, as browsers read it.
      {"<title>" + std::string(1100, 'x') + "</title><meta charset=\"windows-1251\">\xCF\xF0", "text/html",
       "<title>" + std::string(1100, 'x') + "</title><meta charset=\"windows-1251\">Пр"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip::decode_page(c.body, c.content_type), c.expected) << c.body << " / " << c.content_type;
  }
}

// Without a title the note is named by its address.
TEST_F(ClipUrl, PageWithoutTitleIsNamedByItsAddress) {
  auto note = clip(server_->base() + "/untitled");
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(note->title, server_->base() + "/untitled");
}

// Empty and blank input, an upper-case scheme and other schemes are refused with the same message.
// 404 and 5xx statuses get their own German texts. The size limit applies with and without
// Content-Length. The 300 ms timeout is for the slow page below.
TEST_F(ClipUrl, FailuresStoreNothing) {
  options_.timeout_ms = 300;
  struct Case {
    std::string url, error;
  };
  const std::string base = server_->base();
  const std::vector<Case> cases = {
      {"", "Bitte eine Adresse mit http:// oder https:// angeben"},
      {"   ", "Bitte eine Adresse mit http:// oder https:// angeben"},
      {"HTTPS://example.org/", "Bitte eine Adresse mit http:// oder https:// angeben"},
      {"ftp://127.0.0.1/", "Bitte eine Adresse mit http:// oder https:// angeben"},
      {base + "/missing", "Die Seite wurde nicht gefunden (404). Bitte die Adresse prüfen."},
      {base + "/teapot", "Fehler auf dem Webserver der Seite (599). Später erneut versuchen."},
      {base + "/big", "Die Seite ist größer als 2,0 KB und wird nicht geclippt"},
      {base + "/big-unsized", "Die Seite ist größer als 2,0 KB und wird nicht geclippt"},
  };
  const int64_t before = notes();
  for (const auto& c : cases) {
    auto note = clip(c.url);
    ASSERT_FALSE(note.ok()) << c.url;
    EXPECT_EQ(note.error(), c.error) << c.url;
  }
  // The 900 ms answer against a 300 ms timeout must end before 850 ms, so the timeout really ends
  // the wait.
  const auto started = std::chrono::steady_clock::now();
  auto slow = clip(base + "/slow");
  ASSERT_FALSE(slow.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(850));

  // A port that is bound but not listening refuses the connection.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 on loopback takes a free port, which getsockname reads back. The socket
  // never listens, so a connection to that port is refused.
  ASSERT_GE(closed, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof at;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  auto refused = clip("http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/");
  ::close(closed);
  ASSERT_FALSE(refused.ok());
  auto nothing = clip("http://");
  ASSERT_FALSE(nothing.ok());
  // What went wrong and what to do in German, libcurl's own words in brackets.
  const std::pair<std::string, std::string> texts[] = {
      {slow.error(), "Zeitüberschreitung: Der Server antwortet nicht. Bitte später erneut versuchen. ("},
      {refused.error(), "Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung prüfen. ("},
      {nothing.error(), "Die Adresse ist ungültig. Bitte eine Adresse mit http:// oder https:// angeben. ("},
  };
  // Each message starts with a shared prefix and its own category text and ends with the bracket
  // that closes the library's text.
  for (const auto& [text, start] : texts) {
    EXPECT_TRUE(text.starts_with("Seite konnte nicht geladen werden: " + start)) << text;
    EXPECT_TRUE(text.ends_with(")")) << text;
  }
  // None of the failures above stored a note.
  EXPECT_EQ(notes(), before);
}

// The limit is raised to 1 MiB so the 3000-byte bodies are judged only by their headers. The error
// text gives the coding or type in lower case and without parameters: "BR" becomes "br", and
// "Application/PDF; name=x.pdf" becomes "application/pdf".
TEST_F(ClipUrl, OnlyUncodedHtmlOrTextIsRead) {
  options_.max_bytes = 1 << 20;
  struct Case {
    std::string path, error;  // no error: the page becomes a note
  };
  const std::vector<Case> cases = {
      {"/gzip", "Die Seite kommt mit der Kodierung „gzip“, die nicht angefragt wurde, und wird nicht geclippt"},
      {"/br", "Die Seite kommt mit der Kodierung „br“, die nicht angefragt wurde, und wird nicht geclippt"},
      {"/deflate-later", "Die Seite kommt mit der Kodierung „deflate“, die nicht angefragt wurde, und wird nicht geclippt"},
      {"/png", "Die Adresse liefert keine Webseite, sondern „image/png“, und wird nicht geclippt"},
      {"/pdf", "Die Adresse liefert keine Webseite, sondern „application/pdf“, und wird nicht geclippt"},
      {"/binary", "Die Adresse liefert keine Webseite, sondern „application/octet-stream“, und wird nicht geclippt"},
      {"/ok-identity", ""},
      {"/ok-plain", ""},
      {"/ok-xhtml", ""},
      {"/ok-untyped", ""},
  };
  for (const auto& c : cases) {
    const int64_t before = notes();
    auto note = clip(server_->base() + c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(note.ok()) << c.path << ": " << note.error();
      EXPECT_EQ(note->title, "Getippt") << c.path;
      EXPECT_EQ(notes(), before + 1) << c.path;
    } else {
      ASSERT_FALSE(note.ok()) << c.path;
      EXPECT_EQ(note.error(), c.error) << c.path;
      EXPECT_EQ(notes(), before) << c.path;
    }
  }
  // Refused at the header: the size limit of the body is never reached.
  options_.max_bytes = 2048;
  for (const char* path : {"/gzip", "/png"}) {
    auto note = clip(server_->base() + path);
    ASSERT_FALSE(note.ok()) << path;
    EXPECT_FALSE(note.error().starts_with("Die Seite ist größer")) << path << ": " << note.error();
  }
}

// A bare socket server sends a header announcing gzip, then one body byte every 100 ms, up to 30
// bytes. The time limit is 2500 ms, so a result in under 1500 ms means the header alone was enough
// to refuse.
TEST_F(ClipUrl, CodedBodyIsRefusedBeforeItIsRead) {
  // Announces a coded body and then sends it slowly: refused at once, not
  // after the time limit.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread dripper([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n\r\n\x1f";
    (void)::write(c, head.data(), head.size());
    // Up to 3 s of one byte every 100 ms, until the client goes.
    for (int i = 0; i < 30 && ::send(c, "\x8b", 1, MSG_NOSIGNAL) == 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(c);
  });
  options_.timeout_ms = 2500;
  const auto started = std::chrono::steady_clock::now();
  auto note = clip("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/bombe");
  const auto took = std::chrono::steady_clock::now() - started;
  // The thread is joined before the checks. It stops on its own once the client closes or after
  // about 3 s.
  dripper.join();
  ::close(listener);
  ASSERT_FALSE(note.ok());
  EXPECT_EQ(note.error(), "Die Seite kommt mit der Kodierung „gzip“, die nicht angefragt wurde, und wird nicht geclippt");
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// The classifier marks server_'s port public and every other port private. A direct clip of the
// public server works. A redirect from it to other_ is refused before any request reaches other_.
TEST_F(ClipUrl, RedirectFromAPublicToALocalAddressIsRefused) {
  // The first server counts as a public address, the second as a local one.
  const uint16_t public_port = server_->port();
  options_.classify = [public_port](const sockaddr* a, socklen_t) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return ntohs(in->sin_port) == public_port ? clip::AddressKind::Public : clip::AddressKind::Private;
  };
  auto direct = clip(server_->base() + "/article");
  ASSERT_TRUE(direct.ok()) << direct.error();
  const int64_t before = notes();
  auto redirected = clip(server_->base() + "/elsewhere");
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error(),
            "Seite konnte nicht geladen werden: Die Adresse führt in das lokale Netz; solche Adressen werden nur "
            "geladen, wenn sie selbst eingegeben wurden");
  EXPECT_TRUE(paths_of(*other_).empty());
  EXPECT_EQ(notes(), before);
  // A name that resolves to a local address is refused too.
  auto named = clip("http://localhost.:" + std::to_string(other_->port()) + "/x");
  ASSERT_FALSE(named.ok());
  EXPECT_TRUE(paths_of(*other_).empty());
}

// kind parses the text as IPv4 first and otherwise as IPv6, fills the matching sockaddr and passes
// it to classify_address.
TEST(ClipAddresses, Classification) {
  auto kind = [](const char* text) {
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    if (inet_pton(AF_INET, text, &a4.sin_addr) == 1) {
      a4.sin_family = AF_INET;
      return clip::classify_address(reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    }
    EXPECT_EQ(inet_pton(AF_INET6, text, &a6.sin6_addr), 1) << text;
    a6.sin6_family = AF_INET6;
    return clip::classify_address(reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  };
  using K = clip::AddressKind;
  // Private covers loopback, the 10, 172.16 to 172.31 and 192.168 ranges (172.32 is public),
  // link-local, 100.64, the unspecified address and multicast. For IPv6 it covers ::1, ::, fe80
  // and fd00. IPv4-mapped IPv6 addresses are judged by their IPv4 part.
  const std::vector<std::pair<const char*, K>> cases = {
      {"127.0.0.1", K::Private},    {"127.255.1.2", K::Private}, {"10.1.2.3", K::Private},
      {"172.16.0.1", K::Private},   {"172.31.255.255", K::Private}, {"172.32.0.1", K::Public},
      {"192.168.178.1", K::Private}, {"169.254.169.254", K::Private}, {"100.64.0.1", K::Private},
      {"0.0.0.0", K::Private},      {"224.0.0.1", K::Private},   {"93.184.216.34", K::Public},
      {"8.8.8.8", K::Public},       {"::1", K::Private},         {"::", K::Private},
      {"fe80::1", K::Private},      {"fd00::1", K::Private},     {"::ffff:127.0.0.1", K::Private},
      {"::ffff:8.8.8.8", K::Public}, {"2001:db8::1", K::Public},  {"2a00:1450::1", K::Public},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(kind(text), want) << text;
}

TEST(ClipAddresses, NormalisedAddress) {
  // The scheme and host are lower-cased, and an empty path becomes "/".
  EXPECT_EQ(clip::normalise_url("HTTP://Example.ORG"), "http://example.org/");
  // The default https port is dropped, while the case of the path and query is kept.
  EXPECT_EQ(clip::normalise_url("https://Example.org:443/A?b=C"), "https://example.org/A?b=C");
  // A port other than the default stays in the address.
  EXPECT_EQ(clip::normalise_url("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080/x");
}

// The command answers the note as JSON, with the chosen notebook, the source address and the
// title, and sends no shell events. An unknown notebook id does not fail: the note lands in
// another notebook. A refused address makes the call fail with the same message clip_url gives.
TEST_F(ClipUrl, CommandAnswersTheNoteInTheChosenNotebook) {
  const std::string notebook = with_store([](Store& s) { return create_notebook(s, "Web", std::nullopt, std::nullopt)->id; });
  auto a = call("clip_url", "{\"url\":" + q(server_->base() + "/article") + ",\"notebookId\":" + q(notebook) +
                                ",\"fullPage\":false}");
  ASSERT_TRUE(a.ok) << a.body;
  const json::Value v = parse(a.body);
  EXPECT_EQ(str(v, "notebookId"), notebook);
  EXPECT_EQ(str(v, "sourceUrl"), server_->base() + "/article");
  EXPECT_EQ(str(v, "title"), "Ein Artikel");
  EXPECT_TRUE(shell_->events.empty());
  auto unknown = call("clip_url", "{\"url\":" + q(server_->base() + "/article") + ",\"notebookId\":\"nope\",\"fullPage\":true}");
  ASSERT_TRUE(unknown.ok) << unknown.body;
  EXPECT_NE(str(parse(unknown.body), "notebookId"), "nope");
  auto refused = call("clip_url", R"({"url":"ftp://x","notebookId":null,"fullPage":false})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "Bitte eine Adresse mit http:// oder https:// angeben");
}

}  // namespace
}  // namespace pelvarix::testing
