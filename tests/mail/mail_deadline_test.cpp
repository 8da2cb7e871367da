// A mail server that answers a byte at a time: the check ends within its
// budget with a German text naming the server, a fair download outlasts the
// base time, and the end of the program ends a check at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "app/background/background_loop.h"
#include "app/mail/connection.h"
#include "app/mail/fetch.h"
#include "app/mail/import.h"
#include "core/mail/settings.h"
#include "core/util/texts.h"
#include "tests/commands/command_fixture.h"
#include "tests/mail/fake_imap_server.h"

namespace pelvarix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// kGreeting is 41 bytes long. Dripped one byte every 50 ms it needs about 2050 ms, twice the 1000
// ms budget. At one byte every 200 ms it needs over 8 s, far past the moments when the stop tests
// end the check.
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1] Fake ready.\r\n";
const std::string kLogin = "A1 LOGIN \"ich\" \"pw\"\r\n";
const std::string kSelect = "A2 SELECT \"INBOX\"\r\n";
const std::string kSelected = "* OK [UIDVALIDITY 7] ok\r\nA2 OK done\r\n";
const std::string kSearch = "A3 UID SEARCH UNSEEN\r\n";
// The shared end of every overdue text; the expectations put the server's name and the whole
// seconds in front of it.
const std::string kAdvice = " abgebrochen. Bitte später erneut versuchen oder Server und Port unter „Notizen per E-Mail“ prüfen";

// Takes every unseen UID and records the size of each message handed over, so a test can tell
// whether any complete message arrived.
class Keeper final : public mail::MailboxVisitor {
 public:
  // Passes the unseen UIDs through as the first member of the choice and leaves the other two
  // empty.
  mail::MailboxChoice choose(uint32_t, const std::vector<uint32_t>& unseen) override { return {unseen, {}, {}}; }
  void missing(uint32_t, const std::string&) override {}
  void left_out(uint32_t, const std::string&, std::string) override {}
  bool handle(mail::RawMail m) override {
    sizes.push_back(m.bytes.size());
    return true;
  }
  std::vector<size_t> sizes;
};

// A check of UID 1 whose FETCH (tagged A5) is answered by `answer`.
std::vector<ScriptStep> fetch_script(ScriptStep answer) {
  // Tags run A1 to A7 in the order the check sends them. The header FETCH (A4) gets only its OK.
  // After the body (A5) the script expects the \Seen flag to be stored, then a LOGOUT.
  return {send(kGreeting), expect(kLogin), send("A1 OK in\r\n"), expect(kSelect), send(kSelected), expect(kSearch),
          send("* SEARCH 1\r\nA3 OK done\r\n"),
          expect("A4 UID FETCH 1 (RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])\r\n"), send("A4 OK\r\n"),
          expect("A5 UID FETCH 1 BODY.PEEK[]\r\n"), std::move(answer), expect("A6 UID STORE 1 +FLAGS (\\Seen)\r\n"),
          send("A6 OK\r\n"), expect("A7 LOGOUT\r\n"), send("A7 OK\r\n")};
}

class MailDeadline : public CommandFixture {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    ASSERT_TRUE(make_mail_certs(certs_->path(), "IP:127.0.0.1"));
    ca_ = read_file(certs_->path() / "ca.pem");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // Assigning destroys any earlier server, so each case runs against a fresh script and port.
  void start(std::vector<ScriptStep> script) {
    server_ = std::make_unique<FakeImapServer>(certs_->path(), std::move(script));
  }
  MailSettings settings() const {
    MailSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = server_->port();
    s.user = "ich";
    s.password = "pw";
    return s;
  }
  // Waits of 3 s at most for each read, so only the budget can end a drip.
  static mail::MailConnector connector(mail::CheckBudget budget = {}) {
    return mail::MailConnector::trusting_only_for_tests(ca_, 3000, 3000, budget);
  }

  static TempDir* certs_;
  static std::string ca_;
  std::unique_ptr<FakeImapServer> server_;
};
TempDir* MailDeadline::certs_ = nullptr;
std::string MailDeadline::ca_;

TEST_F(MailDeadline, ADripFeedEndsWithinTheBudget) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
  };
  // An IMAP literal: {300} announces exactly 300 bytes after its CRLF.
  const std::string literal = "{300}\r\n" + std::string(300, 'x');
  std::vector<Case> cases;
  cases.push_back({"greeting", {drip(kGreeting, 1, 50)}});
  // The whole answer is 341 bytes, so at one byte per 20 ms it would take about 6.8 s. Each byte
  // comes long before the 3 s read wait runs out, so only the 1 s budget can end it.
  cases.push_back({"message", fetch_script(drip("* 1 FETCH (UID 1 BODY[] " + literal + ")\r\nA5 OK\r\n", 1, 20))});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(std::move(c.script));
    Keeper keeper;
    const auto began = Clock::now();
    auto r = mail::fetch_unseen_mail(settings(), connector({.base_ms = 1000}), keeper);
    const auto took = Clock::now() - began;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Der Mailserver „127.0.0.1“ antwortet zu langsam, der Abruf wurde nach 1 Sekunde" + kAdvice);
    // The window around the 1000 ms base: not before it, and not long after it.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(1800));
    // Neither case may hand over a message; a body cut off by the budget is not delivered.
    EXPECT_TRUE(keeper.sizes.empty());
    server_.reset();
  }
  // Seconds are whole: 121 400 ms reads as 121 Sekunden, in the plural, where the cases above read
  // 1 Sekunde.
  EXPECT_EQ(mail::overdue_text("imap.example.org", 121'400),
            "Der Mailserver „imap.example.org“ antwortet zu langsam, der Abruf wurde nach 121 Sekunden" + kAdvice);
}

TEST_F(MailDeadline, AFairDownloadOutlastsTheBaseTime) {
  // 256 KiB in pieces of 16 KiB every 40 ms: about a second in all, four
  // times the base; each piece earns a quarter of a second.
  const std::string body = std::string(256 * 1024, 'y');
  start(fetch_script(drip("* 1 FETCH (UID 1 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\nA5 OK\r\n",
                          16 * 1024, 40)));
  Keeper keeper;
  // The download lasts longer than the 250 ms base, so it passes only because the bytes received
  // extend the budget.
  auto r = mail::fetch_unseen_mail(settings(), connector({.base_ms = 250, .bytes_per_second = 64 * 1024}), keeper);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(keeper.sizes, std::vector<size_t>{body.size()});
}

TEST_F(MailDeadline, TheStopFlagEndsACheckAtOnce) {
  start({drip(kGreeting, 1, 200)});
  std::atomic<bool> stop{false};
  Keeper keeper;
  std::optional<Clock::time_point> raised;
  // The time is set before the flag, so the measured delay counts from no later than the moment
  // the check can see the flag.
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raised = Clock::now();
    stop = true;
  });
  // The greeting alone would need over 8 s, and each byte arrives well inside the 3 s read wait,
  // so only the stop flag can end this check.
  auto r = mail::fetch_unseen_mail(settings(), connector(), keeper, &stop);
  const auto ended = Clock::now();
  // Joined before raised is read, since the other thread writes it.
  raiser.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCheckStoppedText);
  ASSERT_TRUE(raised);
  EXPECT_LT(ended - *raised, std::chrono::milliseconds(500));
}

TEST_F(MailDeadline, TheCheckRecordsTheTextForThePage) {
  start({drip(kGreeting, 1, 50)});
  ASSERT_TRUE(with_store([&](Store& s) { return store_mail_settings(s, settings()); }).ok());
  // A 500 ms budget; the expected text below still names 1 Sekunde.
  background::ImapMailCheck check(connector({.base_ms = 500}));
  auto r = check.import_mail(*state_);
  ASSERT_FALSE(r.ok());
  const std::string expected = "Der Mailserver „127.0.0.1“ antwortet zu langsam, der Abruf wurde nach 1 Sekunde" + kAdvice;
  EXPECT_EQ(r.error(), expected);
  // The same text is saved as the settings' last error, the one the page shows.
  EXPECT_EQ(with_store([](Store& s) { return load_mail_settings(s); }).last_error, expected);
}

TEST_F(MailDeadline, TheBackgroundLoopsEndDoesNotWaitForASlowServer) {
  start({drip(kGreeting, 1, 200)});
  ASSERT_TRUE(with_store([&](Store& s) { return store_mail_settings(s, settings()); }).ok());
  background::ImapMailCheck check(connector());
  background::NoSyncRound sync;
  std::optional<background::StatePorts> ports;
  ports.emplace(*state_, *shell_, check, sync);
  ports->start_mail_check();
  // Waits up to a second (100 times 10 ms) for the TLS handshake, then lets the check sit in the
  // dripping greeting.
  for (int i = 0; i < 100 && !server_->handshake_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The check must still be running, so that the reset below has a check to end.
  ASSERT_TRUE(ports->mail_check_running());
  const auto began = Clock::now();
  // Destroying the ports ends the running check. The 500 ms bound shows that it does not wait for
  // the greeting to finish.
  ports.reset();
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(500));
  // The stopped check records the stop text as the last error.
  EXPECT_EQ(with_store([](Store& s) { return load_mail_settings(s); }).last_error, std::string(kCheckStoppedText));
}

}  // namespace
}  // namespace pelvarix::testing
