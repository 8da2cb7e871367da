// The mail import against a real Dovecot on 127.0.0.1 (started by the
// Mail.DovecotStart fixture, see mail.cmake): notes, batches and \Seen flags.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "app/commands/app_state.h"
#include "app/mail/import.h"
#include "core/mail/settings.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

std::map<std::string, std::string> read_state() {
  std::map<std::string, std::string> facts;
  const char* path = std::getenv("PELVARIX_DOVECOT_STATE");
  if (!path) return facts;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("absent ", 0) == 0) facts["absent"] = line.substr(7);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

class RecordingShell final : public commands::ShellPort {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, std::move(payload));
  }
  void notify(std::string_view, std::string_view) override {}
  Result<std::filesystem::path, std::string> cache_dir() override { return Err{std::string("none")}; }
  Result<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
  void run_task(std::function<void()> task) override { task(); }
  size_t count(std::string_view event) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == event; }));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

class Dovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    facts_ = read_state();
    if (facts_.count("absent")) GTEST_SKIP() << "Dovecot test server not available: " << facts_["absent"];
    ASSERT_TRUE(facts_.count("port")) << "the Mail.DovecotStart fixture did not start Dovecot "
                                         "(run through ctest, or set PELVARIX_DOVECOT_STATE)";
    folder_ = "T" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    box_ = std::filesystem::path(facts_["maildir"]) / ("." + folder_);
    std::filesystem::remove_all(box_);
    for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(box_ / sub);
    chown_all(box_);

    auto s = Store::open(tmp_.path() / "data");
    ASSERT_TRUE(s.ok()) << s.error().text();
    state_ = std::make_unique<commands::AppState>(std::move(s).value());
    // The password lives in the secret store, not in the record.
    ASSERT_TRUE(state_->secrets().set(*state_, commands::kMailPasswordSecret, facts_["password"]).ok());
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

  // Delivers an unseen message; names sort in delivery order, so UIDs follow it.
  void deliver(const std::string& raw) {
    char name[64];
    std::snprintf(name, sizeof name, "%010d.M%dP1.pelvarix", 1700000000 + delivered_, delivered_);
    ++delivered_;
    const auto tmp = box_ / "tmp" / name;
    write_file(tmp, raw);
    std::filesystem::permissions(tmp, std::filesystem::perms(0644));
    chown_all(box_ / "tmp");
    std::filesystem::rename(tmp, box_ / "new" / name);
  }

  // UID -> seen, as Dovecot reports the flags.
  std::map<int, bool> seen_flags() {
    const std::string cmd = "doveadm -c '" + facts_["conf"] + "' fetch -u '" + facts_["user"] +
                            "' 'uid flags' mailbox '" + folder_ + "' all 2>&1";
    std::map<int, bool> out;
    FILE* p = popen(cmd.c_str(), "r");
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

  mail::MailConnector connector() {
    return mail::MailConnector::trusting_only_for_tests(read_file(facts_["ca"]), 5000, 10000);
  }
  int64_t scalar(const std::string& sql) {
    auto g = state_->lock();
    return query_int(g.store(), sql);
  }

  std::map<std::string, std::string> facts_;
  std::string folder_;
  std::filesystem::path box_;
  int delivered_ = 0;
  TempDir tmp_;
  std::unique_ptr<commands::AppState> state_;
  RecordingShell shell_;
};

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
  EXPECT_EQ(shell_.count("data-changed"), 2u);

  // The first message: notebook by name in any case, tags, reminder, the
  // inline image as an attachment in place, the sender in front.
  auto g = state_->lock();
  Store& st = g.store();
  const std::string id = query_text(st, "SELECT id FROM notes WHERE title = 'Angebot Müller'");
  const auto note = get_note(st, id);
  ASSERT_TRUE(note.ok() && note->has_value());
  const Note& n = **note;
  EXPECT_EQ(n.notebook_id, arbeit);
  EXPECT_EQ(query_text(st, "SELECT group_concat(name, ',') FROM (SELECT t.name FROM tags t JOIN note_tags nt "
                           "ON nt.tag_id = t.id WHERE nt.note_id = '" + id + "' ORDER BY t.name)"),
            "Projekt_X,kunde");
  EXPECT_EQ(n.reminder_at, parse_subject("x !morgen", now_ms()).reminder_at);
  const auto atts = list_attachments(st, id);
  ASSERT_TRUE(atts.ok());
  ASSERT_EQ(atts->size(), 1u);
  const Attachment& logo = atts->front();
  EXPECT_EQ(logo.mime, "image/png");
  EXPECT_EQ(logo.name, "Bild.png");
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
  EXPECT_EQ(query_text(st, "SELECT notebook_id FROM notes WHERE title = 'Nachricht 30'"),
            default_notebook(st)->id);
}

TEST_F(Dovecot, AMessageThatFailsStaysUnseenAndIsNamed) {
  std::string deep = "Subject: Tief\nContent-Type: multipart/mixed; boundary=b0\n\n";
  for (int i = 0; i < 1001; ++i) deep += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\n\n";
  deliver(crlf(deep));  // too deep to be parsed
  deliver(crlf("Subject: Gut eins\n\na\n"));
  deliver(crlf("Subject: Kaputt ##\n\nb\n"));  // the store refuses the tag name
  deliver(crlf("Subject: Gut zwei\n\nc\n"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto made = mail::check_mail(*state_, &shell_, connector());
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made.value(), round == 0 ? 2 : 0);
    EXPECT_EQ(seen_flags(), (std::map<int, bool>{{1, false}, {2, true}, {3, false}, {4, true}}));
    EXPECT_EQ(settings().last_error, "2 E-Mails nicht als Notizen übernommen: „Tief“, „Kaputt ##“");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND title LIKE 'Kaputt%'"), 0);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND title LIKE 'Gut%'"), 2);
}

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

TEST_F(Dovecot, AWrongPasswordIsRecordedAndNothingIsMade) {
  deliver(crlf("Subject: Bleibt\n\nx\n"));
  ASSERT_TRUE(state_->secrets().set(*state_, commands::kMailPasswordSecret, "falsch").ok());
  const int64_t before = now_ms();
  auto r = mail::check_mail(*state_, &shell_, connector());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Anmeldung fehlgeschlagen: no response: [AUTHENTICATIONFAILED] Authentication failed.");
  const MailSettings m = settings();
  EXPECT_EQ(m.last_error, r.error());
  ASSERT_TRUE(m.last_check_at.has_value());
  EXPECT_GE(*m.last_check_at, before);
  EXPECT_EQ(m.password, "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND title = 'Bleibt'"), 0);
  EXPECT_EQ(shell_.count("data-changed"), 0u);
  EXPECT_EQ(seen_flags(), (std::map<int, bool>{{1, false}}));
}

}  // namespace
}  // namespace pelvarix::testing
