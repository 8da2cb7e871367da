// Desktop stores syncing through the real server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

using sync::RoundOptions;

// A failed create is recorded without stopping the test, and a default Note is returned. EXPECT is
// used because a gtest ASSERT cannot appear in a function that returns a value.
Note make_note(Desk& d, const std::string& title, const std::string& html = "<p>x</p>") {
  auto n = d.with_store([&](Store& s) {
    NewNote draft;
    draft.title = title;
    draft.content = html;
    return create_note(s, draft);
  });
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : Note{};
}

// The patch sets only the content; the other fields of the note stay as they are.
void edit(Desk& d, const std::string& id, const std::string& html) {
  auto r = d.with_store([&](Store& s) {
    NotePatch p;
    p.content = html;
    return update_note(s, id, p);
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
}

class SyncRoundTest : public SyncWorld {};

TEST_F(SyncRoundTest, TwoDesksExchangeCreateEditTrashAndDelete) {
  Desk& a = new_desk();
  Desk& b = new_desk();
  // After the first login the status shows the session: logged in, the account's email, this
  // server's base, nothing pending, and a time of last sync.
  auto sa = login(a, "anna@example.org", true);
  EXPECT_TRUE(sa.logged_in);
  EXPECT_EQ(sa.email, "anna@example.org");
  EXPECT_EQ(sa.server, base());
  EXPECT_EQ(sa.pending, 0);
  ASSERT_TRUE(sa.last_sync_at.has_value());
  login(b, "anna@example.org", false);

  Note n1 = make_note(a, "Eins", "<p>von A</p>");
  Note n2 = make_note(a, "Zwei");
  Note n3 = make_note(b, "Drei", "<p>von B</p>");
  auto up = round(a);
  EXPECT_EQ(up.pushed, 3u);  // and the default notebook made for them
  // B goes first, so it pushes "Drei" and pulls A's notes; A then pulls "Drei".
  settle({&b, &a});
  EXPECT_EQ(snapshot(a), snapshot(b));
  EXPECT_EQ(b.text("SELECT title FROM notes WHERE id = '" + n1.id + "'"), "Eins");
  // The text column holds the content without markup: "<p>von B</p>" is stored as "von B".
  EXPECT_EQ(a.text("SELECT text FROM notes WHERE id = '" + n3.id + "'"), "von B");

  // Edit on B, trash on A, delete forever on B.
  edit(b, n1.id, "<p>geändert</p>");
  ASSERT_TRUE(a.with_store([&](Store& s) { return trash_note(s, n2.id); }).ok());
  ASSERT_TRUE(b.with_store([&](Store& s) { return delete_note_forever(s, n3.id); }).ok());
  round(a);
  round(b);
  const int before = a.data_changed();
  // A's third round pulls B's edit and delete, so A's data-changed count must rise.
  round(a);
  EXPECT_GT(a.data_changed(), before);
  settle({&a, &b});
  EXPECT_EQ(snapshot(a), snapshot(b));
  EXPECT_EQ(a.text("SELECT content FROM notes WHERE id = '" + n1.id + "'"), "<p>geändert</p>");
  // Trashing keeps the row and sets trashed_at; deleting forever keeps a row with deleted = 1 on
  // the other desk.
  EXPECT_EQ(b.scalar("SELECT trashed_at IS NOT NULL FROM notes WHERE id = '" + n2.id + "'"), 1);
  EXPECT_EQ(a.scalar("SELECT deleted FROM notes WHERE id = '" + n3.id + "'"), 1);

  // A round with nothing new emits nothing.
  const int quiet = a.data_changed();
  // Both desks are settled, so this round pushes nothing, pulls nothing and sends no change
  // notice.
  auto none = round(a);
  EXPECT_EQ(none.pushed, 0u);
  EXPECT_EQ(none.pulled, 0u);
  EXPECT_EQ(a.data_changed(), quiet);
}

TEST_F(SyncRoundTest, ConflictingEditsKeepTheLaterOne) {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "c@example.org", true);
  Note n = make_note(a, "Streit");
  round(a);
  login(b, "c@example.org", false);
  ASSERT_EQ(b.scalar("SELECT COUNT(*) FROM notes WHERE id = '" + n.id + "'"), 1);

  edit(a, n.id, "<p>früher</p>");
  // The 5 ms pause makes B's edit the later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  edit(b, n.id, "<p>später</p>");
  round(b);
  // The rounds after this one carry the kept edit back, so both desks end with "später".
  round(a);  // A's older edit is sent, the server keeps the later one
  round(b);
  round(a);
  EXPECT_EQ(a.text("SELECT content FROM notes WHERE id = '" + n.id + "'"), "<p>später</p>");
  EXPECT_EQ(b.text("SELECT content FROM notes WHERE id = '" + n.id + "'"), "<p>später</p>");
  EXPECT_EQ(snapshot(a), snapshot(b));
}

TEST_F(SyncRoundTest, AttachmentsTravelBothWays) {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "f@example.org", true);
  login(b, "f@example.org", false);
  Note na = make_note(a, "Mit Datei");
  // The content holds a NUL byte, so the bytes must arrive whole on the other desk, not cut at the
  // NUL.
  auto att_a = a.with_store([&](Store& s) { return add_attachment(s, na.id, "a.bin", "", std::string("AAAA\0B", 6)); });
  ASSERT_TRUE(att_a.ok());
  auto r1 = round(a);
  EXPECT_EQ(r1.uploaded, 1u);
  EXPECT_EQ(a.scalar("SELECT uploaded FROM attachments"), 1);
  auto r2 = round(b);
  EXPECT_EQ(r2.downloaded, 1u);
  // Downloaded files are stored under data/attachments, named by the attachment's id.
  EXPECT_EQ(read_file(b.dir / "data" / "attachments" / att_a->id), std::string("AAAA\0B", 6));

  Note nb = make_note(b, "Von B");
  auto att_b = b.with_store([&](Store& s) { return add_attachment(s, nb.id, "b.txt", "text/plain", "bbb"); });
  ASSERT_TRUE(att_b.ok());
  round(b);
  auto r3 = round(a);
  EXPECT_EQ(r3.downloaded, 1u);
  EXPECT_EQ(snapshot(a), snapshot(b));

  // Removing it on A removes the file on B.
  ASSERT_TRUE(a.with_store([&](Store& s) { return remove_attachment(s, att_b->id); }).ok());
  round(a);
  round(b);
  EXPECT_FALSE(std::filesystem::exists(b.dir / "data" / "attachments" / att_b->id));
  EXPECT_EQ(snapshot(a), snapshot(b));
}

TEST_F(SyncRoundTest, AMissingFileIsFetchedAgainWithoutLeftovers) {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "m@example.org", true);
  Note n = make_note(a, "Datei");
  auto att = a.with_store([&](Store& s) { return add_attachment(s, n.id, "x.bin", "", "inhalt"); });
  ASSERT_TRUE(att.ok());
  // The row goes out, the file does not: it is missing on A for a while.
  const auto file_a = a.dir / "data" / "attachments" / att->id;
  // Moving the file away lets the attachment's row go out without its file.
  std::filesystem::rename(file_a, a.dir / "aside");
  round(a);
  login(b, "m@example.org", false);
  const auto dir = b.dir / "data" / "attachments";
  EXPECT_FALSE(std::filesystem::exists(dir / att->id));
  // The directory must be empty: a failed fetch may leave no partial or temporary file.
  for (const auto& e : std::filesystem::directory_iterator(dir)) ADD_FAILURE() << "left behind: " << e.path();
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM attachments WHERE deleted = 0"), 1);
  // Once the server has the file, the next round fetches it.
  std::filesystem::rename(a.dir / "aside", file_a);
  // With the file back, A's next round uploads it, and B's next round downloads it.
  EXPECT_EQ(round(a).uploaded, 1u);
  auto r = round(b);
  EXPECT_EQ(r.downloaded, 1u);
  EXPECT_EQ(read_file(dir / att->id), "inhalt");
}

TEST_F(SyncRoundTest, AccountSwitchPushesEverythingToTheNewAccount) {
  Desk& a = new_desk();
  login(a, "erst@example.org", true);
  // The untouched first-run content was cleared at the first login.
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes"), 0);
  Note n = make_note(a, "Bleibt");
  auto att = a.with_store([&](Store& s) { return add_attachment(s, n.id, "d.txt", "", "daten"); });
  ASSERT_TRUE(att.ok());
  round(a);
  EXPECT_EQ(a.text("SELECT value FROM meta WHERE key = 'sync_rev'") != "0", true);

  // Logging the same desk into a second account must push all its data there; pending 0 shows
  // nothing is left to send.
  auto st = login(a, "zweit@example.org", true);
  EXPECT_EQ(st.email, "zweit@example.org");
  EXPECT_EQ(st.pending, 0);
  Desk& b = new_desk();
  login(b, "zweit@example.org", false);
  EXPECT_EQ(b.text("SELECT title FROM notes WHERE id = '" + n.id + "'"), "Bleibt");
  EXPECT_EQ(read_file(b.dir / "data" / "attachments" / att->id), "daten");
  EXPECT_EQ(snapshot(a), snapshot(b));
}

TEST_F(SyncRoundTest, SameAccountAgainKeepsRevisionAndDirtyRows) {
  Desk& a = new_desk();
  login(a, "s@example.org", true);
  make_note(a, "x");
  round(a);
  const std::string rev = a.text("SELECT value FROM meta WHERE key = 'sync_rev'");
  // Logging out twice must succeed both times.
  ASSERT_TRUE(a.with_store([](Store& s) { return sync::account_logout(s); }).ok());
  ASSERT_TRUE(a.with_store([](Store& s) { return sync::account_logout(s); }).ok());
  auto st = a.with_store([](Store& s) { return sync::account_status_info(s); });
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->logged_in);
  // After logout the status still holds the email and the time of last sync, but a round is
  // refused with "Nicht angemeldet".
  EXPECT_EQ(st->email, "s@example.org");
  EXPECT_TRUE(st->last_sync_at.has_value());
  auto r = sync::sync_round(*a.state, a.shell.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Nicht angemeldet");
  // Logging back into the same account keeps the stored rev, so the next pull starts from where
  // the last one ended.
  login(a, "s@example.org", false);
  EXPECT_EQ(a.text("SELECT value FROM meta WHERE key = 'sync_rev'"), rev);
}

TEST_F(SyncRoundTest, Status401RemovesTheSession) {
  Desk& a = new_desk();
  login(a, "t@example.org", true);
  // A wrong token makes the server answer 401; the round must fail and remove the token row.
  a.exec("UPDATE meta SET value = 'falsch' WHERE key = 'sync_token'");
  auto r = sync::sync_round(*a.state, a.shell.get());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_token'"), 0);
  auto again = sync::sync_round(*a.state, a.shell.get());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Nicht angemeldet");
}

TEST_F(SyncRoundTest, AServerThatIsDownLosesNothing) {
  Desk& a = new_desk();
  login(a, "d@example.org", true);
  Note n = make_note(a, "Offline");
  const int64_t pending = a.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1");
  const std::string rev = a.text("SELECT value FROM meta WHERE key = 'sync_rev'");
  // The port is saved so the server can restart on the address the desk's session points at.
  const uint16_t port = server_->port();
  server_.reset();
  auto r = sync::sync_round(*a.state, a.shell.get());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung "
                                    "prüfen. (")) << r.error();
  // The failed round changes nothing: the dirty rows, the rev and the token all stay.
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), pending);
  EXPECT_EQ(a.text("SELECT value FROM meta WHERE key = 'sync_rev'"), rev);
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_token'"), 1);
  start_server(port);
  auto ok = round(a);
  EXPECT_EQ(ok.pushed, 2u);  // the note and its notebook
  EXPECT_EQ(a.scalar("SELECT dirty FROM notes WHERE id = '" + n.id + "'"), 0);
}

TEST_F(SyncRoundTest, AnAttachmentNameTheServerCorrectsComesBackOnceAndTheRestIsStored) {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "g@example.org", true);
  login(b, "g@example.org", false);
  Note n = make_note(a, "Rechnung");
  Note other = make_note(a, "Daneben");
  auto att = a.with_store([&](Store& s) { return add_attachment(s, n.id, "Rechnung.pdf", "", "pdf"); });
  ASSERT_TRUE(att.ok());
  round(a);
  // A name as an older store may hold it, sent with an edit of another note.
  a.exec("UPDATE attachments SET name = 'Rechnung.pdf' || char(8203), updated_at = updated_at + 1, dirty = 1");
  edit(a, other.id, "<p>neu</p>");
  auto first = round(a);
  // Two records go out, the attachment and the edited note. The name that comes back without the
  // trailing character is stored, and every row is clean.
  EXPECT_EQ(first.pushed, 2u);
  EXPECT_EQ(a.text("SELECT name FROM attachments"), "Rechnung.pdf");
  EXPECT_EQ(a.scalar("SELECT dirty FROM attachments") + a.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), 0);
  // At rest: the next round sends nothing.
  EXPECT_EQ(round(a).pushed, 0u);
  round(b);
  EXPECT_EQ(b.text("SELECT name FROM attachments"), "Rechnung.pdf");
  EXPECT_EQ(b.text("SELECT content FROM notes WHERE id = '" + other.id + "'"), "<p>neu</p>");
  EXPECT_EQ(snapshot(a), snapshot(b));
}

// A server that takes two connections from one address.
class BusyServerRound : public SyncWorld {
 protected:
  BusyServerRound() {
    // The server may hold at most two connections from one address.
    configure_server_ = [](server::Config& c) { c.max_address_connections = 2; };
  }
  // A connection from this machine that has been answered once and stays
  // open (tried again while the server still counts the desk's last one).
  int held_connection() {
    // Up to 100 tries, 50 ms apart. Each try opens a loopback connection, sends a health GET and
    // reads until the end of the headers and a '}' have arrived. It keeps the connection if the
    // reply starts with a 200 status. If no try succeeds, the test fails and -1 is returned.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(server_->port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const std::string request = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
      std::string got;
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[512];
        while (got.find("\r\n\r\n") == std::string::npos || got.find('}') == std::string::npos) {
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
      }
      if (got.rfind("HTTP/1.1 200", 0) == 0) return fd;
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no connection was served";
    return -1;
  }
};

TEST_F(BusyServerRound, AFullAddressSaysTheServerIsBusyAndLosesNothing) {
  Desk& a = new_desk();
  login(a, "voll@example.org", true);
  make_note(a, "Warten");
  const int64_t pending = a.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1");
  // The two held connections use up the address's limit, so the desk's round is refused.
  const int held[] = {held_connection(), held_connection()};
  auto r = sync::sync_round(*a.state, a.shell.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Server ausgelastet (Antwort des Servers: „Zu viele Verbindungen, bitte später erneut versuchen“)");
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), pending);
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_token'"), 1);
  for (int fd : held) close(fd);
  sync::SyncSummary ok;
  // After the held connections close, the server may still count them for a while, so the round is
  // tried up to 50 times, 50 ms apart.
  for (int i = 0; i < 50; ++i) {
    auto again = sync::sync_round(*a.state, a.shell.get());
    if (again.ok()) {
      ok = *again;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ok.pushed, 2u);  // the note and its notebook
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), 0);
}

TEST_F(SyncRoundTest, ALargeStoreGoesOutInBatches) {
  Desk& a = new_desk();
  login(a, "b@example.org", true);
  for (int i = 0; i < 23; ++i) make_note(a, "Notiz " + std::to_string(i));
  RoundOptions small;
  // Five records per batch and three per commit. B pulls with the same small options and must
  // still end with A's full state.
  small.batch_records = 5;
  small.apply_chunk = 3;
  auto r = round(a, small);
  EXPECT_EQ(r.pushed, 24u);  // 23 notes and the default notebook made for them
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), 0);
  Desk& b = new_desk();
  login(b, "b@example.org", false, small);
  EXPECT_EQ(snapshot(a), snapshot(b));
}

TEST_F(SyncRoundTest, RoundsStartedTogetherRunOneAfterTheOther) {
  Desk& a = new_desk();
  login(a, "z@example.org", true);
  make_note(a, "gleichzeitig");
  std::vector<sync::SyncSummary> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // Four threads run rounds on the same desk at once.
    threads.emplace_back([&, i] { results[i] = round(a); });
  }
  for (auto& t : threads) t.join();
  uint64_t pushed = 0;
  for (const auto& r : results) pushed += r.pushed;
  // The pushed counts sum to two, so the rounds did not push the same records twice, and no dirty
  // rows are left.
  EXPECT_EQ(pushed, 2u);  // the note and its notebook went out once
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), 0);
}

TEST_F(SyncRoundTest, TwoDefaultNotebooksAreRepaired) {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "n@example.org", true);
  login(b, "n@example.org", false);
  // Each desk makes its own default notebook before they sync.
  auto nb_a = a.with_store([](Store& s) { return default_notebook(s); });
  auto nb_b = b.with_store([](Store& s) { return default_notebook(s); });
  ASSERT_TRUE(nb_a.ok() && nb_b.ok());
  settle({&a, &b});
  // After settling, exactly one default notebook is not deleted.
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notebooks WHERE is_default = 1 AND deleted = 0"), 1);
  EXPECT_EQ(snapshot(a), snapshot(b));
}

}  // namespace
}  // namespace pelvarix::testing
