// Messages the server sends no body for: named in the check's report by
// the Subject and From lines read for them.
#include <gtest/gtest.h>

#include "app/mail/import.h"
#include "app/state/app_state.h"
#include "core/mail/settings.h"
#include "tests/mail/fake_imap_server.h"

namespace pelvarix::testing {
namespace {

// Wraps s as an IMAP literal: the byte count in braces, CRLF, then the bytes, so "ab" becomes
// "{2}\r\nab". The count is s.size(), which counts bytes, so each byte of a multi-byte UTF-8
// character counts.
std::string literal(const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

// Builds one untagged FETCH response for sequence number seq: the UID, a fixed RFC822.SIZE of 40
// and the Subject/From header fields as a literal, ending in ")\r\n". It carries no BODY[], so the
// message gets header lines but no body.
std::string overview(int seq, uint32_t uid, const std::string& header) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
         " RFC822.SIZE 40 BODY[HEADER.FIELDS (SUBJECT FROM)] " + literal(header) + ")\r\n";
}

TEST(MailLeftOut, MessagesWithoutABodyAreNamedByTheirHeaderLines) {
  TempDir certs;
  ASSERT_TRUE(make_mail_certs(certs.path(), "IP:127.0.0.1,DNS:localhost"));
  const auto connector = mail::MailConnector::trusting_only_for_tests(read_file(certs / "ca.pem"), 3000, 3000);
  // The steps alternate between the lines the client must send and the server's answers. The
  // search finds UIDs 7, 8 and 9, but the header fetch answers only for 7 (Subject and From) and 8
  // (From only).
  std::vector<ScriptStep> script = {
      send("* OK [CAPABILITY IMAP4rev1] Fake ready.\r\n"), expect("A1 LOGIN \"ich\" \"geheim\"\r\n"),
      send("A1 OK Logged in\r\n"), expect("A2 SELECT \"INBOX\"\r\n"),
      send("* 3 EXISTS\r\n* OK [UIDVALIDITY 42] UIDs valid\r\nA2 OK [READ-WRITE] done\r\n"),
      expect("A3 UID SEARCH UNSEEN\r\n"), send("* SEARCH 7 8 9\r\nA3 OK done\r\n"),
      expect("A4 UID FETCH 7,8,9 (RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])\r\n"),
      // Nothing read for 9.
      send(overview(1, 7, "Subject: Rechnung\r\nFrom: A <a@example.org>\r\n\r\n") +
           overview(2, 8, "From: B <b@example.org>\r\n\r\n") + "A4 OK done\r\n")};
  // Tags go on from A4, so the three body fetches take A5, A6 and A7, and the logout below must be
  // A8.
  int tag = 5;
  for (uint32_t uid : {7, 8, 9}) {
    const std::string t = "A" + std::to_string(tag++);
    // Each body fetch is answered with FLAGS only, never BODY[], so none of the three messages
    // gets a body. uid - 6 maps UIDs 7, 8 and 9 to sequence numbers 1, 2 and 3.
    script.push_back(expect(t + " UID FETCH " + std::to_string(uid) + " BODY.PEEK[]\r\n"));
    script.push_back(send("* " + std::to_string(uid - 6) + " FETCH (UID " + std::to_string(uid) + " FLAGS ())\r\n" +
                          t + " OK done\r\n"));
  }
  // The logout comes right after the last fetch: with no message converted, the client must send
  // no UID STORE for the Seen flag.
  script.push_back(expect("A8 LOGOUT\r\n"));
  script.push_back(send("* BYE\r\nA8 OK done\r\n"));
  FakeImapServer server(certs.path(), script);

  TempDir tmp;
  auto opened = Store::open(tmp / "data");
  ASSERT_TRUE(opened.ok());
  state::AppState state(std::move(opened).value());
  ASSERT_TRUE(state.secrets().set(state, state::kMailPasswordSecret, "geheim").ok());
  MailSettings m;
  m.host = "127.0.0.1";
  m.port = server.port();
  m.user = "ich";
  ASSERT_TRUE(state.with_store([&](Store& st) { return store_mail_settings(st, m); }).ok());

  // Nothing becomes a note (made is 0), yet the check itself reports no error; the left-out
  // messages appear only in the settings' last_error.
  const mail::CheckOutcome outcome = mail::import_mail(state, connector);
  EXPECT_EQ(outcome.made, 0);
  EXPECT_EQ(outcome.error, std::nullopt);
  // The report names the messages in UID order: 7 by its Subject, 8 by the "(ohne Betreff) von"
  // fallback with the address taken from its From line, and 9, for which nothing was read, only as
  // "(nicht abrufbar)".
  EXPECT_EQ(state.with_store([](Store& st) { return load_mail_settings(st).last_error; }),
            "3 E-Mails nicht als Notizen übernommen: „Rechnung“ (nicht abrufbar), „(ohne Betreff) von b@example.org“ "
            "(nicht abrufbar), „(nicht abrufbar)“");
}

}  // namespace
}  // namespace pelvarix::testing
