// A message stored as a note whose \Seen never reached the server: the next
// check finds it in the store's record and only marks it.
#include <gtest/gtest.h>

#include "app/mail/import.h"
#include "app/state/app_state.h"
#include "core/mail/settings.h"
#include "core/store/attachments.h"
#include "tests/mail/fake_imap_server.h"

namespace pelvarix::testing {
namespace {

// Frames s as an IMAP literal: the byte count in braces, CRLF, then the bytes, so "abc" becomes
// "{3}\r\nabc". The client reads exactly that many bytes, so the count must be s.size() in bytes,
// not characters.
std::string literal(const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

// These are the exact client lines the fake server expects; the tags A1 to A3 come from the shared
// opening, and A6 is the STORE tag in the first run, after A4 (header fetch) and A5 (body fetch).
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1] Fake ready.\r\n";
const std::string kLogin = "A1 LOGIN \"ich\" \"geheim\"\r\n";
const std::string kSelect = "A2 SELECT \"INBOX\"\r\n";
const std::string kSearch = "A3 UID SEARCH UNSEEN\r\n";
const std::string kStore = "A6 UID STORE 7 +FLAGS (\\Seen)\r\n";
const std::string kMessage =
    "Message-ID: <brief@pelvarix.test>\r\nSubject: Brief\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
    "--m\r\nContent-Type: text/plain\r\n\r\nHallo\r\n"
    "--m\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: attachment\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--m--\r\n";

// Opening script used by both checks: greeting, login, SELECT reporting UIDVALIDITY 42, and a
// search that returns UID 7 as the only unseen message. Both runs report the same UIDVALIDITY and
// UID, so the second check sees the same message.
std::vector<ScriptStep> opening() {
  return {send(kGreeting), expect(kLogin), send("A1 OK Logged in\r\n"), expect(kSelect),
          send("* 1 EXISTS\r\n* OK [UIDVALIDITY 42] UIDs valid\r\nA2 OK [READ-WRITE] done\r\n"), expect(kSearch),
          send("* SEARCH 7\r\nA3 OK done\r\n")};
}

// One way the \Seen store can fail: the server steps that follow the STORE command, and the exact
// text import_mail must report in outcome.error.
struct LostSeen {
  const char* name;
  std::vector<ScriptStep> answer;  // to the \Seen store
  std::string error;
};

TEST(MailSeenRetry, AStoredMessageWhoseSeenFailedIsOnlyMarkedLater) {
  TempDir certs;
  ASSERT_TRUE(make_mail_certs(certs.path(), "IP:127.0.0.1,DNS:localhost"));
  const auto connector = mail::MailConnector::trusting_only_for_tests(read_file(certs / "ca.pem"), 3000, 3000);
  const std::string overview = "A4 UID FETCH 7 (RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])\r\n";
  const std::string fetch = "A5 UID FETCH 7 BODY.PEEK[]\r\n";
  // In "refused" the server answers NO and the client still logs out with tag A7. In "connection
  // lost" the connection closes right after the STORE, so no LOGOUT step follows.
  const std::vector<LostSeen> cases = {
      {"refused", {send("A6 NO [SERVERBUG] Internal error\r\n"), expect("A7 LOGOUT\r\n"), send("A7 OK\r\n")},
       "Der Mailserver lehnt ab: [SERVERBUG] Internal error"},
      {"connection lost", {close_connection()},
       "Der Mailserver hat die Verbindung beendet. Bitte später erneut versuchen."},
  };
  for (const LostSeen& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory and store, so the note and attachment counts of one case
    // cannot carry over into the next.
    TempDir tmp;
    auto opened = Store::open(tmp / "data");
    ASSERT_TRUE(opened.ok());
    state::AppState state(std::move(opened).value());
    // The stored secret must match the password in kLogin, or the fake server's expect step fails.
    ASSERT_TRUE(state.secrets().set(state, state::kMailPasswordSecret, "geheim").ok());
    // Each FakeImapServer listens on its own port, so the settings are rewritten before each
    // check; the ASSERT can sit here because the lambda returns void.
    const auto use_port = [&](uint16_t port) {
      MailSettings m;
      m.host = "127.0.0.1";
      m.port = port;
      m.user = "ich";
      ASSERT_TRUE(state.with_store([&](Store& st) { return store_mail_settings(st, m); }).ok());
    };
    // Counts notes whose title equals the message's Subject, "Brief".
    const auto notes = [&] {
      return state.with_store([](Store& st) { return query_int(st, "SELECT COUNT(*) FROM notes WHERE title = 'Brief'"); });
    };

    // First script: the header overview fetch, the full body fetch answered with the message as a
    // literal, then the \Seen STORE, followed by the case's failing answer.
    std::vector<ScriptStep> first = opening();
    first.push_back(expect(overview));
    first.push_back(send("A4 OK done\r\n"));
    first.push_back(expect(fetch));
    first.push_back(send("* 1 FETCH (UID 7 BODY[] " + literal(kMessage) + ")\r\nA5 OK done\r\n"));
    first.push_back(expect(kStore));
    first.insert(first.end(), c.answer.begin(), c.answer.end());
    {
      // The block scope destroys this server before the second one starts.
      FakeImapServer server(certs.path(), first);
      use_port(server.port());
      const mail::CheckOutcome outcome = mail::import_mail(state, connector);
      // made is 1 even though the STORE failed: the note was already stored, and only the error
      // reports the lost \Seen.
      EXPECT_EQ(outcome.made, 1);
      EXPECT_EQ(outcome.error, c.error);
    }
    // The failed \Seen does not remove the note that was already made.
    EXPECT_EQ(notes(), 1);

    // The next check, on another port of the same server: no FETCH, only the \Seen.
    std::vector<ScriptStep> second = opening();
    // Tag A4 directly after the search means neither the header FETCH nor the body FETCH is sent;
    // the message is only marked.
    second.push_back(expect("A4 UID STORE 7 +FLAGS (\\Seen)\r\n"));
    second.push_back(send("A4 OK done\r\n"));
    second.push_back(expect("A5 LOGOUT\r\n"));
    second.push_back(send("* BYE\r\nA5 OK done\r\n"));
    FakeImapServer server(certs.path(), second);
    use_port(server.port());
    const mail::CheckOutcome outcome = mail::import_mail(state, connector);
    EXPECT_EQ(outcome.made, 0);
    EXPECT_EQ(outcome.error, std::nullopt);
    // received() holds the whole client stream, so any extra command such as a FETCH makes this
    // comparison fail.
    EXPECT_EQ(server.received(), kLogin + kSelect + kSearch + "A4 UID STORE 7 +FLAGS (\\Seen)\r\nA5 LOGOUT\r\n");
    EXPECT_EQ(notes(), 1);
    // Still one attachment, the PDF part, so the second check stored nothing again.
    EXPECT_EQ(state.with_store([](Store& st) { return query_int(st, "SELECT COUNT(*) FROM attachments"); }), 1);
    // The successful check clears the error that the first check left in the settings.
    EXPECT_EQ(state.with_store([](Store& st) { return load_mail_settings(st).last_error; }), std::nullopt);
  }
}

}  // namespace
}  // namespace pelvarix::testing
