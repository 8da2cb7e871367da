// A mail check converts each message without the store lock: the user's
// commands wait only for the note's write.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/mail/import.h"
#include "app/state/app_state.h"
#include "core/mail/settings.h"
#include "core/store/notes.h"
#include "tests/mail/fake_imap_server.h"

namespace pelvarix::testing {
namespace {

// Wraps s as an IMAP literal: "{", the byte count, "}", CRLF, then the bytes themselves.
std::string literal(const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

// Checks that while import_mail converts a message, another thread can take the store through
// with_store and create a note without waiting for the check to finish.
TEST(MailLock, TheStoreIsFreeWhileAMessageIsConverted) {
  TempDir certs;
  ASSERT_TRUE(make_mail_certs(certs.path(), "IP:127.0.0.1,DNS:localhost"));
  const auto connector = mail::MailConnector::trusting_only_for_tests(read_file(certs / "ca.pem"), 3000, 3000);
  TempDir tmp;
  auto opened = Store::open(tmp / "data");
  ASSERT_TRUE(opened.ok());
  state::AppState state(std::move(opened).value());
  ASSERT_TRUE(state.secrets().set(state, state::kMailPasswordSecret, "geheim").ok());

  // A multipart with an HTML part, which the conversion must read and sanitize, and one base64 PDF
  // attachment, which the check's note must store; the test's last line counts that attachment.
  const std::string message =
      "Subject: Rundbrief\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
      "--m\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<table><tr><td><p>Hallo <b>Welt</b></p></td></tr></table>\r\n"
      "--m\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: attachment\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--m--\r\n";
  // The header fetch A4 returns nothing, the body fetch A5 returns the message as a literal, and
  // because a note is made, the client must mark UID 7 as Seen (A6) before logging out.
  FakeImapServer server(
      certs.path(),
      {send("* OK [CAPABILITY IMAP4rev1] Fake ready.\r\n"), expect("A1 LOGIN \"ich\" \"geheim\"\r\n"),
       send("A1 OK Logged in\r\n"), expect("A2 SELECT \"INBOX\"\r\n"),
       send("* 1 EXISTS\r\n* OK [UIDVALIDITY 42] UIDs valid\r\nA2 OK [READ-WRITE] done\r\n"),
       expect("A3 UID SEARCH UNSEEN\r\n"), send("* SEARCH 7\r\nA3 OK done\r\n"),
       expect("A4 UID FETCH 7 (RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])\r\n"), send("A4 OK done\r\n"),
       expect("A5 UID FETCH 7 BODY.PEEK[]\r\n"),
       send("* 1 FETCH (UID 7 BODY[] " + literal(message) + ")\r\nA5 OK done\r\n"),
       expect("A6 UID STORE 7 +FLAGS (\\Seen)\r\n"), send("A6 OK done\r\n"), expect("A7 LOGOUT\r\n"),
       send("* BYE\r\nA7 OK done\r\n")});
  MailSettings m;
  m.host = "127.0.0.1";
  m.port = server.port();
  m.user = "ich";
  ASSERT_TRUE(state.with_store([&](Store& st) { return store_mail_settings(st, m); }).ok());

  // When the message is converted, another thread creates a note: it does
  // not wait for the check. (Were the lock held here, it would wait until
  // the check's write is done, long after this gives up on it.)
  int converted = 0;
  // Becomes true only if the other thread finished within the wait and its create_note succeeded.
  bool free_meanwhile = false;
  std::thread user;
  // The observer runs inside import_mail, once per converted message. Each call counts itself,
  // starts the user's thread and waits for that thread's result before returning to the check.
  mail::set_mail_prepared_observer([&] {
    ++converted;
    // The promise is held through a shared_ptr that the thread copies, so the thread can still set
    // it after this lambda returns (for example after the 30 s wait ran out).
    auto made = std::make_shared<std::promise<bool>>();
    std::future<bool> done = made->get_future();
    // The thread is stored in the outer variable so that it can be joined once import_mail
    // returns.
    user = std::thread([&state, made] {
      made->set_value(state.with_store([](Store& st) {
        NewNote draft;
        draft.title = "Nebenbei";
        return create_note(st, draft).ok();
      }));
    });
    // get() is called only once the future is ready, so it never blocks; a timeout leaves
    // free_meanwhile false.
    free_meanwhile = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready && done.get();
  });
  const mail::CheckOutcome outcome = mail::import_mail(state, connector);
  // Clears the observer so later tests in the same process run no callback.
  mail::set_mail_prepared_observer({});
  // The thread may still be running if the wait timed out; joining it here keeps it from outliving
  // state.
  if (user.joinable()) user.join();
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.made, 1);
  EXPECT_EQ(converted, 1);
  EXPECT_TRUE(free_meanwhile);
  // Exactly one note with the user's title shows that the other thread's write was neither lost
  // nor repeated.
  EXPECT_EQ(state.with_store([](Store& st) { return query_int(st, "SELECT COUNT(*) FROM notes WHERE title = 'Nebenbei'"); }),
            1);
  // The single attachment is the PDF that the check's note stored.
  EXPECT_EQ(state.with_store([](Store& st) { return query_int(st, "SELECT COUNT(*) FROM attachments"); }), 1);
}

}  // namespace
}  // namespace pelvarix::testing
