// The mail import against a real Dovecot on 127.0.0.1 (started by the
// Mail.DovecotStart fixture, see mail.cmake): notes, batches and \Seen flags.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/commands/dispatcher.h"
#include "app/mail/import.h"
#include "app/state/app_state.h"
#include "core/json/value.h"
#include "core/mail/settings.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/mail_records.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/number_text.h"
#include "core/util/unicode.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

// Reads the fixture's state file named by PELVARIX_DOVECOT_STATE as key=value lines. A line
// starting with "absent " stores its remainder under "absent". Without the variable the map is
// empty, and SetUp then fails on the missing port instead of skipping.
std::map<std::string, std::string> read_state() {
  std::map<std::string, std::string> facts;
  const char* path = std::getenv("PELVARIX_DOVECOT_STATE");
  if (!path) return facts;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("absent ", 0) == 0) facts["absent"] = line.substr(7);
    const size_t eq = line.find('=');
    // Only the first '=' splits the line, so values may contain '='. A later line with the same
    // key overwrites the earlier one.
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

// Shell used by check_mail. emit records events under a mutex because OneCheckAtATime emits from
// three threads at once. run_task runs the task immediately on the calling thread, and cache_dir
// always fails.
class RecordingShell final : public state::ShellPort {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, std::move(payload));
  }
  void notify(std::string_view, std::string_view) override {}
  Result<std::filesystem::path, std::string> cache_dir() override { return Err{std::string("none")}; }
  Result<void, state::OpenFailure> open_path(const std::filesystem::path&) override { return {}; }
  void run_task(std::function<void()> task) override { task(); }
  // The tests expect one "data-changed" event for each check that made notes, and none for a check
  // that made none.
  size_t count(std::string_view event) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == event; }));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// Turns every "\n" into "\r\n". Text that already has "\r\n" would get an extra "\r", so callers
// pass only bare "\n" or append CRLF text after the call.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

// A relay on 127.0.0.1 between the mail check and Dovecot, one connection
// at a time, that counts the bytes the server sends.
class CountingRelay {
 public:
  // Binding to port 0 lets the system choose a free loopback port, which getsockname then reads
  // back. On any failure port_ stays 0 and no thread starts; the tests check for this with
  // ASSERT_NE(relay.port(), 0).
  explicit CountingRelay(uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ ends the loops in serve and relay within one 50 ms poll timeout, so join
  // returns. The listening socket is closed only after the thread has finished.
  ~CountingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  uint16_t port() const { return port_; }
  uint64_t from_server() const { return from_server_; }

 private:
  // Accepts one client at a time and relays it until it ends before accepting the next. Each
  // accepted client gets its own new connection to the target port. from_server_ is never reset,
  // so it accumulates across all connections.
  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 50 ms timeout lets the loop recheck stop_ even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(target_);
      if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) relay(client, server);
      if (server >= 0) ::close(server);
      ::close(client);
    }
  }
  // Copies whatever is readable in either direction until a read returns 0 or fails, or a send
  // fails. Only bytes read from the server side (index 1) are added to from_server_.
  void relay(int client, int server) {
    char buf[65536];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (i == 1) from_server_ += static_cast<uint64_t>(n);
        // send may accept fewer bytes than requested, so the loop continues until all n are sent.
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(i == 0 ? server : client, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  const uint16_t target_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the relay thread adds to it while the test thread reads it between checks.
  std::atomic<uint64_t> from_server_{0};
  std::thread thread_;
};

// SetUp skips when the state file reports Dovecot as absent. Otherwise it gives each test an empty
// folder named after the test, opens a new store in a temporary directory, and saves settings that
// point at the server.
class Dovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    facts_ = read_state();
    if (facts_.count("absent")) GTEST_SKIP() << "Dovecot test server not available: " << facts_["absent"];
    ASSERT_TRUE(facts_.count("port")) << "the Mail.DovecotStart fixture did not start Dovecot "
                                         "(run through ctest, or set PELVARIX_DOVECOT_STATE)";
    // Folder name is "T" plus the test name; on disk the folder is that name with a leading dot
    // under the maildir.
    folder_ = "T" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    box_ = std::filesystem::path(facts_["maildir"]) / ("." + folder_);
    // Starts from an empty folder even if an earlier run left messages behind.
    std::filesystem::remove_all(box_);
    for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(box_ / sub);
    // The test process created the directories, so ownership passes to the uid and gid from the
    // state file.
    chown_all(box_);

    auto s = Store::open(tmp_.path() / "data");
    ASSERT_TRUE(s.ok()) << s.error().text();
    state_ = std::make_unique<state::AppState>(std::move(s).value());
    // The password lives in the secret store, not in the record.
    ASSERT_TRUE(state_->secrets().set(*state_, state::kMailPasswordSecret, facts_["password"]).ok());
    MailSettings m;
    m.host = "127.0.0.1";
    m.port = static_cast<uint16_t>(std::stoi(facts_["port"]));
    m.user = facts_["user"];
    m.folder = folder_;
    save(m);
  }
  void TearDown() override {
    if (!box_.empty()) std::filesystem::remove_all(box_);
  }

  // Changes the owner of p and of everything under it. An ASSERT failing in this void helper only
  // returns from the helper, so callers carry on afterwards.
  void chown_all(const std::filesystem::path& p) {
    const uid_t uid = static_cast<uid_t>(std::stoul(facts_["uid"]));
    const gid_t gid = static_cast<gid_t>(std::stoul(facts_["gid"]));
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(p)) ASSERT_EQ(::chown(e.path().c_str(), uid, gid), 0);
  }
  void save(const MailSettings& m) {
    ASSERT_TRUE(state_->with_store([&](Store& st) { return store_mail_settings(st, m); }).ok());
  }
  MailSettings settings() { return state_->with_store([](Store& st) { return load_mail_settings(st); }); }

  // The program ends and starts again on the same store.
  void restart() {
    // The old state is destroyed before the store is opened again, so two states never hold the
    // same store at once.
    state_.reset();
    auto s = Store::open(tmp_.path() / "data");
    ASSERT_TRUE(s.ok()) << s.error().text();
    state_ = std::make_unique<state::AppState>(std::move(s).value());
  }

  // The lastError that the page's mail tab gets and shows.
  std::optional<std::string> page_mail_error() {
    // Dispatches "mail_settings" the way the page does and reads lastError from the JSON answer. A
    // null or absent lastError, or an unparsable body, gives nullopt. The tests expect that giving
    // this report ends the naming of a failed message on later checks.
    std::optional<std::string> body;
    commands::dispatch(commands::Context{&shell_, state_.get()},
                       commands::Request::json("mail_settings", "{}", commands::Responder([&](commands::Answer a) {
                                                 EXPECT_TRUE(a.ok) << a.body;
                                                 body = a.body;
                                               })));
    // body is set only inside the responder; if the responder was not called by the time dispatch
    // returned, the test fails here.
    if (!body) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    auto v = json::parse(*body);
    if (!v.ok()) return std::nullopt;
    const json::Value* e = v.value().find("lastError");
    if (!e || e->is_null()) return std::nullopt;
    return e->s;
  }

  // Delivers an unseen message; names sort in delivery order, so UIDs follow it.
  void deliver(const std::string& raw) {
    char name[64];
    // Maildir file name built from a ten-digit time of 1700000000 plus the counter. The first two
    // messages are "1700000000.M0P1.pelvarix" and "1700000001.M1P1.pelvarix", which sort in
    // delivery order.
    std::snprintf(name, sizeof name, "%010d.M%dP1.pelvarix", 1700000000 + delivered_, delivered_);
    ++delivered_;
    const auto tmp = box_ / "tmp" / name;
    // Written under tmp and then renamed into new, so the server never sees a half-written file.
    write_file(tmp, raw);
    std::filesystem::permissions(tmp, std::filesystem::perms(0644));
    chown_all(box_ / "tmp");
    std::filesystem::rename(tmp, box_ / "new" / name);
  }

  // UID -> seen, as Dovecot reports the flags.
  void doveadm(const std::string& args) {
    // Runs doveadm with the fixture's configuration and discards its output; only the exit status
    // is checked. Callers quote each argument in single quotes themselves.
    const std::string cmd = "doveadm -c '" + facts_["conf"] + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void mark_all_unseen() { doveadm("flags remove -u '" + facts_["user"] + "' '\\Seen' mailbox '" + folder_ + "' all"); }

  // Parses the output of doveadm fetch. A "uid: N" line starts an entry as unseen, and the
  // following "flags:" line marks it seen if it contains \Seen. For four messages with only the
  // first unread, the result is {{1,false},{2,true},{3,true},{4,true}}. Error output is merged
  // into the stream but matches neither prefix.
  std::map<int, bool> seen_flags() {
    const std::string cmd = "doveadm -c '" + facts_["conf"] + "' fetch -u '" + facts_["user"] +
                            "' 'uid flags' mailbox '" + folder_ + "' all 2>&1";
    std::map<int, bool> out;
    FILE* p = popen(cmd.c_str(), "r");
    // If popen fails, the result is an empty map, which the tests' comparisons then reject.
    if (!p) return out;
    char line[512];
    int uid = 0;
    while (fgets(line, sizeof line, p)) {
      const std::string l(line);
      if (l.rfind("uid: ", 0) == 0) {
        uid = std::stoi(l.substr(5));
        out[uid] = false;
      } else if (l.rfind("flags:", 0) == 0) {
        out[uid] = l.find("\\Seen") != std::string::npos;
      }
    }
    pclose(p);
    return out;
  }
  size_t count_seen() {
    size_t n = 0;
    for (const auto& [uid, seen] : seen_flags()) n += seen ? 1 : 0;
    return n;
  }

  mail::MailConnector connector(mail::ImapLimits limits = {}) {
    // Trusts only the fixture's CA file. 5000 and 10000 are passed as given, and limits defaults
    // to a default-built ImapLimits.
    return mail::MailConnector::trusting_only_for_tests(read_file(facts_["ca"]), 5000, 10000, {}, limits);
  }
  int64_t scalar(const std::string& sql) {
    // The query runs under the state's lock.
    auto g = state_->lock();
    return query_int(g.store(), sql);
  }
  int64_t notes_titled(const std::string& title) {
    return scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND title = '" + title + "'");
  }

  std::map<std::string, std::string> facts_;
  std::string folder_;
  std::filesystem::path box_;
  // Never reset within a test, so file names keep increasing even after a test recreates the
  // folder.
  int delivered_ = 0;
  TempDir tmp_;
  // Declared after tmp_, so it is destroyed before the temporary directory goes away.
  std::unique_ptr<state::AppState> state_;
  RecordingShell shell_;
};

// A multipart/related message whose HTML refers to an inline PNG by cid. Its subject carries an
// encoded word plus the @, # and ! markers that ThirtyMessages checks.
const std::string kInline = crlf(
    "From: Erika Muster <erika@example.org>\n"
    "Subject: =?UTF-8?Q?Angebot_M=C3=BCller?= @arbeit #kunde #Projekt_X !morgen\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/related; boundary=\"r\"\n\n"
    "--r\nContent-Type: text/html; charset=utf-8\n\n"
    "<p>Siehe <img src=\"cid:logo@pelvarix\" alt=\"Logo\"></p>\n"
    "--r\nContent-Type: image/png\nContent-ID: <logo@pelvarix>\nContent-Transfer-Encoding: base64\n\n"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==\n"
    "--r--\n");

// Thirty unseen messages. The expected counts of 25, then 5, then 0 show the first check stopping
// at 25, with the rest taken by the next check.
TEST_F(Dovecot, ThirtyMessagesBecomeNotesInTwoChecks) {
  const std::string arbeit =
      state_->with_store([](Store& st) { return create_notebook(st, "Arbeit", std::nullopt, std::nullopt)->id; });
  const int64_t notes_before = scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0");
  deliver(kInline);
  deliver(crlf("From: b@example.org\nSubject: Rechnung\nContent-Type: multipart/mixed; boundary=\"m\"\n\n"
               "--m\nContent-Type: text/plain\n\nAnbei.\n"
               "--m\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Disposition: attachment\n"
               "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQ=\n--m--\n"));
  for (int i = 3; i <= 30; ++i) deliver(crlf("Subject: Nachricht " + std::to_string(i) + "\n\nText " + std::to_string(i) + "\n"));

  auto first = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), 25);
  EXPECT_EQ(shell_.count("data-changed"), 1u);
  auto flags = seen_flags();
  ASSERT_EQ(flags.size(), 30u);
  // UIDs follow delivery order, so exactly the first 25 delivered messages are seen.
  for (const auto& [uid, seen] : flags) EXPECT_EQ(seen, uid <= 25) << uid;
  EXPECT_EQ(settings().last_error, std::nullopt);
  EXPECT_TRUE(settings().last_check_at.has_value());

  auto second = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), 5);
  EXPECT_EQ(count_seen(), 30u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0"), notes_before + 30);

  auto third = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.value(), 0);
  // Three checks but only two events, because the third check made no notes.
  EXPECT_EQ(shell_.count("data-changed"), 2u);

  // The first message: notebook by name in any case, tags, reminder, the
  // inline image as an attachment in place, the sender in front.
  auto g = state_->lock();
  Store& st = g.store();
  // The title is the decoded subject with its markers removed.
  const std::string id = query_text(st, "SELECT id FROM notes WHERE title = 'Angebot Müller'");
  const auto note = get_note(st, id);
  ASSERT_TRUE(note.ok() && note->has_value());
  const Note& n = **note;
  EXPECT_EQ(n.notebook_id, arbeit);
  // Tag names sorted in a subquery before group_concat. "Projekt_X" comes before "kunde" because
  // uppercase ASCII sorts before lowercase.
  EXPECT_EQ(query_text(st, "SELECT group_concat(name, ',') FROM (SELECT t.name FROM tags t JOIN note_tags nt "
                           "ON nt.tag_id = t.id WHERE nt.note_id = '" + id + "' ORDER BY t.name)"),
            "Projekt_X,kunde");
  // The reminder is compared with what parse_subject makes of the same marker at the current time.
  EXPECT_EQ(n.reminder_at, parse_subject("x !morgen", now_ms()).reminder_at);
  const auto atts = list_attachments(st, id);
  ASSERT_TRUE(atts.ok());
  ASSERT_EQ(atts->size(), 1u);
  const Attachment& logo = atts->front();
  EXPECT_EQ(logo.mime, "image/png");
  // The inline image is stored under the name "Bild.png", although the message gives it no
  // filename.
  EXPECT_EQ(logo.name, "Bild.png");
  // The cid reference becomes att:<id> with a data-attachment-id, and a sender paragraph comes
  // first.
  EXPECT_EQ(n.content, "<p><em>Per E-Mail von erika@example.org</em></p><p>Siehe <img src=\"att:" + logo.id +
                           "\" data-attachment-id=\"" + logo.id + "\" alt=\"Logo\"></p>");
  // The second: the PDF as a link after the text.
  const std::string rid = query_text(st, "SELECT id FROM notes WHERE title = 'Rechnung'");
  const auto pdf = list_attachments(st, rid);
  ASSERT_TRUE(pdf.ok());
  ASSERT_EQ(pdf->size(), 1u);
  EXPECT_EQ((*get_note(st, rid))->content,
            "<p><em>Per E-Mail von b@example.org</em></p><p>Anbei.</p><p><a href=\"att:" + pdf->front().id +
                "\" data-attachment-id=\"" + pdf->front().id +
                "\" data-type=\"attachment\" rel=\"noopener noreferrer\">📎 r.pdf</a></p>");
  // A subject without an @ marker puts the note in the default notebook.
  EXPECT_EQ(query_text(st, "SELECT notebook_id FROM notes WHERE title = 'Nachricht 30'"),
            default_notebook(st)->id);
}

TEST_F(Dovecot, AMessageThatFailsStaysUnseenAndIsNamed) {
  std::string deep = "Subject: Tief\nContent-Type: multipart/mixed; boundary=b0\n\n";
  // Each level opens boundary b(i+1) inside b(i), 1001 levels deep, and none is ever closed.
  for (int i = 0; i < 1001; ++i) deep += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\n\n";
  deep = crlf(deep);  // too deep to be parsed
  // Its expected note title keeps the "##".
  const std::string kaputt = crlf("Subject: Kaputt ##\n\nb\n");  // "##" names no tag: a note
  deliver(deep);
  deliver(crlf("Subject: Gut eins\n\na\n"));
  deliver(kaputt);
  deliver(crlf("Subject: Gut zwei\n\nc\n"));
  // The relay sits between the connector and Dovecot so the bytes fetched can be measured per
  // round; the settings now use the relay's port.
  CountingRelay relay(static_cast<uint16_t>(std::stoi(facts_["port"])));
  ASSERT_NE(relay.port(), 0);
  MailSettings m = settings();
  m.port = relay.port();
  save(m);
  const std::string tief = "E-Mail nicht als Notiz übernommen: „Tief“ (nicht lesbar: zu viele MIME-Teile)";
  // The message that cannot be read is fetched once; it is named with its
  // reason by every check, also after a restart, until the page was given a
  // report that named it.
  uint64_t sent_before = 0;
  // Round 0 makes the three readable notes. Round 2 restarts the program. Round 3 first gives the
  // page its report, and from that check on last_error is expected to be cleared.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) restart();
    if (round == 3) {
      EXPECT_EQ(page_mail_error(), tief);
    }
    auto made = mail::check_mail(*state_, &shell_, connector());
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made.value(), round == 0 ? 3 : 0);
    // UID 1, the deep message, stays unseen in every round; the other three are seen.
    EXPECT_EQ(seen_flags(), (std::map<int, bool>{{1, false}, {2, true}, {3, true}, {4, true}}));
    EXPECT_EQ(settings().last_error, round < 3 ? std::optional<std::string>(tief) : std::nullopt);
    EXPECT_EQ(notes_titled("Kaputt ##"), 1);
    const uint64_t sent = relay.from_server() - sent_before;
    sent_before = relay.from_server();
    // Round 0 receives more than the deep message's size; later rounds receive less than half of
    // it, so the message is not fetched again.
    if (round == 0) EXPECT_GT(sent, deep.size());
    else EXPECT_LT(sent, deep.size() / 2);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND title LIKE 'Gut%'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_unreadable"), 1);

  // Under a new UIDVALIDITY it is another message: fetched and named again;
  // the note is known by its bytes.
  const int64_t validity = scalar("SELECT uid_validity FROM mail_unreadable");
  // The folder is recreated with the deep message and "Kaputt ##" again, then its UIDVALIDITY is
  // set to the old one plus 7, so every UID counts as new.
  std::filesystem::remove_all(box_);
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(box_ / sub);
  chown_all(box_);
  deliver(deep);
  deliver(kaputt);
  doveadm("mailbox update -u '" + facts_["user"] + "' --uid-validity " + std::to_string(validity + 7) + " '" +
          folder_ + "'");
  auto again = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(again.ok()) << again.error();
  // No notes: "Kaputt ##" is recognised by its bytes, and the deep message still cannot be read.
  EXPECT_EQ(again.value(), 0);
  EXPECT_EQ(settings().last_error, tief);
  EXPECT_EQ(notes_titled("Kaputt ##"), 1);
  // The unreadable record now sits under the new UIDVALIDITY, and the total is still one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_unreadable WHERE uid_validity = " + std::to_string(validity + 7)), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_unreadable"), 1);

  // Seen elsewhere before the page showed it: no longer named, nothing kept.
  doveadm("flags add -u '" + facts_["user"] + "' '\\Seen' mailbox '" + folder_ + "' 1");
  auto seen = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(seen.ok()) << seen.error();
  EXPECT_EQ(settings().last_error, std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_unreadable"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meta WHERE key = 'mail_unreadable_names'"), 0);
}

// A "#" word that can name no tag stays in the title; a long tag name is cut.
TEST_F(Dovecot, SubjectMarkersThatCannotBeTagsStillMakeANoteOnce) {
  // "Kunde_" plus 93 "ä"; with UTF-8 literals that is 6 + 93 × 2 = 192 bytes. The expected tag is
  // exactly this text, so the letter with its combining accent after it is dropped as a whole.
  std::string cut = "Kunde_";
  for (int i = 0; i < 93; ++i) cut += "\u00e4";
  struct Case {
    std::string subject;  // as sent
    std::string title;
    std::string tags;
  };
  const std::vector<Case> cases = {
      {"Abrechnung Juli ##", "Abrechnung Juli ##", ""},
      {"Abrechnung Juli =?UTF-8?Q?=23=E2=80=8B?=", "Abrechnung Juli #\u200B", ""},
      // The cut ends before the "q" with its accent, which stay together.
      {"Bericht @Arbeit #" + cut + "q\u0301nde", "Bericht", cut},
  };
  // Bodies large enough that a message fetched again shows in the bytes.
  const std::string text(20'000, 'x');
  for (const Case& c : cases) deliver(crlf("Subject: " + c.subject + "\n\n" + text + "\n"));
  CountingRelay relay(static_cast<uint16_t>(std::stoi(facts_["port"])));
  ASSERT_NE(relay.port(), 0);
  MailSettings m = settings();
  m.port = relay.port();
  save(m);
  uint64_t sent_before = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) restart();
    auto made = mail::check_mail(*state_, &shell_, connector());
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made.value(), round == 0 ? 3 : 0);
    EXPECT_EQ(seen_flags(), (std::map<int, bool>{{1, true}, {2, true}, {3, true}}));
    EXPECT_EQ(settings().last_error, std::nullopt);
    const uint64_t sent = relay.from_server() - sent_before;
    sent_before = relay.from_server();
    // Round 0 fetches all three bodies, more than 60,000 bytes; later rounds receive less than one
    // body.
    if (round == 0) EXPECT_GT(sent, 3 * text.size());
    else EXPECT_LT(sent, text.size());
    for (const Case& c : cases) {
      EXPECT_EQ(notes_titled(c.title), 1) << c.title;
      // Counts tag links per title: one for "Bericht", none for the two subjects whose "#" names
      // no tag.
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM note_tags nt JOIN notes n ON n.id = nt.note_id WHERE n.title = '" +
                       c.title + "'"),
                c.tags.empty() ? 0 : 1)
          << c.title;
    }
  }
  auto g = state_->lock();
  EXPECT_EQ(query_text(g.store(), "SELECT t.name FROM tags t JOIN note_tags nt ON nt.tag_id = t.id JOIN notes n "
                                  "ON n.id = nt.note_id WHERE n.title = 'Bericht'"),
            cut);
}

// A subject the parser would need minutes for (its encoded words never end)
// and the message behind it both arrive in one check within its budget.
TEST_F(Dovecot, AHostileSubjectDelaysNothing) {
  std::string subject;
  while (subject.size() < 1'000'000) subject += "=?a?Q?x ? ";
  // Not passed through crlf, because this text already uses "\r\n".
  deliver("From: a@example.org\r\nSubject: " + subject + "\r\n\r\nFalle\r\n");
  deliver(crlf("Subject: Gut dahinter\n\nText\n"));
  mail::CheckBudget budget;
  // Base and maximum are both set to 20,000 ms, and bytes_per_second to 0. Both messages are
  // expected as notes within this one check.
  budget.base_ms = budget.max_ms = 20'000;
  budget.bytes_per_second = 0;
  auto made = mail::check_mail(
      *state_, &shell_, mail::MailConnector::trusting_only_for_tests(read_file(facts_["ca"]), 5000, 10000, budget));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), 2);
  EXPECT_EQ(seen_flags(), (std::map<int, bool>{{1, true}, {2, true}}));
  EXPECT_EQ(settings().last_error, std::nullopt);
  EXPECT_EQ(notes_titled("Gut dahinter"), 1);
  // Its words that are no encoded words stay as typed, as far as a title holds them.
  std::string title = subject;
  (void)cut_title(title);
  EXPECT_EQ(state_->with_store([](Store& st) {
    return query_text(st, "SELECT title FROM notes WHERE deleted = 0 AND title LIKE '=?a?Q?x ? %'");
  }),
            trim_ws(title));
}

TEST_F(Dovecot, ATooLargeMessageIsLeftOutNamedAndBlocksNothing) {
  std::string big = crlf("From: Versand <versand@example.org>\nSubject: Katalog\n\n");
  while (big.size() < 10'000) big += "Seite um Seite des Katalogs.\r\n";
  deliver(crlf("Subject: Klein eins\n\na\n"));
  deliver(big);
  deliver(crlf("Subject: Klein zwei\n\nb\n"));
  mail::ImapLimits limits;
  limits.max_literal = 8'000;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto made = mail::check_mail(*state_, &shell_, connector(limits));
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made.value(), round == 0 ? 2 : 0);
    // The large message, UID 2, stays unseen while the messages on both sides of it are imported.
    EXPECT_EQ(seen_flags(), (std::map<int, bool>{{1, true}, {2, false}, {3, true}}));
    // The same error is expected in both rounds, with the size formatted by size_text.
    EXPECT_EQ(settings().last_error, "E-Mail nicht als Notiz übernommen: „Katalog“ (zu groß: " + size_text(big.size()) + ")");
  }
  EXPECT_EQ(notes_titled("Klein eins") + notes_titled("Klein zwei"), 2);
  EXPECT_EQ(notes_titled("Katalog"), 0);
  // Once it may be that large, it is imported.
  auto made = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), 1);
  EXPECT_EQ(notes_titled("Katalog"), 1);
  EXPECT_EQ(settings().last_error, std::nullopt);
}

TEST_F(Dovecot, AMessageWhoseNoteWouldBeTooLargeIsFetchedOnceAndNamedWithItsReason) {
  // 9 MB of text whose "<" and ">" become "&lt;" and "&gt;": about 36 MB of note.
  std::string big = crlf("From: Versand <versand@example.org>\nSubject: Riesig\nContent-Type: text/plain; charset=utf-8\n\n");
  // Each line is 74 "<", one ">" and CRLF, 77 bytes. Escaped, the 75 characters become 300 bytes,
  // four times as much; about 9 MB therefore grows past the 32 MB limit quoted in the error.
  const std::string line(74, '<');
  while (big.size() < 9'000'000) big += line + ">\r\n";
  deliver(big);
  deliver(crlf("Subject: Daneben\n\na\n"));
  CountingRelay relay(static_cast<uint16_t>(std::stoi(facts_["port"])));
  ASSERT_NE(relay.port(), 0);
  MailSettings m = settings();
  m.port = relay.port();
  save(m);
  uint64_t sent_before = 0;
  std::optional<std::string> first_error;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) restart();
    auto made = mail::check_mail(*state_, &shell_, connector());
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made.value(), round == 0 ? 1 : 0);
    // The large message stays unseen throughout; "Daneben" is imported and seen.
    EXPECT_EQ(seen_flags(), (std::map<int, bool>{{1, false}, {2, true}}));
    const uint64_t sent = relay.from_server() - sent_before;
    sent_before = relay.from_server();
    if (round == 0) EXPECT_GT(sent, big.size());
    else EXPECT_LT(sent, big.size() / 2);
    if (round < 3) {
      const std::optional<std::string> error = settings().last_error;
      ASSERT_TRUE(error.has_value());
      // The size is expected to start with "3", between 30 and 39 MB.
      EXPECT_TRUE(error->starts_with("E-Mail nicht als Notiz übernommen: „Riesig“ (zu groß als Notiz: 3")) << *error;
      EXPECT_TRUE(error->ends_with(" MB, höchstens 32 MB)")) << *error;
      if (round == 0) first_error = error;
      else EXPECT_EQ(error, first_error);
    } else {
      // Named until the page was given a report that named it.
      EXPECT_EQ(settings().last_error, std::nullopt);
    }
    // The page is given its report in round 2, after the check, so round 3 no longer names the
    // message.
    if (round == 2) {
      EXPECT_EQ(page_mail_error(), first_error);
    }
  }
  EXPECT_EQ(notes_titled("Riesig"), 0);
  EXPECT_EQ(notes_titled("Daneben"), 1);
  // A note that would be too large leaves one unreadable record, just as a message that cannot be
  // parsed does.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_unreadable"), 1);
}

// Mails of header fields far beyond what the parser is given: a thousand
// long To fields, a forward whose fields are over 2 KB, and one whose fields
// the parser needs are too many, which becomes a note holding the whole mail.
// Each is read once, marked read and never fetched again.
TEST_F(Dovecot, MailsOfHugeHeadersBecomeNotesOnceAndWhole) {
  std::string to_field = "To: ";
  while (to_field.size() < 2'000) to_field += "a, ";
  to_field += "b@example.org\r\n";
  std::string many_to = "From: Liste <liste@example.org>\r\nSubject: Viele Empfänger\r\n";
  // 2,000 copies of that field, about 4 MB of header in one message.
  for (int i = 0; i < 2'000; ++i) many_to += to_field;
  many_to += "\r\nText für alle\r\n";
  std::string to = "To: ";
  const std::string names[] = {"דנה כהן", "مریم احمدی", "अनीता शर्मा", "山田 太郎"};
  for (int i = 0; i < 80; ++i) {
    // 80 quoted names cycling through four scripts, folded with ",\r\n " continuation lines.
    to += (i ? ",\r\n " : "") + std::string("\"") + names[i % 4] + "\" <p" + std::to_string(i) + "@example.org>";
  }
  // A complete message with CRLF line ends, embedded unchanged as the message/rfc822 part of
  // forward.
  const std::string held = "From: a@example.org\r\n" + to + "\r\nSubject: Innen\r\n\r\nשלום, سلام, नमस्ते, こんにちは\r\n";
  const std::string forward = crlf("Subject: Weitergeleitet\nContent-Type: multipart/mixed; boundary=m\n\n--m\n"
                                   "Content-Type: text/plain\n\nSiehe unten\n--m\nContent-Type: message/rfc822\n\n") +
                              held + "\r\n--m--\r\n";
  std::string huge = crlf("From: मीरा <meera@example.org>\nSubject: Zu viele Köpfe 山田\n"
                          "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nText\n");
  // 600 attachment parts, each with a filename of more than 2,200 bytes.
  for (int i = 0; i < 600; ++i) {
    huge += "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"" +
            std::string(2'200, 'n') + std::to_string(i) + ".pdf\"\r\n\r\n%PDF\r\n";
  }
  huge += "--m--\r\n";
  deliver(many_to);
  deliver(forward);
  deliver(huge);
  CountingRelay relay(static_cast<uint16_t>(std::stoi(facts_["port"])));
  ASSERT_NE(relay.port(), 0);
  MailSettings m = settings();
  m.port = relay.port();
  save(m);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t sent_before = relay.from_server();
    auto made = mail::check_mail(*state_, &shell_, connector());
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made.value(), round == 0 ? 3 : 0);
    EXPECT_EQ(seen_flags(), (std::map<int, bool>{{1, true}, {2, true}, {3, true}}));
    EXPECT_EQ(settings().last_error, std::nullopt);
    if (round == 1) {
      // Round 1 receives less than 100,000 bytes from the server, far less than these messages, so
      // none of them is fetched again.
      EXPECT_LT(relay.from_server() - sent_before, 100'000u);
    }
  }
  EXPECT_EQ(notes_titled("Viele Empfänger"), 1);
  EXPECT_EQ(notes_titled("Weitergeleitet"), 1);
  EXPECT_EQ(notes_titled("Zu viele Köpfe 山田"), 1);
  // Maps attachment name to stored bytes for the note with the given title; a missing attachment
  // list gives an empty map.
  const auto files_of = [&](const std::string& title) {
    return state_->with_store([&](Store& st) {
      std::map<std::string, std::string> found;
      const std::string id = query_text(st, "SELECT id FROM notes WHERE deleted = 0 AND title = '" + title + "'");
      const auto atts = list_attachments(st, id);
      EXPECT_TRUE(atts.ok());
      if (!atts.ok()) return found;
      for (const Attachment& a : *atts) {
        auto bytes = read_blob(st, a.id);
        EXPECT_TRUE(bytes.ok()) << a.name;
        if (bytes.ok()) found[a.name] = *bytes;
      }
      return found;
    });
  };
  EXPECT_EQ(files_of("Viele Empfänger"), (std::map<std::string, std::string>{}));
  // The forwarded message becomes an attachment named "Anhang" that holds held's bytes exactly.
  EXPECT_EQ(files_of("Weitergeleitet"), (std::map<std::string, std::string>{{"Anhang", held}}));
  // The whole raw mail is kept as "E-Mail.eml" on its note.
  EXPECT_EQ(files_of("Zu viele Köpfe 山田"), (std::map<std::string, std::string>{{"E-Mail.eml", huge}}));
  const std::string content = state_->with_store([](Store& st) {
    return query_text(st, "SELECT content FROM notes WHERE deleted = 0 AND title = 'Zu viele Köpfe 山田'");
  });
  EXPECT_NE(content.find("Die Kopfzeilen dieser E-Mail sind zu umfangreich für eine Notiz."), std::string::npos) << content;
}

// The same Message-ID on different bytes still gives two notes.
TEST_F(Dovecot, MessagesSharingAMessageIdAreEachImported) {
  deliver(crlf("Message-ID: <rechnung@shop.example>\nSubject: Rechnung März\n\nIm Anhang die Rechnung für März.\n"));
  deliver(crlf("Message-ID: <rechnung@shop.example>\nSubject: Rechnung April\n\nIm Anhang die Rechnung für April.\n"));
  auto made = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), 2);
  EXPECT_EQ(notes_titled("Rechnung März"), 1);
  EXPECT_EQ(notes_titled("Rechnung April"), 1);
  EXPECT_EQ(count_seen(), 2u);
  EXPECT_EQ(settings().last_error, std::nullopt);
}

// Long subjects and names as Python's email package writes them: encoded
// words each decodable alone, the markers in the last word or after it.
TEST_F(Dovecot, LongSubjectsInEncodedWordsKeepTheirMarkersAndNames) {
  const std::string notizbuch =
      state_->with_store([](Store& st) { return create_notebook(st, "Notizbuch", std::nullopt, std::nullopt)->id; });
  // The subject and the filename are each split over three encoded words. The tag marker sits
  // inside the last encoded word of the subject.
  deliver(crlf("From: ivan@example.org\n"
               "Subject: =?utf-8?b?0J/RgNC+0YLQvtC60L7QuyDRgdC+0LLQtdGJ0LDQvdC40Y8g0L/QviA=?=\n"
               " =?utf-8?b?0LHRjtC00LbQtdGC0YMg0L3QsCDRgdC70LXQtNGD0Y7RidC40Lkg0LrQstCw0YA=?=\n"
               " =?utf-8?b?0YLQsNC7INC4INC/0LvQsNC9INGA0LDQsdC+0YIgI9GA0LDQsdC+0YLQsA==?=\n"
               "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"m\"\n\n"
               "--m\nContent-Type: text/plain; charset=\"utf-8\"\n\nСм. вложение.\n"
               "--m\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
               "Content-Disposition: attachment; "
               "filename=\"=?utf-8?b?0J/RgNC+0YLQvtC60L7QuyDRgdC+0LLQtdGJ0LDQvdC40Y8g0L/QviDQsdGO0LQ=?=\n"
               " =?utf-8?b?0LbQtdGC0YMg0L3QsCDRgdC70LXQtNGD0Y7RidC40Lkg0LrQstCw0YDRgtCw0Lsu?=\n"
               " =?utf-8?b?cGRm?=\"\n\nJVBERi0xLjQ=\n"
               "--m--\n"));
  // "@Notizbuch" follows the last encoded word and chooses the notebook created above.
  deliver(crlf("From: dana@example.org\n"
               "Subject: =?utf-8?b?16HXmdeb15XXnSDXlNek15LXmdep15Qg15HXoNeV16nXkCDXlNeq16c=?=\n"
               " =?utf-8?b?16bXmdeRINec16jXkdei15XXnyDXlNeR15Ag15XXqteV15vXoNeZ16og15TXoteR?=\n"
               " =?utf-8?b?15XXk9eU?= @Notizbuch\n"
               "MIME-Version: 1.0\nContent-Type: text/plain; charset=\"utf-8\"\n\nשלום\n"));
  auto made = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), 2);
  EXPECT_EQ(settings().last_error, std::nullopt);

  auto g = state_->lock();
  Store& st = g.store();
  // The expected title is the decoded subject without its marker, and the expected tag comes from
  // that marker.
  const std::string ru =
      query_text(st, "SELECT id FROM notes WHERE title = 'Протокол совещания по бюджету на следующий квартал и план работ'");
  ASSERT_FALSE(ru.empty());
  EXPECT_EQ(query_text(st, "SELECT group_concat(t.name, ',') FROM tags t JOIN note_tags nt ON nt.tag_id = t.id "
                           "WHERE nt.note_id = '" + ru + "'"),
            "работа");
  const auto atts = list_attachments(st, ru);
  ASSERT_TRUE(atts.ok());
  ASSERT_EQ(atts->size(), 1u);
  EXPECT_EQ(atts->front().name, "Протокол совещания по бюджету на следующий квартал.pdf");
  EXPECT_EQ(query_text(st, "SELECT notebook_id FROM notes WHERE title = "
                           "'סיכום הפגישה בנושא התקציב לרבעון הבא ותוכנית העבודה'"),
            notizbuch);
}

// Three threads call check_mail on the same state at once. A failed call adds nothing, so the
// totals only show that each message became one note and was seen.
TEST_F(Dovecot, OneCheckAtATime) {
  for (int i = 1; i <= 8; ++i) deliver(crlf("Subject: Parallel " + std::to_string(i) + "\n\nx\n"));
  std::atomic<int64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      auto r = mail::check_mail(*state_, &shell_, connector());
      if (r.ok()) total += r.value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total.load(), 8);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND title LIKE 'Parallel%'"), 8);
  EXPECT_EQ(count_seen(), 8u);
}

// The stored secret is replaced with a wrong one before the check.
TEST_F(Dovecot, AWrongPasswordIsRecordedAndNothingIsMade) {
  deliver(crlf("Subject: Bleibt\n\nx\n"));
  ASSERT_TRUE(state_->secrets().set(*state_, state::kMailPasswordSecret, "falsch").ok());
  auto r = mail::check_mail(*state_, &shell_, connector());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Anmeldung fehlgeschlagen: Der Mailserver lehnt ab: [AUTHENTICATIONFAILED] Authentication failed.");
  const MailSettings m = settings();
  EXPECT_EQ(m.last_error, r.error());
  // Nothing was ever fetched.
  EXPECT_EQ(m.last_check_at, std::nullopt);
  // The settings record keeps an empty password; the password lives in the secret store.
  EXPECT_EQ(m.password, "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND title = 'Bleibt'"), 0);
  EXPECT_EQ(shell_.count("data-changed"), 0u);
  EXPECT_EQ(seen_flags(), (std::map<int, bool>{{1, false}}));
}

// A port on 127.0.0.1 that nobody listens on.
uint16_t closed_port() {
  // Binds a socket to port 0 so the system chooses a free port, then closes it, so nothing listens
  // on the port returned.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  return ntohs(addr.sin_port);
}

TEST_F(Dovecot, AFailedCheckKeepsTheTimeOfTheLastFetch) {
  // A fixed clock makes last_check_at exact: it must equal this value after the successful check.
  int64_t clock = 1'750'000'000'000;
  ScopedClockOverride fixed([&clock] { return clock; });
  deliver(crlf("Subject: Vorher\n\nx\n"));
  ASSERT_TRUE(mail::check_mail(*state_, &shell_, connector()).ok());
  const int64_t fetched_at = clock;
  ASSERT_EQ(settings().last_check_at, fetched_at);

  const MailSettings good = settings();
  struct Failure {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Two failure cases, each with a step that breaks the setup and the exact error text expected.
  const std::vector<Failure> failures = {
      {"wrong password",
       [&] { ASSERT_TRUE(state_->secrets().set(*state_, state::kMailPasswordSecret, "falsch").ok()); },
       "Anmeldung fehlgeschlagen: Der Mailserver lehnt ab: [AUTHENTICATIONFAILED] Authentication failed."},
      {"nobody on the port",
       [&] {
         MailSettings m = good;
         m.port = closed_port();
         save(m);
       },
       "Mailserver nicht erreichbar: Der Server lehnt die Verbindung ab. Bitte Adresse und Port prüfen."},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    f.arrange();
    // +3,600,000 ms is one hour, so a last_check_at that moved would no longer match fetched_at.
    clock += 3'600'000;
    deliver(crlf("Subject: Bleibt liegen\n\nx\n"));
    auto r = mail::check_mail(*state_, &shell_, connector());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), f.error);
    const MailSettings m = settings();
    EXPECT_EQ(m.last_check_at, fetched_at);
    EXPECT_EQ(m.last_error, f.error);
    EXPECT_EQ(page_mail_error(), f.error);
    // Put right again for the next case.
    save(good);
    // The correct password is stored again so the next case fails only for its own reason.
    ASSERT_TRUE(state_->secrets().set(*state_, state::kMailPasswordSecret, facts_["password"]).ok());
  }

  // The next successful check moves it and clears the error.
  clock += 3'600'000;
  auto r = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(r.ok()) << r.error();
  // Two "Bleibt liegen" messages were left behind, one per failure case, and both are made now.
  EXPECT_EQ(r.value(), 2);
  EXPECT_EQ(settings().last_check_at, clock);
  EXPECT_EQ(settings().last_error, std::nullopt);
  EXPECT_EQ(notes_titled("Vorher"), 1);
  EXPECT_EQ(notes_titled("Bleibt liegen"), 2);
}

TEST_F(Dovecot, AMessageAlreadyRecordedIsOnlyMarkedSeen) {
  deliver(crlf("Message-ID: <eins@pelvarix.test>\nSubject: Eins\n\na\n"));
  deliver(crlf("Subject: Zwei ohne Kennung\n\nb\n"));
  auto first = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), 2);
  // Unseen again, as after a \Seen that never reached the server.
  mark_all_unseen();
  // Both messages, one of them without a Message-ID, are unseen again; the next check should only
  // mark them seen.
  ASSERT_EQ(count_seen(), 0u);
  auto second = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), 0);
  EXPECT_EQ(count_seen(), 2u);
  EXPECT_EQ(notes_titled("Eins"), 1);
  EXPECT_EQ(notes_titled("Zwei ohne Kennung"), 1);
  // Still one event, from the first check; marking messages seen alone emits none.
  EXPECT_EQ(shell_.count("data-changed"), 1u);
}

TEST_F(Dovecot, ARecreatedFolderIsRecognisedByBytesAndOldRowsByMessageId) {
  const std::string a = crlf("Message-ID: <a@pelvarix.test>\nSubject: Alpha\n\na\n");
  // The Message-ID is folded onto a continuation line.
  const std::string b = crlf("Message-ID:\n <b@pelvarix.test>\nSubject: Beta\n\nb\n");
  const std::string c = crlf("Subject: Gamma ohne Kennung\n\nc\n");
  // Alpha's Message-ID on other bytes: another message.
  const std::string d = crlf("Message-ID: <a@pelvarix.test>\nSubject: Alpha berichtigt\n\nd\n");
  deliver(a);
  deliver(b);
  deliver(c);
  // Identical bytes delivered twice still give two notes.
  deliver(c);  // delivered twice: two notes
  auto first = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), 4);
  // All four rows share one UIDVALIDITY, which is used as the base for the new one.
  const int64_t validity = scalar("SELECT MIN(uid_validity) FROM mail_messages");
  ASSERT_EQ(validity, scalar("SELECT MAX(uid_validity) FROM mail_messages"));
  // Beta's row as a store from before content hashes has it.
  {
    auto g = state_->lock();
    // Clearing Beta's hash makes the second check recognise it by its Message-ID, after which it
    // gets the hash.
    exec_sql(g.store(), "UPDATE mail_messages SET content_hash = NULL WHERE message_id = 'b@pelvarix.test'");
  }

  // The folder again, its messages in another order under a new UIDVALIDITY:
  // "Gamma" now has the UID that "Alpha" had.
  std::filesystem::remove_all(box_);
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(box_ / sub);
  chown_all(box_);
  // New order c, b, d, a, c gives UIDs 1 to 5; each copy of c matches one of the two earlier
  // "Gamma" notes.
  deliver(c);
  deliver(b);
  deliver(d);
  deliver(a);
  deliver(c);
  doveadm("mailbox update -u '" + facts_["user"] + "' --uid-validity " + std::to_string(validity + 7) + " '" +
          folder_ + "'");
  ASSERT_EQ(seen_flags(), (std::map<int, bool>{{1, false}, {2, false}, {3, false}, {4, false}, {5, false}}));

  // The same bytes are known with or without a Message-ID, each earlier note
  // for one message; Beta's row without a hash by its Message-ID, and it
  // gets the hash. Alpha's Message-ID on other bytes is a new note.
  auto second = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(second.ok()) << second.error();
  // Only d, Alpha's Message-ID on other bytes, becomes a new note.
  EXPECT_EQ(second.value(), 1);
  EXPECT_EQ(count_seen(), 5u);
  EXPECT_EQ(notes_titled("Alpha"), 1);
  EXPECT_EQ(notes_titled("Alpha berichtigt"), 1);
  EXPECT_EQ(notes_titled("Beta"), 1);
  EXPECT_EQ(notes_titled("Gamma ohne Kennung"), 2);
  // Five rows under the new UIDVALIDITY, one per message.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_messages WHERE uid_validity = " + std::to_string(validity + 7)), 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_messages WHERE content_hash IS NULL"), 0);

  // Now every message is recorded under its new UID.
  mark_all_unseen();
  auto third = mail::check_mail(*state_, &shell_, connector());
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(third.value(), 0);
  EXPECT_EQ(count_seen(), 5u);
}

// ---- checks killed at random moments ------------------------------------

constexpr int kPosts = 200;
constexpr int kKills = 9;

// Base64 lines from 57 input bytes each, which EVP_EncodeBlock turns into 76 characters plus a
// NUL, within the 80-byte buffer.
std::string base64_lines(std::string_view bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 57) {
    const size_t n = std::min<size_t>(57, bytes.size() - at);
    unsigned char line[80];
    const int len = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<size_t>(len));
    out += "\r\n";
  }
  return out;
}

// Message n: "Post n" with the text "Text n"; a Message-ID except for every
// seventh; no attachment, a PDF, or a picture and a text file.
struct Post {
  // Post number, from 1 to kPosts.
  int n = 0;
  std::map<std::string, std::string> files;  // name -> bytes
  std::string raw;
};

// n % 3 == 1 gives a PDF of about 6,000 bytes, n % 3 == 2 a PNG and a text file, and 0 nothing. n
// % 7 == 0 leaves out the Message-ID. For example, 7 has a PDF and no Message-ID, and 14 a PNG and
// a text file with no Message-ID.
Post make_post(int n) {
  Post p;
  p.n = n;
  const std::string tag = std::to_string(n);
  if (n % 3 == 1) {
    std::string pdf = "%PDF-1.4\n";
    while (pdf.size() < 6000) pdf += "Seite " + tag + " ";
    p.files["p-" + tag + ".pdf"] = pdf;
  } else if (n % 3 == 2) {
    std::string png = "\x89PNG\r\n\x1a\n";
    // The bytes after the PNG signature follow from n and i, so each post's picture differs.
    for (int i = 0; png.size() < 3000; ++i) png.push_back(static_cast<char>((n * 31 + i * 7) & 0xFF));
    p.files["b-" + tag + ".png"] = png;
    p.files["t-" + tag + ".txt"] = "Notiz zu Post " + tag + "\n";
  }
  std::string raw = "From: Absender <absender@example.org>\r\nSubject: Post " + tag + "\r\n";
  if (n % 7 != 0) raw += "Message-ID: <post-" + tag + "@pelvarix.test>\r\n";
  raw += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"grenze\"\r\n\r\n"
         "--grenze\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nText " + tag + "\r\n";
  // The map iterates files in name order, so "b-2.png" comes before "t-2.txt" in the message.
  for (const auto& [name, bytes] : p.files) {
    const std::string type = name.ends_with(".pdf") ? "application/pdf" : name.ends_with(".png") ? "image/png" : "text/plain";
    raw += "--grenze\r\nContent-Type: " + type + "; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(bytes);
  }
  raw += "--grenze--\r\n";
  p.raw = std::move(raw);
  return p;
}

// The mail notes of the store by title; every one of them whole: its text,
// its attachments with their files and bytes, each named in the content, and
// its record. Nothing staged or left over in the attachment folder.
void expect_whole_notes(Store& st, const std::vector<Post>& posts, std::map<std::string, int>& notes_by_title) {
  // Cleared first, so the counts cover only this scan.
  notes_by_title.clear();
  auto rows = st.conn().prepare("SELECT id, title, content FROM notes WHERE deleted = 0 AND title LIKE 'Post %'");
  ASSERT_TRUE(rows.ok());
  std::set<std::string> owned_files;
  while (*rows->step()) {
    const std::string id = *rows->text(0), title = *rows->text(1), content = *rows->text(2);
    ++notes_by_title[title];
    // substr(5) skips "Post ", leaving the number.
    const int n = std::stoi(title.substr(5));
    ASSERT_TRUE(n >= 1 && n <= kPosts) << title;
    // Post n is stored at index n - 1.
    const Post& post = posts[static_cast<size_t>(n - 1)];
    EXPECT_NE(content.find("Text " + std::to_string(n)), std::string::npos) << title;
    const auto atts = list_attachments(st, id);
    ASSERT_TRUE(atts.ok());
    std::map<std::string, std::string> found;
    for (const Attachment& a : *atts) {
      auto bytes = read_blob(st, a.id);
      ASSERT_TRUE(bytes.ok()) << title << ": " << a.name << ": " << bytes.error().text();
      // The size and MD5 hash in the attachment record must match the bytes read back.
      EXPECT_EQ(static_cast<int64_t>(bytes->size()), a.size) << title;
      EXPECT_EQ(md5_hex(*bytes), a.hash) << title;
      EXPECT_NE(content.find("att:" + a.id), std::string::npos) << title << ": " << a.name;
      found[a.name] = *bytes;
      owned_files.insert(a.id);
    }
    EXPECT_EQ(found, post.files) << title;
    // Exactly one mail_messages row per note.
    EXPECT_EQ(query_int(st, "SELECT COUNT(*) FROM mail_messages WHERE note_id = '" + id + "'"), 1) << title;
  }
  // No mail_messages row may point at a note that does not exist.
  EXPECT_EQ(query_int(st, "SELECT COUNT(*) FROM mail_messages WHERE note_id NOT IN (SELECT id FROM notes)"), 0);
  // The folder holds the files of these notes and nothing else.
  for (const auto& e : std::filesystem::directory_iterator(st.attachments_dir())) {
    const std::string name = e.path().filename().string();
    // A ".staged" folder may exist but has to be empty.
    if (name == ".staged") {
      EXPECT_TRUE(std::filesystem::is_empty(e.path())) << "files left staged";
      continue;
    }
    EXPECT_TRUE(owned_files.count(name)) << "left over: " << name;
  }
}

uint64_t kill_seed() {
  // A given seed reproduces a failing run's sequence of kills.
  if (const char* given = std::getenv("PELVARIX_MAIL_KILL_SEED")) return std::stoull(given);
  return std::random_device{}();
}

// The child process, killed and reaped when it is left.
class CheckingChild {
 public:
  CheckingChild(const std::filesystem::path& data, const std::filesystem::path& ca) {
    const std::string bin = PELVARIX_MAIL_CHILD_BIN, d = data.string(), c = ca.string();
    // The child gets the store folder and the CA path as arguments, and inherits the test's
    // environment.
    char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(d.c_str()), const_cast<char*>(c.c_str()), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~CheckingChild() { kill(); }
  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // WNOHANG returns 0 while the child still runs. Any other result means it has ended and been
    // reaped, or cannot be waited for, so pid_ is cleared and later calls return false.
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // Kills the child if it still runs; true when it did.
  bool kill() {
    if (!running()) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
};

// The mail notes in the store, read beside the child's writes; -1 while
// there is no database yet.
int64_t mail_notes(const std::filesystem::path& data) {
  // Opened afresh on every call. -1 means no readable store, no prepared query, or no row yet.
  auto reader = Store::open_reader(data);
  if (!reader.ok()) return -1;
  auto count = reader->conn().prepare("SELECT COUNT(*) FROM notes WHERE title LIKE 'Post %'");
  if (!count.ok()) return -1;
  auto row = count->step();
  if (!row.ok() || !*row) return -1;
  return *count->int64(0);
}

TEST_F(Dovecot, ChecksKilledAtRandomMomentsLeaveEachMessageOnceAndWhole) {
  const uint64_t seed = kill_seed();
  std::cout << "[ seed     ] PELVARIX_MAIL_KILL_SEED=" << seed << std::endl;
  RecordProperty("kill_seed", std::to_string(seed));
  SCOPED_TRACE("PELVARIX_MAIL_KILL_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // A third of the kills count from the start (opening, clean-up, login);
  // the others from the child's first stored message, so that they land
  // among the writes whatever the machine's speed.
  std::bernoulli_distribution from_start(1.0 / 3);
  // Delays are up to 600 ms counted from the start, or up to 300 ms counted from the first new
  // note.
  std::uniform_int_distribution<int> start_ms(0, 600), writing_ms(0, 300);

  std::vector<Post> posts;
  for (int n = 1; n <= kPosts; ++n) {
    posts.push_back(make_post(n));
    deliver(posts.back().raw);
  }
  const std::filesystem::path data = tmp_.path() / "data";
  const std::filesystem::path ca = facts_["ca"];
  state_.reset();  // the child has the folder to itself

  std::map<std::string, int> by_title;
  int killed = 0;
  for (int k = 0; k < kKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k + 1));
    const bool early = from_start(random);
    const int delay = early ? start_ms(random) : writing_ms(random);
    {
      // Counted before the start, so the wait below ends at the child's first new note.
      const int64_t before = mail_notes(data);
      CheckingChild child(data, ca);
      ASSERT_TRUE(child.started());
      if (!early) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits until the child stores a note beyond before, exits, or 30 seconds pass.
        while (child.running() && mail_notes(data) <= before && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      // Only children still running when the kill came are counted; a child that had already
      // finished is not.
      if (child.kill()) ++killed;
    }
    // Opening the store settles what the killed check left.
    auto st = Store::open(data);
    // Each kill is checked right away: every note whole and unique, and no leftovers.
    ASSERT_TRUE(st.ok()) << st.error().text();
    expect_whole_notes(*st, posts, by_title);
    for (const auto& [title, count] : by_title) EXPECT_EQ(count, 1) << title;
    // A message marked \Seen on the server is a note.
    for (const auto& [uid, seen] : seen_flags()) {
      if (seen) {
        // UID n is "Post n", since the 200 posts went in order into a fresh folder.
        EXPECT_EQ(by_title.count("Post " + std::to_string(uid)), 1u) << uid;
      }
    }
    std::cout << "[ kill " << k + 1 << "   ] " << delay << " ms after " << (early ? "the start" : "the first note")
              << ": " << by_title.size() << " notes" << std::endl;
    // Stops once a fatal failure was recorded, including ASSERTs inside expect_whole_notes, which
    // only return from that helper.
    if (HasFatalFailure()) return;
  }
  std::cout << "[ killed   ] " << killed << " of " << kKills << " children while they ran" << std::endl;

  // A check that runs to completion makes the rest.
  auto st = Store::open(data);
  ASSERT_TRUE(st.ok()) << st.error().text();
  state_ = std::make_unique<state::AppState>(std::move(st).value());
  // At most kPosts checks, stopping at the first one that makes nothing.
  for (int round = 0; round < kPosts; ++round) {
    auto made = mail::check_mail(*state_, &shell_, connector());
    ASSERT_TRUE(made.ok()) << made.error();
    if (made.value() == 0) break;
  }
  {
    auto g = state_->lock();
    expect_whole_notes(g.store(), posts, by_title);
    // One row per post: no message was recorded twice across the killed runs.
    EXPECT_EQ(query_int(g.store(), "SELECT COUNT(*) FROM mail_messages"), kPosts);
  }
  EXPECT_EQ(by_title.size(), static_cast<size_t>(kPosts));
  for (const auto& [title, count] : by_title) EXPECT_EQ(count, 1) << title;
  const auto flags = seen_flags();
  EXPECT_EQ(flags.size(), static_cast<size_t>(kPosts));
  for (const auto& [uid, seen] : flags) EXPECT_TRUE(seen) << uid;
  EXPECT_EQ(settings().last_error, std::nullopt);
}

}  // namespace
}  // namespace pelvarix::testing
