// Attachment files between desks through the real server, on SQLite and on
// two server processes behind PostgreSQL.
#include "app/sync/http.h"
#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

namespace fs = std::filesystem;

class AttachmentSync : public SyncWorld {
 protected:
  void an_empty_file_reaches_the_other_desk();
  void an_attachment_added_while_its_note_is_purged_goes_with_it();

  Note make_note(Desk& d, const std::string& title) {
    auto n = d.with_store([&](Store& s) {
      NewNote draft;
      draft.title = title;
      draft.content = "<p>x</p>";
      return create_note(s, draft);
    });
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : Note{};
  }
  // The status of GET /api/blobs/{id} with the desk's session.
  long blob_status(Desk& d, const std::string& id) {
    auto client = sync::HttpClient::create();
    if (!client.ok()) return -1;
    sync::HttpRequest req;
    req.url = base_of(d.server) + "/api/blobs/" + id;
    req.bearer = d.text("SELECT value FROM meta WHERE key = 'sync_token'");
    auto got = client->send(req);
    return got.ok() ? got->status : -1;
  }
};

class AttachmentSyncTwoServers : public AttachmentSync {
 protected:
  AttachmentSyncTwoServers() { two_processes_ = true; }
};

void AttachmentSync::an_empty_file_reaches_the_other_desk() {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "leer@example.org", true);
  login(b, "leer@example.org", false);
  Note n = make_note(a, "Leere Datei");
  auto att = a.with_store([&](Store& s) { return add_attachment(s, n.id, "leer.txt", "", ""); });
  ASSERT_TRUE(att.ok());
  EXPECT_EQ(round(a).uploaded, 1u);
  auto got = round(b);
  EXPECT_EQ(got.downloaded, 1u);
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  const fs::path file = b.dir / "data" / "attachments" / att->id;
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  // Once there, it is not fetched again.
  EXPECT_EQ(round(b).downloaded, 0u);
  EXPECT_EQ(snapshot(a), snapshot(b));
}

void AttachmentSync::an_attachment_added_while_its_note_is_purged_goes_with_it() {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "weg@example.org", true);
  login(b, "weg@example.org", false);
  Note n = make_note(a, "Wird gelöscht");
  auto first = a.with_store([&](Store& s) { return add_attachment(s, n.id, "eins.txt", "", "eins"); });
  ASSERT_TRUE(first.ok());
  settle({&a, &b});
  ASSERT_TRUE(fs::exists(b.dir / "data" / "attachments" / first->id));

  // B purges the note while A, not yet told, adds a file to it.
  ASSERT_TRUE(b.with_store([&](Store& s) { return delete_note_forever(s, n.id); }).ok());
  round(b);
  auto late = a.with_store([&](Store& s) { return add_attachment(s, n.id, "spaet.txt", "", "spaet"); });
  ASSERT_TRUE(late.ok());
  // A sends the live attachment and hears of the purge; B then receives the
  // live attachment of a note it purged and never fetches its file.
  round(a);
  EXPECT_EQ(a.scalar("SELECT deleted + dirty FROM attachments WHERE id = '" + late->id + "'"), 2);
  EXPECT_EQ(round(b).downloaded, 0u);
  EXPECT_EQ(b.scalar("SELECT deleted + dirty FROM attachments WHERE id = '" + late->id + "'"), 2);
  EXPECT_FALSE(fs::exists(b.dir / "data" / "attachments" / late->id));
  settle({&a, &b});

  Desk& c = new_desk();
  login(c, "weg@example.org", false);
  for (Desk* d : {&a, &b, &c}) {
    EXPECT_EQ(d->scalar("SELECT deleted FROM notes WHERE id = '" + n.id + "'"), 1);
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM attachments WHERE deleted = 0"), 0);
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM attachments WHERE dirty = 1"), 0);
    for (const auto& e : fs::directory_iterator(d->dir / "data" / "attachments")) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
  }
  EXPECT_EQ(snapshot(a), snapshot(b));
  EXPECT_EQ(snapshot(a), snapshot(c));
  EXPECT_EQ(blob_status(a, late->id), 404);
  EXPECT_EQ(blob_status(a, first->id), 404);
}

// A server that takes files of at most 4 KiB.
class SmallFileServer : public AttachmentSync {
 protected:
  SmallFileServer() {
    configure_server_ = [](server::Config& c) { c.file_body_limit = 4096; };
  }
  // The number of files the last round planned to move.
  static std::string last_files(Desk& d) {
    for (auto it = d.shell->events.rbegin(); it != d.shell->events.rend(); ++it) {
      if (it->first != "sync-progress") continue;
      const size_t at = it->second.find("\"files\":");
      return it->second.substr(at + 8, it->second.find(',', at) - at - 8);
    }
    return "none";
  }
};

TEST_F(SmallFileServer, AFileRefusedForGoodIsNamedEveryRoundButNotSentAgainUntilItChanges) {
  Desk& a = new_desk();
  login(a, "gross@example.org", true);
  Note n = make_note(a, "Dateien");
  auto small = a.with_store([&](Store& s) { return add_attachment(s, n.id, "klein.txt", "", "klein"); });
  auto big = a.with_store([&](Store& s) { return add_attachment(s, n.id, "gross.bin", "", std::string(8000, 'g')); });
  ASSERT_TRUE(small.ok() && big.ok());
  const std::vector<std::string> refused = {"Vom Server abgelehnt und \u00FCbersprungen: gross.bin"};
  struct Round {
    const char* what;
    uint64_t uploaded;
    const char* files;  // planned transfers: the refused file is not among them once refused
  };
  for (const Round& r : {Round{"first round: sent and refused (413)", 1, "2"},
                         Round{"next round: named again, not sent", 0, "0"},
                         Round{"and the one after", 0, "0"}}) {
    auto got = round(a);
    EXPECT_EQ(got.uploaded, r.uploaded) << r.what;
    EXPECT_EQ(got.errors, refused) << r.what;
    EXPECT_EQ(last_files(a), r.files) << r.what;
    // Nothing waits to be pushed: the record went out, only its file is refused.
    auto status = a.with_store([](Store& s) { return sync::account_status_info(s); });
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->pending, 0) << r.what;
  }
  EXPECT_EQ(blob_status(a, small->id), 200);
  EXPECT_EQ(blob_status(a, big->id), 404);

  // The file changes (smaller now, another hash): it is tried again and taken.
  const std::string smaller(100, 's');
  write_file(a.dir / "data" / "attachments" / big->id, smaller);
  a.exec("UPDATE attachments SET size = 100, hash = '" + md5_hex(smaller) +
         "', updated_at = updated_at + 1, dirty = 1 WHERE id = '" + big->id + "'");
  auto got = round(a);
  EXPECT_EQ(got.uploaded, 1u);
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  EXPECT_EQ(blob_status(a, big->id), 200);
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM upload_refusals"), 0);
}

TEST_F(AttachmentSync, NamesFromTheServerLoseTheirInvisibleCharacters) {
  // Names as JSON writes them, planted in records the server already holds
  // (an older server took them), and the names the desk keeps.
  const std::pair<const char*, const char*> cases[] = {
      {R"(Rechnung.desktop\u0000.pdf)", "Rechnung.desktop.pdf"},
      {R"(Rechnung.pdf\u200b)", "Rechnung.pdf"},
      {R"(Rechnung.pdf\u202e)", "Rechnung.pdf"},
      {R"(Rechnung.pdf\u200e)", "Rechnung.pdf"},
      {R"(Rech\u00adnung.pdf)", "Rechnung.pdf"},
      {R"(Bild.png\u2060)", "Bild.png"},
      {R"(Bild\ufe0f.png)", "Bild.png"},
      {R"(\u3164Bild.png)", "Bild.png"},
      {R"(Liste\t.txt\n)", "Liste .txt"},
      {R"(\u200b)", "Anhang"},
  };
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "namen@example.org", true);
  Note n = make_note(a, "Namen");
  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto att = a.with_store(
        [&](Store& s) { return add_attachment(s, n.id, "platz" + std::to_string(i) + ".pdf", "", "x"); });
    ASSERT_TRUE(att.ok());
    ids.push_back(att->id);
  }
  round(a);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_.path() / "server.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const std::string sql = "UPDATE records SET json = replace(json, '\"platz" + std::to_string(i) + ".pdf\"', '\"" +
                              cases[i].first + "\"') WHERE id = '" + ids[i] + "'";
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      EXPECT_EQ(sqlite3_changes(db), 1);
    }
    sqlite3_close(db);
  }

  login(b, "namen@example.org", false);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(b.text("SELECT name FROM attachments WHERE id = '" + ids[i] + "'"), cases[i].second)
        << cases[i].first;
  }
  // A change of the desk goes out with the clean names, and the server takes it.
  for (const auto& id : ids) {
    ASSERT_TRUE(b.with_store([&](Store& s) { return set_attachment_annotations(s, id, "[]"); }).ok());
  }
  auto pushed = round(b);
  EXPECT_EQ(pushed.pushed, ids.size());
  EXPECT_TRUE(pushed.errors.empty()) << pushed.errors.front();
  round(a);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(a.text("SELECT name FROM attachments WHERE id = '" + ids[i] + "'"), cases[i].second)
        << cases[i].first;
  }
}

TEST_F(AttachmentSync, AnEmptyFileReachesTheOtherDesk) { an_empty_file_reaches_the_other_desk(); }
TEST_F(AttachmentSyncTwoServers, AnEmptyFileReachesTheOtherDesk) { an_empty_file_reaches_the_other_desk(); }

TEST_F(AttachmentSync, AnAttachmentAddedWhileItsNoteIsPurgedGoesWithIt) {
  an_attachment_added_while_its_note_is_purged_goes_with_it();
}
TEST_F(AttachmentSyncTwoServers, AnAttachmentAddedWhileItsNoteIsPurgedGoesWithIt) {
  an_attachment_added_while_its_note_is_purged_goes_with_it();
}

}  // namespace
}  // namespace pelvarix::testing
