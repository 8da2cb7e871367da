// The IMAP session against a scripted server: the exact bytes of every
// command and the failure text of every step.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "app/mail/connection.h"
#include "app/mail/fetch.h"
#include "tests/mail/fake_imap_server.h"

namespace pelvarix::testing {
namespace {

using mail::MailConnector;
using mail::RawMail;

// A visitor that records everything fetch_unseen_mail reports and answers its questions from
// fields that each test sets.
class Recorder final : public mail::MailboxVisitor {
 public:
  // choose receives the UIDVALIDITY and the unseen UIDs; it drops the UIDs in `known` and lets
  // choose_batch order the rest, with `avoid` moving its UIDs to the end.
  mail::MailboxChoice choose(uint32_t uid_validity, const std::vector<uint32_t>& unseen) override {
    validity = uid_validity;
    seen_unseen = unseen;
    std::vector<uint32_t> open;
    for (uint32_t u : unseen) {
      if (std::find(known.begin(), known.end(), u) == known.end()) open.push_back(u);
    }
    // The batch, the known UIDs and the sizes of unreadable messages go back together; the tests
    // show that known UIDs get a \Seen store without a fetch, and that unreadable ones are skipped
    // while their size is unchanged.
    return {mail::choose_batch(open, avoid), known, unreadable};
  }
  void missing(uint32_t uid, const std::string& header) override { missed.emplace_back(uid, header); }
  void left_out(uint32_t uid, const std::string& header, std::string reason) override {
    left[uid] = {header, std::move(reason)};
  }
  // The return value decides the \Seen store: a message returned as false stays unseen, as uid 9
  // does in the full check.
  bool handle(RawMail m) override {
    handled = true;
    // Lets a test capture what the server had received at the moment of hand-over.
    if (on_handle) on_handle(m.uid);
    const bool keep = m.uid != refuse;
    mails.push_back(std::move(m));
    return keep;
  }
  uint32_t validity = 0;
  std::vector<uint32_t> seen_unseen, avoid, known;
  std::map<uint32_t, uint64_t> unreadable;
  std::vector<std::pair<uint32_t, std::string>> missed;  // uid, header
  std::map<uint32_t, std::pair<std::string, std::string>> left;  // header, reason
  // 0 by default, a UID no test message uses, so every message is kept.
  uint32_t refuse = 0;
  bool handled = false;
  std::vector<RawMail> mails;
  std::function<void(uint32_t)> on_handle;
};

// An IMAP literal: the byte count in braces, CRLF, then the bytes themselves.
std::string literal(const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

// The test certificates and CA are created once in SetUpTestSuite, and every scripted server
// speaks TLS with them.
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1] Fake ready.\r\n";
// The user " ich " is trimmed, and the quote and the backslash in the password are escaped.
const std::string kLogin = "A1 LOGIN \"ich\" \"geh\\\"eim\\\\\"\r\n";
const std::string kLoginOk = "A1 OK Logged in\r\n";
// The folder " " is blank after trimming, so INBOX is selected.
const std::string kSelect = "A2 SELECT \"INBOX\"\r\n";
// UIDVALIDITY 42 is the value the tests compare against.
const std::string kSelectOk = "* 3 EXISTS\r\n* OK [UIDVALIDITY 42] UIDs valid\r\nA2 OK [READ-WRITE] Select completed.\r\n";
const std::string kSearch = "A3 UID SEARCH UNSEEN\r\n";

// The tagged command "A<n> <text>\r\n".
std::string cmd(int n, const std::string& text) { return "A" + std::to_string(n) + " " + text + "\r\n"; }
// The fetch of sizes and names for a batch.
std::string overview_cmd(int n, const std::string& uid_set) {
  // Asks for the size and the Subject and From header lines of every UID in the set with one
  // command.
  return cmd(n, "UID FETCH " + uid_set + " (RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])");
}
// A tagged OK that ends command n.
std::string ok(int n) { return "A" + std::to_string(n) + " OK done\r\n"; }
// One message's answer to the size and header fetch.
std::string overview(int seq, uint32_t uid, size_t size, const std::string& header) {
  // The sequence number and the UID are passed separately, since the client must go by the UID and
  // not by the position.
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " + std::to_string(size) +
         " BODY[HEADER.FIELDS (SUBJECT FROM)] " + literal(header) + ")\r\n";
}

class ImapSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(make_mail_certs(dir_->path(), "IP:127.0.0.1,DNS:localhost"));
    ca_ = read_file(dir_->path() / "ca.pem");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void start(std::vector<ScriptStep> script) { server_ = std::make_unique<FakeImapServer>(dir_->path(), std::move(script)); }
  // Without a running server the port is 1, which the tests that must fail before any connection
  // rely on.
  MailSettings settings(std::string host = "127.0.0.1") {
    MailSettings s;
    s.host = std::move(host);
    s.port = server_ ? server_->port() : 1;
    s.user = " ich ";
    s.password = "geh\"eim\\";
    s.folder = " ";
    return s;
  }
  // Connect timeout 3000 ms; `io_ms` bounds each read, and the failure cases lower it to 500 ms so
  // hanging servers end quickly.
  static MailConnector connector(int64_t io_ms = 3000) {
    return MailConnector::trusting_only_for_tests(ca_, 3000, io_ms);
  }
  // Runs one full check with the fixture's visitor.
  Result<void, std::string> run(const MailSettings& s, const MailConnector& c = connector()) {
    return mail::fetch_unseen_mail(s, c, visitor_);
  }

  static TempDir* dir_;
  static std::string ca_;
  std::unique_ptr<FakeImapServer> server_;
  Recorder visitor_;
};
TempDir* ImapSession::dir_ = nullptr;
std::string ImapSession::ca_;

// A full check with the exact bytes of every command, in order, with tags counting up from A1.
TEST_F(ImapSession, ExactCommandsOfAFullCheck) {
  const std::string m10 = "Subject: zehn\r\n\r\nx\r\n", m9 = "Subject: neun\r\n\r\ny\r\n";
  // The server listed 10 9 100 11, but the batch, and therefore the set, is ascending.
  const std::string over = overview_cmd(4, "9,10,11,100");
  const std::string f9 = cmd(5, "UID FETCH 9 BODY.PEEK[]"), f10 = cmd(6, "UID FETCH 10 BODY.PEEK[]"),
                    s10 = cmd(7, "UID STORE 10 +FLAGS (\\Seen)"), f11 = cmd(8, "UID FETCH 11 BODY.PEEK[]"),
                    f100 = cmd(9, "UID FETCH 100 BODY.PEEK[]"), out = cmd(10, "LOGOUT");
  // The server answers the overview in the order 10, 9, 11 and names no size for 100.
  start({send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
         send("* SEARCH 10 9 100 11\r\nA3 OK Search completed.\r\n"), expect(over),
         send(overview(2, 10, m10.size(), "Subject: zehn\r\n\r\n") + overview(1, 9, m9.size(), "") +
              overview(3, 11, 30, "Subject: elf\r\nFrom: E <e@example.org>\r\n\r\n") + ok(4)),
         expect(f9), send("* 1 FETCH (UID 9 BODY[] " + literal(m9) + ")\r\n" + ok(5)),
         expect(f10), send("* 2 FETCH (UID 10 BODY[] " + literal(m10) + " FLAGS ())\r\n" + ok(6)),
         expect(s10), send("* 2 FETCH (UID 10 FLAGS (\\Seen))\r\n" + ok(7)),
         // No body for 11: the answer carries no UID; none for 100 either.
         expect(f11), send("* 3 FETCH (BODY[] {1}\r\nz)\r\n" + ok(8)),
         expect(f100), send("* 4 FETCH (UID 100 FLAGS ())\r\n" + ok(9)),
         expect(out), send("* BYE Logging out\r\nA10 OK Logout completed.\r\n")});
  // Message 9 is refused by the visitor, so it gets no STORE; message 10 is accepted and stored
  // right after its fetch.
  visitor_.refuse = 9;
  auto r = run(settings());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(server_->received(), kLogin + kSelect + kSearch + over + f9 + f10 + s10 + f11 + f100 + out);
  EXPECT_EQ(visitor_.validity, 42u);
  // Hand-over follows the batch, 9 then 10, not the order of the overview answer.
  ASSERT_EQ(visitor_.mails.size(), 2u);  // in the batch's order
  EXPECT_EQ(visitor_.mails[0].uid, 9u);
  EXPECT_EQ(visitor_.mails[0].bytes, m9);
  EXPECT_EQ(visitor_.mails[1].uid, 10u);
  EXPECT_EQ(visitor_.mails[1].bytes, m10);
  // Named with the header lines read for them, where there are any.
  EXPECT_EQ(visitor_.missed, (std::vector<std::pair<uint32_t, std::string>>{
                                 {11, "Subject: elf\r\nFrom: E <e@example.org>\r\n\r\n"}, {100, ""}}));
  EXPECT_TRUE(visitor_.left.empty());
}

// Checks that each \Seen store follows its own hand-over rather than waiting for the end of the
// batch.
TEST_F(ImapSession, EachMessageIsMarkedRightAfterItIsStored) {
  const auto body = [](int n) { return literal("Subject: " + std::to_string(n) + "\r\n\r\nx\r\n"); };
  // Known UID 2 is stored first, before the overview, and is left out of the batch "1,3,4".
  const std::string known = cmd(4, "UID STORE 2 +FLAGS (\\Seen)"),
                    over = overview_cmd(5, "1,3,4"),
                    f1 = cmd(6, "UID FETCH 1 BODY.PEEK[]"), store1 = cmd(7, "UID STORE 1 +FLAGS (\\Seen)"),
                    f3 = cmd(8, "UID FETCH 3 BODY.PEEK[]"), f4 = cmd(9, "UID FETCH 4 BODY.PEEK[]"),
                    store4 = cmd(10, "UID STORE 4 +FLAGS (\\Seen)");
  // The NO for the known store does not stop the check; it comes back as the result only at the
  // end.
  start({send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
         send("* SEARCH 4 3 2 1\r\nA3 OK done\r\n"), expect(known), send("A4 NO [SERVERBUG] kaputt\r\n"),
         expect(over), send(ok(5)), expect(f1), send("* 1 FETCH (UID 1 BODY[] " + body(1) + ")\r\n" + ok(6)),
         expect(store1), send(ok(7)), expect(f3), send("* 3 FETCH (UID 3 BODY[] " + body(3) + ")\r\n" + ok(8)),
         expect(f4), send("* 4 FETCH (UID 4 BODY[] " + body(4) + ")\r\n" + ok(9)), expect(store4), send(ok(10)),
         expect("A11 LOGOUT\r\n"), send("* BYE bye\r\nA11 OK done\r\n")});
  visitor_.known = {2};
  // Message 3 is refused, so no store follows f3.
  visitor_.refuse = 3;
  // What the server had received when each message was handed over.
  std::map<uint32_t, std::string> before;
  // Snapshot of the received bytes at each hand-over.
  visitor_.on_handle = [&](uint32_t uid) { before[uid] = server_->received(); };
  auto r = run(settings());
  // Every message was handled, yet the earlier refused store still makes the whole check fail.
  ASSERT_FALSE(r.ok());
  // The refused \Seen of the message stored earlier ended nothing.
  EXPECT_EQ(r.error(), "Der Mailserver lehnt ab: [SERVERBUG] kaputt");
  const std::string opening = kLogin + kSelect + kSearch + known + over;
  EXPECT_EQ(server_->received(), opening + f1 + store1 + f3 + f4 + store4 + "A11 LOGOUT\r\n");
  // Message 1 is handed over after its fetch but before its store, and store1 is sent immediately
  // afterwards.
  EXPECT_EQ(before[1], opening + f1);
  EXPECT_EQ(before[3], opening + f1 + store1 + f3);
  EXPECT_EQ(before[4], opening + f1 + store1 + f3 + f4);
}

// An empty SEARCH leads straight to LOGOUT, and a BAD answer to LOGOUT still counts as success.
TEST_F(ImapSession, AnEmptyFolderNeedsNoFetch) {
  start({send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
         send("* SEARCH\r\nA3 OK done\r\n"), expect("A4 LOGOUT\r\n"), send("A4 BAD no\r\n")});
  auto r = run(settings());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(server_->received(), kLogin + kSelect + kSearch + "A4 LOGOUT\r\n");
  EXPECT_FALSE(visitor_.handled);
}

TEST_F(ImapSession, BatchOfTheLowest25AndKnownFailuresLast) {
  std::string uids;
  // Unseen UIDs from 30 down to 1.
  for (int i = 30; i >= 1; --i) uids += " " + std::to_string(i);
  // 1 to 26 without 3, which failed before and finds no room; the server
  // sends no body for any of them.
  std::vector<ScriptStep> script = {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect),
                                    send(kSelectOk), expect(kSearch), send("* SEARCH" + uids + "\r\nA3 OK done\r\n")};
  std::string set, sent = kLogin + kSelect + kSearch;
  // UIDs 1 to 26 without 3 are 25 UIDs: 3 is avoided and moves to the end, beyond the 25 that fit.
  for (int i = 1; i <= 26; ++i) {
    if (i != 3) set += (set.empty() ? "" : ",") + std::to_string(i);
  }
  const std::string over = overview_cmd(4, set);
  script.push_back(expect(over));
  script.push_back(send(ok(4)));
  sent += over;
  // Body fetches follow the overview at A4, starting at tag A5.
  int tag = 5;
  for (int i = 1; i <= 26; ++i) {
    if (i == 3) continue;
    const std::string fetch = cmd(tag, "UID FETCH " + std::to_string(i) + " BODY.PEEK[]");
    script.push_back(expect(fetch));
    script.push_back(send(ok(tag)));
    sent += fetch;
    ++tag;
  }
  script.push_back(expect(cmd(tag, "LOGOUT")));
  // The server closes after LOGOUT without answering, and the check still succeeds.
  script.push_back(close_connection());
  sent += cmd(tag, "LOGOUT");
  start(script);
  visitor_.avoid = {3};
  auto r = run(settings());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(server_->received(), sent);
  // The server sends no body at all, so all 25 are missing.
  EXPECT_EQ(visitor_.missed.size(), 25u);
  // Those that failed before come after the others.
  EXPECT_EQ(mail::choose_batch({5, 1, 3}, {1}), (std::vector<uint32_t>{3, 5, 1}));
}

// Messages that could not be read before are left out unread while the
// server names the size they had then, or no size.
TEST_F(ImapSession, UnreadableMessagesAreLeftOutWhileTheirSizeStays) {
  const std::string m2 = "Subject: zwei\r\n\r\nneu\r\n";
  const std::string over = overview_cmd(4, "1,2,3,4"), f2 = cmd(5, "UID FETCH 2 BODY.PEEK[]"),
                    s2 = cmd(6, "UID STORE 2 +FLAGS (\\Seen)"), f4 = cmd(7, "UID FETCH 4 BODY.PEEK[]"),
                    s4 = cmd(8, "UID STORE 4 +FLAGS (\\Seen)"), out = cmd(9, "LOGOUT");
  const auto fetched = [](int tag, uint32_t uid, const std::string& m) {
    return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] " + literal(m) + ")\r\n" +
           ok(tag);
  };
  // UID 1 keeps its old size 30 and is skipped; UID 2 now has 22 bytes instead of 40 and is
  // fetched; UID 3 gets no overview line and is skipped; UID 4 was never unreadable and is
  // fetched.
  start({send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
         send("* SEARCH 1 2 3 4\r\nA3 OK done\r\n"), expect(over),
         send(overview(1, 1, 30, "") + overview(2, 2, m2.size(), "") + overview(4, 4, m2.size(), "") + ok(4)),
         expect(f2), send(fetched(5, 2, m2)), expect(s2), send(ok(6)), expect(f4), send(fetched(7, 4, m2)),
         expect(s4), send(ok(8)), expect(out), send("* BYE\r\n" + ok(9))});
  visitor_.unreadable = {{1, 30}, {2, 40}, {3, 50}};
  auto r = run(settings());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(server_->received(), kLogin + kSelect + kSearch + over + f2 + s2 + f4 + s4 + out);
  ASSERT_EQ(visitor_.mails.size(), 2u);
  EXPECT_EQ(visitor_.mails[0].uid, 2u);
  EXPECT_EQ(visitor_.mails[0].size, m2.size());
  // Messages skipped in this way are neither reported as left out nor as missing.
  EXPECT_TRUE(visitor_.left.empty());
  EXPECT_TRUE(visitor_.missed.empty());
}

// Message 2 of three fails in one way; 1 and 3 are fetched and marked, 2 is
// named with its header lines and the reason, and stays unseen.
struct OneBadCase {
  // The case's label for SCOPED_TRACE.
  const char* name;
  size_t size2;         // the size the server names for message 2
  std::string answer2;  // its answer to the fetch of message 2, if asked
  bool reconnect;       // the stream is unusable after it
  // The exact reason the visitor must receive through left_out.
  std::string reason;
  uint32_t validity2 = 42;  // UIDVALIDITY of the new connection
};

// Six ways for message 2 to fail; message 1 is always fetched and stored first, on tags A5 and A6.
TEST_F(ImapSession, OneMessageIsLeftOutAndTheOthersAreFetched) {
  const std::string m1 = "Subject: eins\r\n\r\na\r\n", m3 = "Subject: drei\r\n\r\nc\r\n";
  const std::string h1 = "Subject: eins\r\n\r\n", h2 = "Subject: zwei\r\nFrom: Z <z@example.org>\r\n\r\n",
                    h3 = "Subject: drei\r\n\r\n";
  const auto fetched = [](int tag, uint32_t uid, const std::string& m) {
    return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] " + literal(m) + ")\r\n" +
           ok(tag);
  };
  const std::string parse = "Unverständliche Antwort des Mailservers: ";
  // 500 bytes exceeds the max_literal of 200 set below, so the first case never fetches message 2;
  // the NO case keeps the connection, and the other cases break it.
  const std::vector<OneBadCase> cases = {
      {"larger than a literal may be", 500, "", false, "zu groß: 500 Byte"},
      {"refused", 30, "A7 NO [SERVERBUG] Internal error\r\n", false,
       "Der Mailserver lehnt ab: [SERVERBUG] Internal error"},
      {"a literal larger than named", 30, "* 2 FETCH (UID 2 BODY[] {500}\r\n", true,
       parse + "Literal mit 500 Byte ist zu groß"},
      {"not understood", 30, "* 2 FETCH UID 2\r\n", true, parse + "FETCH-Antwort ohne Attributliste"},
      {"cut off", 30, "* 2 FETCH (UID 2 BODY[] {99}\r\nab", true, parse + "Verbindung mitten in einem Literal beendet"},
      {"a new connection under another UIDVALIDITY", 30, "* 2 FETCH UID 2\r\n", true,
       parse + "FETCH-Antwort ohne Attributliste", 43},
  };
  mail::ImapLimits limits;
  limits.max_literal = 200;
  // The literal limit reaches the session through the connector.
  const MailConnector small = MailConnector::trusting_only_for_tests(ca_, 3000, 3000, {}, limits);
  for (const OneBadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty record.
    visitor_ = Recorder();
    std::vector<ScriptStep> first = {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect),
                                     send(kSelectOk), expect(kSearch), send("* SEARCH 3 2 1\r\nA3 OK done\r\n"),
                                     expect(overview_cmd(4, "1,2,3")),
                                     send(overview(1, 1, m1.size(), h1) + overview(2, 2, c.size2, h2) +
                                          overview(3, 3, m3.size(), h3) + ok(4)),
                                     expect(cmd(5, "UID FETCH 1 BODY.PEEK[]")), send(fetched(5, 1, m1)),
                                     expect(cmd(6, "UID STORE 1 +FLAGS (\\Seen)")), send(ok(6))};
    std::string sent = kLogin + kSelect + kSearch + overview_cmd(4, "1,2,3") + cmd(5, "UID FETCH 1 BODY.PEEK[]") +
                       cmd(6, "UID STORE 1 +FLAGS (\\Seen)");
    std::vector<std::vector<ScriptStep>> scripts;
    // The next free tag after the store of message 1.
    int tag = 7;
    // An empty answer means the client never asks for message 2.
    if (!c.answer2.empty()) {
      first.push_back(expect(cmd(tag, "UID FETCH 2 BODY.PEEK[]")));
      first.push_back(send(c.answer2));
      sent += cmd(tag++, "UID FETCH 2 BODY.PEEK[]");
    }
    std::vector<ScriptStep>* rest = &first;
    // After a broken stream the server closes, and a second connection logs in and selects again;
    // its tags start at A1, so A3 follows.
    if (c.reconnect) {
      first.push_back(close_connection());
      scripts.push_back(first);
      // The new SELECT answer may carry another UIDVALIDITY.
      const std::string select_ok = "* OK [UIDVALIDITY " + std::to_string(c.validity2) + "] UIDs valid\r\nA2 OK done\r\n";
      scripts.push_back({send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(select_ok)});
      rest = &scripts.back();
      sent += kLogin + kSelect;
      tag = 3;
    }
    // Message 3 is fetched only when the UIDVALIDITY is still 42; under 43 the old UIDs no longer
    // apply and nothing more is sent.
    if (c.validity2 == 42) {
      const std::string f3 = cmd(tag, "UID FETCH 3 BODY.PEEK[]"), s3 = cmd(tag + 1, "UID STORE 3 +FLAGS (\\Seen)"),
                        out = cmd(tag + 2, "LOGOUT");
      rest->insert(rest->end(), {expect(f3), send(fetched(tag, 3, m3)), expect(s3), send(ok(tag + 1)), expect(out),
                                 send("* BYE\r\n" + ok(tag + 2))});
      sent += f3 + s3 + out;
    }
    // Without a reconnect the whole case runs on one connection.
    if (!c.reconnect) scripts.push_back(first);
    // The scripts serve one connection each, in order.
    server_ = std::make_unique<FakeImapServer>(dir_->path(), scripts);
    auto r = run(settings(), small);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(server_->received(), sent);
    std::vector<uint32_t> handled;
    for (const RawMail& m : visitor_.mails) handled.push_back(m.uid);
    // Under UIDVALIDITY 43 only message 1 arrives.
    EXPECT_EQ(handled, c.validity2 == 42 ? (std::vector<uint32_t>{1, 3}) : (std::vector<uint32_t>{1}));
    ASSERT_EQ(visitor_.left.size(), 1u);
    EXPECT_EQ(visitor_.left[2].first, h2);
    EXPECT_EQ(visitor_.left[2].second, c.reason);
    // Left out and missing are separate reports; message 2 appears only as left out.
    EXPECT_TRUE(visitor_.missed.empty());
    // The server is torn down before the next case starts its own.
    server_.reset();
  }
}

// Sizes and names not understood: the messages are fetched all the same
// over a new connection.
TEST_F(ImapSession, WithoutSizesAndNamesEachMessageIsFetchedOverANewConnection) {
  // The overview answer names a size that is not a number, and the server closes after it.
  const std::string m1 = "Subject: eins\r\n\r\na\r\n", m2 = "Subject: zwei\r\n\r\nb\r\n";
  const std::vector<ScriptStep> first = {
      send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
      send("* SEARCH 1 2\r\nA3 OK done\r\n"), expect(overview_cmd(4, "1,2")),
      send("* 1 FETCH (UID 1 RFC822.SIZE x)\r\n"), close_connection()};
  // On the new connection no overview is requested; each message is fetched and stored directly,
  // from tag A3 on.
  const std::vector<ScriptStep> second = {
      send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk),
      expect(cmd(3, "UID FETCH 1 BODY.PEEK[]")), send("* 1 FETCH (UID 1 BODY[] " + literal(m1) + ")\r\n" + ok(3)),
      expect(cmd(4, "UID STORE 1 +FLAGS (\\Seen)")), send(ok(4)),
      expect(cmd(5, "UID FETCH 2 BODY.PEEK[]")), send("* 2 FETCH (UID 2 BODY[] " + literal(m2) + ")\r\n" + ok(5)),
      expect(cmd(6, "UID STORE 2 +FLAGS (\\Seen)")), send(ok(6)), expect(cmd(7, "LOGOUT")), send(ok(7))};
  server_ = std::make_unique<FakeImapServer>(dir_->path(), std::vector<std::vector<ScriptStep>>{first, second});
  auto r = run(settings());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(visitor_.mails.size(), 2u);
  EXPECT_EQ(visitor_.mails[1].bytes, m2);
  EXPECT_TRUE(visitor_.left.empty());
}

// A server that breaks on every message: the check opens kReconnects new
// connections, then ends with what it has; the rest waits for the next check.
TEST_F(ImapSession, NewConnectionsAreFewPerCheck) {
  // A FETCH answer without a list breaks the stream, and the server closes.
  const auto broken = [](int tag, uint32_t uid) {
    return std::vector<ScriptStep>{expect(cmd(tag, "UID FETCH " + std::to_string(uid) + " BODY.PEEK[]")),
                                   send("* " + std::to_string(uid) + " FETCH UID\r\n"), close_connection()};
  };
  std::vector<ScriptStep> first = {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect),
                                   send(kSelectOk), expect(kSearch), send("* SEARCH 1 2 3 4\r\nA3 OK done\r\n"),
                                   expect(overview_cmd(4, "1,2,3,4")), send(ok(4))};
  const auto b1 = broken(5, 1);
  first.insert(first.end(), b1.begin(), b1.end());
  std::vector<std::vector<ScriptStep>> scripts = {first};
  for (uint32_t uid : {2u, 3u}) {
    std::vector<ScriptStep> again = {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk)};
    const auto b = broken(3, uid);
    again.insert(again.end(), b.begin(), b.end());
    scripts.push_back(again);
  }
  // Ties the three scripts above to the limit: one connection plus kReconnects new ones.
  static_assert(mail::kReconnects == 2);
  // A fourth connection would be answered; none is opened.
  scripts.push_back({send(kGreeting), expect(kLogin), send(kLoginOk)});
  server_ = std::make_unique<FakeImapServer>(dir_->path(), scripts);
  auto r = run(settings());
  // Running out of reconnects still ends the check with success.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(visitor_.mails.empty());
  EXPECT_EQ(visitor_.left.size(), 3u);
  // Message 4 was never tried, so it is neither handled nor left out and stays unseen for the next
  // check.
  EXPECT_FALSE(visitor_.left.count(4));
  EXPECT_EQ(server_->received(), kLogin + kSelect + kSearch + overview_cmd(4, "1,2,3,4") +
                                     cmd(5, "UID FETCH 1 BODY.PEEK[]") + kLogin + kSelect +
                                     cmd(3, "UID FETCH 2 BODY.PEEK[]") + kLogin + kSelect +
                                     cmd(3, "UID FETCH 3 BODY.PEEK[]"));
}

// One scripted failure with the error text it must produce.
struct FailureCase {
  const char* name;
  std::vector<ScriptStep> script;
  std::string error;     // exact text, or the start of it when `prefix`
  bool prefix = false;
};

TEST_F(ImapSession, EveryFailureForm) {
  const std::string body = "Subject: x\r\n\r\nx\r\n";
  // The texts show where the step prefixes apply: greeting and login failures mostly under
  // "Anmeldung fehlgeschlagen", SELECT under the folder name, and later steps bare; the cut-off
  // literal reconnects to a server that has no second script, so the refused connection becomes
  // the error.
  const std::vector<FailureCase> cases = {
      {"bad greeting", {send("Hallo Welt\r\n")},
       "Unverständliche Antwort des Mailservers: unbekannter Status „WELT“"},
      {"greeting with bare LF", {send("* OK hi\n")},
       "Unverständliche Antwort des Mailservers: unerwartetes LF im Antworttext"},
      {"closed before the greeting", {close_connection()}, "Anmeldung fehlgeschlagen: ", true},
      {"login NO",
       {send(kGreeting), expect(kLogin), send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
       "Anmeldung fehlgeschlagen: Der Mailserver lehnt ab: [AUTHENTICATIONFAILED] Authentication failed."},
      {"login BAD", {send(kGreeting), expect(kLogin), send("A1 BAD Error in IMAP command\r\n")},
       "Anmeldung fehlgeschlagen: Der Mailserver weist den Befehl zurück: Error in IMAP command"},
      {"closed during login", {send(kGreeting), expect(kLogin), close_connection()},
       "Anmeldung fehlgeschlagen: Der Mailserver hat die Verbindung beendet. Bitte später erneut versuchen."},
      {"select NO",
       {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send("A2 NO Mailbox doesn't exist\r\n")},
       "Ordner „INBOX“: Der Mailserver lehnt ab: Mailbox doesn't exist"},
      {"search BAD",
       {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
        send("A3 BAD [CLIENTBUG] nope\r\n")},
       "Der Mailserver weist den Befehl zurück: [CLIENTBUG] nope"},
      {"search with a bad UID",
       {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
        send("* SEARCH 1 x\r\nA3 OK\r\n")},
       "Unverständliche Antwort des Mailservers: ungültige UID in einer SEARCH-Antwort"},
      {"overview NO",
       {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
        send("* SEARCH 1\r\nA3 OK\r\n"), expect(overview_cmd(4, "1")), send("A4 NO gone\r\n")},
       "Der Mailserver lehnt ab: gone"},
      {"store NO",
       {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
        send("* SEARCH 1\r\nA3 OK\r\n"), expect(overview_cmd(4, "1")), send("A4 OK\r\n"),
        expect("A5 UID FETCH 1 BODY.PEEK[]\r\n"), send("* 1 FETCH (UID 1 BODY[] " + literal(body) + ")\r\nA5 OK\r\n"),
        expect("A6 UID STORE 1 +FLAGS (\\Seen)\r\n"), send("A6 NO [READ-ONLY] read-only\r\n")},
       "Der Mailserver lehnt ab: [READ-ONLY] read-only"},
      {"closed during a \\Seen store",
       {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
        send("* SEARCH 1\r\nA3 OK\r\n"), expect(overview_cmd(4, "1")), send("A4 OK\r\n"),
        expect("A5 UID FETCH 1 BODY.PEEK[]\r\n"), send("* 1 FETCH (UID 1 BODY[] " + literal(body) + ")\r\nA5 OK\r\n"),
        expect("A6 UID STORE 1 +FLAGS (\\Seen)\r\n"), close_connection()},
       "Der Mailserver hat die Verbindung beendet. Bitte später erneut versuchen."},
      {"cut off inside a literal, and no new connection",
       {send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
        send("* SEARCH 1\r\nA3 OK\r\n"), expect(overview_cmd(4, "1")), send("A4 OK\r\n"),
        expect("A5 UID FETCH 1 BODY.PEEK[]\r\n"), send("* 1 FETCH (UID 1 BODY[] {99}\r\nab"), close_connection()},
       "Mailserver nicht erreichbar: Der Server lehnt die Verbindung ab. Bitte Adresse und Port prüfen."},
      {"a tag that was never sent", {send(kGreeting), expect(kLogin), send("A7 OK\r\n")},
       "Anmeldung fehlgeschlagen: Unverständliche Antwort des Mailservers: Antwort mit fremdem Kennzeichen „A7“"},
      {"timeout in the greeting", {hang()},
       "Verbindungsfehler: Zeitüberschreitung: Der Server antwortet nicht. Bitte später erneut versuchen."},
      {"timeout after login", {send(kGreeting), expect(kLogin), hang()},
       "Anmeldung fehlgeschlagen: Verbindungsfehler: Zeitüberschreitung: Der Server antwortet nicht. Bitte "
       "später erneut versuchen."},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    visitor_ = Recorder();
    start(c.script);
    const auto began = std::chrono::steady_clock::now();
    // A 500 ms I/O timeout keeps both hang cases short.
    auto r = run(settings(), connector(500));
    ASSERT_FALSE(r.ok());
    if (c.prefix) {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // No case may wait out the full 3-second default.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    server_.reset();
  }
}

// A connection closed in answer to LOGOUT does not turn a finished check into a failure.
TEST_F(ImapSession, ClosedDuringLogoutStillSucceeds) {
  start({send(kGreeting), expect(kLogin), send(kLoginOk), expect(kSelect), send(kSelectOk), expect(kSearch),
         send("* SEARCH\r\nA3 OK\r\n"), expect("A4 LOGOUT\r\n"), close_connection()});
  auto r = run(settings());
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(ImapSession, FolderAndValuesAreTrimmedQuotedAndChecked) {
  // The folder loses its surrounding spaces and tab, and its quote marks are escaped in SELECT.
  start({send(kGreeting), expect(kLogin), send(kLoginOk), expect("A2 SELECT \"Archiv \\\"alt\\\"\"\r\n"),
         send("A2 NO no such\r\n")});
  // Spaces around the host are trimmed as well.
  MailSettings s = settings(" 127.0.0.1 ");
  s.folder = " Archiv \"alt\"\t";
  auto r = run(s);
  ASSERT_FALSE(r.ok());
  // The error names the trimmed folder without escapes.
  EXPECT_EQ(r.error(), "Ordner „Archiv \"alt\"“: Der Mailserver lehnt ab: no such");

  // An empty password is still sent, as "".
  start({send(kGreeting), expect("A1 LOGIN \"ich\" \"\"\r\n"), send(kLoginOk), expect(kSelect), close_connection()});
  s = settings();
  s.password = "";
  s.folder = "INBOX";
  r = run(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Ordner „INBOX“: Der Mailserver hat die Verbindung beendet. Bitte später erneut versuchen.");

  start({send(kGreeting), expect(kLogin), send(kLoginOk)});
  s = settings();
  // A folder with LF cannot be quoted, so the check fails after LOGIN without sending SELECT.
  s.folder = "a\nb";
  r = run(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Ordner „a\nb“: Ungültige Angabe: ", 0), 0u) << r.error();
  EXPECT_EQ(server_->received(), kLogin);
}

// A blank host or user fails before any connection; no server runs here, so the port is 1.
TEST_F(ImapSession, NothingIsOpenedWithoutHostOrUser) {
  MailSettings s = settings(" \t");
  EXPECT_EQ(run(s).error(), "Bitte Server, Benutzer und Passwort angeben");
  s = settings();
  s.user = "  ";
  EXPECT_EQ(run(s).error(), "Bitte Server, Benutzer und Passwort angeben");
}

TEST_F(ImapSession, ConnectionFailures) {
  // Refused: a port that nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  MailSettings s = settings();
  s.port = ntohs(addr.sin_port);
  EXPECT_EQ(run(s).error(), "Mailserver nicht erreichbar: Der Server lehnt die Verbindung ab. Bitte Adresse und Port prüfen.");

  // A server that answers without TLS, as on the plain IMAP port.
  {
    // A plain listener that greets in clear text, as a server without TLS on that port would.
    const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_port = 0;
    ::bind(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(plain, 1);
    ::getsockname(plain, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread greeter([plain] {
      const int c = ::accept(plain, nullptr, nullptr);
      if (c < 0) return;
      const std::string hello = "* OK [CAPABILITY IMAP4rev1 STARTTLS] Dovecot ready.\r\n";
      (void)!::write(c, hello.data(), hello.size());
      char buf[4096];
      // Reads until the client closes, so the client's handshake bytes are consumed and the thread
      // ends.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
    s.port = ntohs(addr.sin_port);
    EXPECT_EQ(run(s).error(),
              "TLS-Fehler: Der Mailserver antwortet an diesem Port nicht verschlüsselt. Bitte den Port prüfen (meist "
              "993).");
    // Joined only after run has returned and the client has closed.
    greeter.join();
    ::close(plain);
  }

  // A name that no resolver knows; where none can be asked, the lookup fails
  // or runs out of time, in German all the same.
  {
    // `.invalid` is a reserved name that no resolver answers, and without a resolver the lookup
    // may also fail or time out, so three texts are accepted.
    const auto r = run(settings("nicht-vorhanden.invalid"), MailConnector::trusting_only_for_tests(ca_, 2000, 2000));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error() == "Mailserver nicht erreichbar: Der Servername ist unbekannt. Bitte den Servernamen prüfen." ||
                r.error() ==
                    "Mailserver nicht erreichbar: Der Servername lässt sich gerade nicht auflösen. Bitte die "
                    "Internetverbindung prüfen." ||
                r.error() == "Zeitüberschreitung beim Verbinden")
        << r.error();
  }

  // Not accepted in time: a listener whose queue is full.
  const int full = ::socket(AF_INET, SOCK_STREAM, 0);
  // A backlog of 0, filled by the four non-blocking connects below, leaves the next connect
  // unaccepted.
  addr.sin_port = 0;
  ::bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(full, 0);
  ::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  s.port = ntohs(addr.sin_port);
  const auto began = std::chrono::steady_clock::now();
  // A 400 ms connect timeout makes the wait measurable.
  auto r = mail::fetch_unseen_mail(s, MailConnector::trusting_only_for_tests(ca_, 400, 400), visitor_);
  const auto took = std::chrono::steady_clock::now() - began;
  for (int c : fillers) ::close(c);
  ::close(full);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Zeitüberschreitung beim Verbinden");
  // The lower bound leaves 50 ms of margin under the timeout; the upper bound shows the wait ended
  // on that timeout.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(ImapSession, TlsNeedsTheRightNameAndAKnownRoot) {
  // A certificate for another host.
  TempDir other;
  // The certificate names only falsch.example, while the client connects to 127.0.0.1.
  ASSERT_TRUE(make_mail_certs(other.path(), "DNS:falsch.example"));
  server_ = std::make_unique<FakeImapServer>(other.path(), std::vector<ScriptStep>{send(kGreeting)});
  auto r = mail::fetch_unseen_mail(settings(), MailConnector::trusting_only_for_tests(read_file(other.path() / "ca.pem"), 3000, 3000), visitor_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "TLS-Fehler: Das Zertifikat des Mailservers ist nicht vertrauenswürdig (für einen anderen Servernamen "
            "ausgestellt). Bitte den Servernamen prüfen.");
  server_.reset();

  // Our CA in the place where OpenSSL looks for the system's roots: the
  // system would trust it, the program does not.
  start({send(kGreeting)});
  const std::string ca_file = (dir_->path() / "ca.pem").string();
  ASSERT_EQ(setenv("SSL_CERT_FILE", ca_file.c_str(), 1), 0);
  {
    // First proves that the default store really trusts the test CA, so the refusal below comes
    // from the program's own roots.
    X509_STORE* system = X509_STORE_new();
    ASSERT_EQ(X509_STORE_set_default_paths(system), 1);
    FILE* f = fopen((dir_->path() / "server.pem").c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, system, cert, nullptr);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << "the system store should trust the test CA";
    X509_STORE_CTX_free(ctx);
    X509_free(cert);
    X509_STORE_free(system);
  }
  r = mail::fetch_unseen_mail(settings(), MailConnector::standard(), visitor_);
  // Unset before the assertions, so a failing ASSERT cannot leave the variable set for later
  // tests.
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "TLS-Fehler: Das Zertifikat des Mailservers ist nicht vertrauenswürdig (von einer unbekannten Stelle "
            "ausgestellt). Bitte den Servernamen prüfen.");
  // The handshake never completed on the server side.
  EXPECT_FALSE(server_->handshake_done());
}

TEST(MailConnection, ServerNamesAndBuiltInRoots) {
  // A trailing dot, an underscore and an IPv6 literal are accepted.
  for (const char* good : {"imap.example.org", "localhost", "a-b.c_d.de", "127.0.0.1", "::1", "mail.example.org."}) {
    EXPECT_TRUE(mail::valid_server_name(good)) << good;
  }
  // Refused: empty names, spaces, a hyphen at either end of a label, empty labels, non-ASCII, an
  // IPv6 zone and a slash.
  for (const char* bad : {"", "a b", "-a.de", "a-.de", "a..de", "ü.de", "::1%lo", "a/b"}) {
    EXPECT_FALSE(mail::valid_server_name(bad)) << bad;
  }
  // The built-in roots number more than 50, and the first one is PEM text.
  EXPECT_GT(mail::builtin_root_count(), 50u);
  EXPECT_EQ(mail::builtin_root_pem(0).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

}  // namespace
}  // namespace pelvarix::testing
