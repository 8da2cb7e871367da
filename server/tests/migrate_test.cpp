// pelvarix-server-migrate: a SQLite database filled by a real server, copied
// into PostgreSQL and served from there. Runs only in the PostgreSQL
// registration of the suite (PELVARIX_PG_STATE names the cluster).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "core/json/value.h"
#include "core/store/sqlite.h"
#include "core/util/clock.h"
#include "server/src/auth.h"
#include "server/src/migrate.h"
#include "server/src/postgres_storage.h"
#include "server/src/schema.h"
#include "server/src/scopes.h"
#include "server/src/server.h"
#include "server/src/storage.h"
#include "server/tests/client.h"
#include "server/tests/pg_cluster.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "geheim1234";

json::Value parsed(const std::string& body) {
  auto v = json::parse(body);
  EXPECT_TRUE(v.ok()) << body;
  return v.ok() ? *v : json::Value();
}

std::string read_file(const fs::path& p) {
  std::error_code ec;
  std::string out(static_cast<size_t>(fs::file_size(p, ec)), '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// The feed without its time stamps.
std::string without_stamps(const std::string& ics) {
  std::istringstream in(ics);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DTSTAMP", 0) != 0) out += line + "\n";
  }
  return out;
}

class Migrate : public PgClusterTest {
 protected:
  void SetUp() override {
    PgClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = fs::temp_directory_path() / ("pelvarix-migrate-test-" + tag_);
    fs::create_directories(dir_);
    url_ = new_database();
  }
  void TearDown() override {
    PgClusterTest::TearDown();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A fresh database whose lower() folds more than ASCII, as with any UTF-8
  // locale of a real installation.
  std::string new_database() { return create_database(" TEMPLATE template0 LC_COLLATE 'C.utf8' LC_CTYPE 'C.utf8'"); }

  // The first value of a query on a database, or "<error>".
  static std::string pg_value(const std::string& url, const std::string& sql) {
    PGconn* c = PQconnectdb(url.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    std::string out = "<error>";
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(c);
    return out;
  }

  // Rows of every table of the target (0 also when no schema is there yet).
  static int64_t target_rows(const std::string& url) {
    if (pg_value(url, "SELECT count(*) FROM pg_tables WHERE tablename = 'users'") == "0") return 0;
    const std::string n = pg_value(
        url,
        "SELECT (SELECT count(*) FROM users) + (SELECT count(*) FROM tokens) + (SELECT count(*) FROM spaces) + "
        "(SELECT count(*) FROM members) + (SELECT count(*) FROM records) + (SELECT count(*) FROM blobs) + "
        "(SELECT count(*) FROM shares) + (SELECT count(*) FROM calendars) + (SELECT count(*) FROM revocations) + "
        "(SELECT count(*) FROM space_movers) + (SELECT value FROM meta WHERE key = 'rev')");
    return n == "<error>" ? -1 : std::stoll(n);
  }

  std::unique_ptr<Server> start(const std::string& db) {
    Config c = TestServer::test_config();
    c.public_url = "https://notes.example.org";
    c.db_path = db;
    auto s = Server::start(c);
    if (!s.ok()) {
      ADD_FAILURE() << s.error();
      return nullptr;
    }
    return std::move(*s);
  }

  static std::string register_user(Client& c, const std::string& email) {
    auto r = c.request("POST", "/api/auth/register", "{\"email\":\"" + email + "\",\"password\":\"" + kPassword + "\"}",
                       {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << email << " " << r.body;
    const json::Value v = parsed(r.body);
    return v.find("token") ? v.find("token")->s : std::string();
  }

  static Response sync(Client& c, const std::string& token, int64_t since, const std::string& changes_json) {
    auto r = c.authed(token, "POST", "/api/sync", sync_body(since, changes_json));
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  }

  // A small server database: two accounts with records, the server stopped.
  std::string small_source(const std::string& name, const std::vector<std::string>& more_accounts = {}) {
    const std::string path = (dir_ / name).string();
    auto server = start(path);
    if (!server) return path;
    Client c(server->port());
    const std::string a = register_user(c, "anna@example.org");
    sync(c, a, 0, all_kinds());
    sync(c, register_user(c, "ben@example.org"), 0, changes("notes", note_json("bn1", 3)));
    for (const auto& email : more_accounts) register_user(c, email);
    server->stop();
    return path;
  }

  int run(const std::vector<std::string>& args, std::string& out, std::string& err) {
    return run_migrate_command(args, out, err);
  }

  fs::path dir_;
  std::string url_;
};

TEST_F(Migrate, AServerOnTheCopyAnswersAsTheSqliteServerDid) {
  const std::string sqlite = (dir_ / "server.db").string();
  auto source = start(sqlite);
  ASSERT_TRUE(source);
  Client c(source->port());
  const std::vector<std::string> emails = {"anna@example.org", "ben@example.org", "cara@example.org",
                                           "dan@example.org", "eve@example.org"};
  std::map<std::string, std::string> token;
  for (const auto& e : emails) token[e] = register_user(c, e);
  const std::string anna = token["anna@example.org"];
  const std::string ben = token["ben@example.org"];

  // Records of every kind for two accounts (the same ids in each), more notes,
  // a tombstone, files with every byte value.
  sync(c, anna, 0, all_kinds());
  sync(c, anna, 0, with(empty_changes(), "notes", note_json("n2", 4) + "," + note_json("n3", 4)));
  std::string tomb = note_json("n3", 6);
  tomb.replace(tomb.find("\"deleted\":false"), 15, "\"deleted\":true");
  sync(c, anna, 0, with(empty_changes(), "notes", tomb));
  sync(c, ben, 0, all_kinds());
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  ASSERT_EQ(c.authed(anna, "PUT", "/api/blobs/a1", bytes + bytes).status, 204);
  ASSERT_EQ(c.authed(ben, "PUT", "/api/blobs/a1", "ben").status, 204);

  // A space: members added out of id order, all with the same joining time
  // below, so only the storage order decides how they are listed.
  auto made = c.authed(anna, "POST", "/api/spaces", R"({"name":"Team"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string space = parsed(made.body).find("id")->s;
  for (const char* e : {"eve@example.org", "dan@example.org", "ben@example.org", "cara@example.org"}) {
    ASSERT_EQ(c.authed(anna, "POST", "/api/spaces/" + space + "/members", std::string("{\"email\":\"") + e + "\"}")
                  .status,
              201);
  }
  // Ben moves a notebook with a note and a file in.
  std::string moved = with(changes("notebooks", notebook_json("nbs", 10, "\"" + space + "\"")), "notes",
                           note_json("ns1", 10, "Gemeinsam", "nbs"));
  moved = with(moved, "attachments",
               attachment_json("as1", 10, false, "ns1") + "," + attachment_json("as2", 10, false, "ns1"));
  sync(c, ben, 0, moved);
  ASSERT_EQ(c.authed(ben, "PUT", "/api/blobs/as1", std::string("space\0file", 10)).status, 204);
  // Eve sees it, then is removed: tombstones of her own.
  sync(c, token["eve@example.org"], 0, empty_changes());
  ASSERT_EQ(c.authed(anna, "DELETE", "/api/spaces/" + space + "/members/eve%40example.org").status, 204);

  // A share and a calendar address.
  auto shared = c.authed(anna, "POST", "/api/shares", R"({"noteId":"n1"})");
  ASSERT_EQ(shared.status, 200) << shared.body;
  const std::string share = parsed(shared.body).find("token")->s;
  auto cal = c.authed(anna, "GET", "/api/calendar");
  ASSERT_EQ(cal.status, 200);
  const std::string cal_url = parsed(cal.body).find("url")->s;
  const std::string cal_path = cal_url.substr(cal_url.find("/cal/"));

  {
    auto lite = db::Connection::open(sqlite);
    ASSERT_TRUE(lite.ok());
    ASSERT_TRUE(lite->exec("UPDATE members SET added_at = 1000 WHERE role = 'member'").ok());
    for (const char* table : {"revocations", "space_movers", "calendars", "shares"}) {
      auto st = lite->prepare(std::string("SELECT count(*) FROM ") + table);
      ASSERT_TRUE(st.ok() && st->step().ok());
      EXPECT_GT(st->int64(0).value(), 0) << table;
      st->reset();
    }
  }

  // Everything the accounts can see: pulls from every revision on (so each
  // record keeps its revision), spaces, files, the share page, the feed.
  const int64_t top = parsed(sync(c, anna, 0, empty_changes()).body).find("rev")->i;
  auto views = [&](Client& client) {
    std::map<std::string, std::string> v;
    for (const auto& e : emails) {
      for (int64_t since = 0; since <= top; ++since) {
        v[e + " sync " + std::to_string(since)] = sync(client, token[e], since, empty_changes()).body;
      }
      v[e + " spaces"] = client.authed(token[e], "GET", "/api/spaces").body;
      for (const char* blob : {"a1", "as1"}) {
        auto r = client.authed(token[e], "GET", std::string("/api/blobs/") + blob);
        v[e + " blob " + blob] = std::to_string(r.status) + " " + r.body;
      }
    }
    auto page = client.request("GET", "/s/" + share);
    v["share"] = std::to_string(page.status) + " " + page.body;
    auto file = client.request("GET", "/s/" + share + "/a/a1");
    v["share file"] = std::to_string(file.status) + " " + file.body;
    v["calendar url"] = client.authed(anna, "GET", "/api/calendar").body;
    auto feed = client.request("GET", cal_path);
    v["calendar"] = std::to_string(feed.status) + " " + without_stamps(feed.body);
    return v;
  };
  const auto before = views(c);
  EXPECT_EQ(before.at("share").substr(0, 4), "200 ");
  EXPECT_EQ(before.at("calendar").substr(0, 4), "200 ");
  EXPECT_NE(before.at("calendar").find("Titel"), std::string::npos);
  EXPECT_EQ(before.at("anna@example.org blob a1"), "200 " + bytes + bytes);
  EXPECT_NE(before.at("anna@example.org spaces")
                .find("\"anna@example.org\",\"role\":\"owner\"},{\"email\":\"dan@example.org\",\"role\":\"member\"},"
                      "{\"email\":\"ben@example.org\",\"role\":\"member\"},{\"email\":\"cara@example.org\""),
            std::string::npos)
      << before.at("anna@example.org spaces");

  // Copied while the SQLite server still runs.
  std::string out, err;
  ASSERT_EQ(run({sqlite, url_}, out, err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("Konten: 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(Revision " + std::to_string(top) + ")"), std::string::npos) << out;
  EXPECT_NE(out.find("Dateien: 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Mitgliedschaften: 4\n"), std::string::npos) << out;
  source->stop();
  source.reset();

  auto target = start(url_);
  ASSERT_TRUE(target);
  Client t(target->port());
  const auto after = views(t);
  for (const auto& [key, answer] : before) EXPECT_EQ(after.at(key), answer) << key;
  EXPECT_NE(before.at("ben@example.org sync 0").find("\"missingBlobs\":[\"as2\"]"), std::string::npos)
      << before.at("ben@example.org sync 0");
  // The copy's list of missing files is what its records and files make.
  EXPECT_EQ(pg_value(url_, "SELECT string_agg(scope || '/' || att_id, ',') FROM missing_files"),
            "s:" + space + "/as2");

  // The same password logs in; a wrong one does not.
  auto login = t.request("POST", "/api/auth/login", std::string("{\"email\":\"Cara@Example.org\",\"password\":\"") +
                                                        kPassword + "\"}",
                         {{"Content-Type", "application/json"}});
  EXPECT_EQ(login.status, 200) << login.body;
  auto wrong = t.request("POST", "/api/auth/login", R"({"email":"cara@example.org","password":"falsch12345"})",
                         {{"Content-Type", "application/json"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("E-Mail-Adresse oder Passwort ist falsch"), std::string::npos) << wrong.body;
  // New accounts and revisions continue after the copied ones.
  register_user(t, "neu@example.org");
  EXPECT_EQ(pg_value(url_, "SELECT id FROM users WHERE email = 'neu@example.org'"), "6");
  // The copied keys still hold: a look-alike of a copied account is taken.
  auto look_alike = t.request("POST", "/api/auth/register",
                              std::string("{\"email\":\"ｃara@example.org\",\"password\":\"") + kPassword + "\"}",
                              {{"Content-Type", "application/json"}});
  EXPECT_EQ(look_alike.status, 409) << look_alike.body;
  auto pushed = parsed(sync(t, anna, top, with(empty_changes(), "notes", note_json("n9", 9))).body);
  EXPECT_GT(pushed.find("rev")->i, top);
  auto seen = parsed(sync(t, ben, top, empty_changes()).body);
  EXPECT_TRUE(seen.find("changes")->find("notes")->items.empty()) << "the new note is Anna's own";
}

TEST_F(Migrate, BadArgumentsAndSourcesAndANonEmptyTargetChangeNothing) {
  const std::string src = small_source("server.db");
  const std::string busy = new_database();
  {
    auto s = open_postgres_storage(busy, 1);
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE((*s)->create_user("schon@example.org", "h", 1).value().has_value());
  }
  const std::string text_file = (dir_ / "notiz.txt").string();
  std::ofstream(text_file) << "keine Datenbank";
  const std::string foreign = (dir_ / "fremd.db").string();
  const std::string newer = (dir_ / "neuer.db").string();
  {
    auto f = db::Connection::open(foreign);
    ASSERT_TRUE(f.ok() && f->exec("CREATE TABLE notes (id TEXT); PRAGMA user_version = 2").ok());
    fs::copy_file(src, newer);
    auto n = db::Connection::open(newer);
    ASSERT_TRUE(n.ok() && n->exec("PRAGMA user_version = 99").ok());
  }
  const std::string missing = (dir_ / "fehlt.db").string();
  const std::string secret_url = "postgresql://postgres:ganzgeheim@127.0.0.1:1/nirgends";
  const std::string src_bytes = read_file(src);
  const size_t at = admin_.find('@');
  const size_t colon = admin_.rfind(':', at);
  const std::string cluster_password = admin_.substr(colon + 1, at - colon - 1);
  ASSERT_GE(cluster_password.size(), 8u);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int rc;
    std::string says;
  } cases[] = {
      {"no arguments", {}, 2, "Aufruf: pelvarix-server-migrate SQLITE_FILE postgresql://"},
      {"unknown option", {"--force", src, url_}, 2, "Unbekannte Option --force"},
      {"swapped", {secret_url, src}, 2, "Erst die SQLite-Datei, dann die PostgreSQL-Adresse angeben"},
      {"target no url", {src, "ziel.db"}, 2, "Das Ziel muss eine PostgreSQL-Adresse sein"},
      {"missing file", {missing, url_}, 1, "Die SQLite-Datei " + missing + " gibt es nicht"},
      {"text file", {text_file, url_}, 1, text_file + " ist keine Datenbank des Sync-Servers"},
      {"other database", {foreign, url_}, 1, foreign + " ist keine Datenbank des Sync-Servers"},
      {"newer server", {newer, url_}, 1, "Die Datenbank stammt von einer neueren Serverversion"},
      {"unreachable", {src, secret_url}, 1, "Datenbank PostgreSQL: "},
      {"not empty", {src, busy}, 1, "Die PostgreSQL-Datenbank enthält schon Daten (Tabelle users)"},
  };
  for (const auto& k : cases) {
    std::string out, err;
    EXPECT_EQ(run(k.args, out, err), k.rc) << k.name << ": " << err;
    EXPECT_EQ(out, "") << k.name;
    EXPECT_NE(err.find(k.says), std::string::npos) << k.name << ": " << err;
    EXPECT_EQ(err.rfind("pelvarix-server-migrate: ", 0), 0u) << k.name << ": " << err;
    EXPECT_EQ(err.find("ganzgeheim"), std::string::npos) << k.name << ": " << err;
    EXPECT_EQ(err.find(cluster_password), std::string::npos) << k.name << ": " << err;
    EXPECT_EQ(target_rows(url_), 0) << k.name;
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(pg_value(busy, "SELECT string_agg(email, ',') FROM users"), "schon@example.org");
  EXPECT_EQ(pg_value(busy, "SELECT count(*) FROM records"), "0");
  {
    auto f = db::Connection::open(foreign, true);
    ASSERT_TRUE(f.ok());
    auto st = f->prepare("SELECT group_concat(name) FROM sqlite_master");
    ASSERT_TRUE(st.ok() && st->step().ok());
    EXPECT_EQ(st->text(0).value(), "notes") << "nothing created in a foreign file";
    st->reset();
  }
  EXPECT_EQ(read_file(src), src_bytes);

  // The source itself was fine all along.
  std::string out, err;
  EXPECT_EQ(run({src, url_}, out, err), 0) << err;
  EXPECT_EQ(pg_value(url_, "SELECT string_agg(email, ',' ORDER BY id) FROM users"), "anna@example.org,ben@example.org");
}

TEST_F(Migrate, AFailureMidwayLeavesTheTargetEmptyAndTheFileAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> accounts;  // registered after the others
    std::string sql;                    // run on the SQLite file afterwards
    std::string says;
  } cases[] = {
      // SQLite's NOCASE folds ASCII only; a UTF-8 lower() also folds "Ä".
      // The server no longer registers such a pair: an account from before.
      {"addresses equal in PostgreSQL",
       {"änne@example.org"},
       "INSERT INTO users(email, pw_hash, created_at) VALUES ('Änne@example.org', 'h', 1)",
       "Die E-Mail-Adressen „änne@example.org“ und „Änne@example.org“ unterscheiden sich nur in der "
       "Groß-/Kleinschreibung"},
      {"invalid UTF-8 in a record",
       {},
       "UPDATE records SET json = CAST(X'7B22FF227D' AS TEXT) WHERE id = 'tp1'",
       "Kopieren der Tabelle records fehlgeschlagen: "},
      {"NUL inside a text",
       {},
       "UPDATE records SET json = CAST(X'7B0022227D' AS TEXT) WHERE id = 'ss1'",
       "Kopieren der Tabelle records fehlgeschlagen: ein Text enthält ein Nullzeichen"},
  };
  int i = 0;
  for (const auto& k : cases) {
    const std::string src = small_source("mid" + std::to_string(i++) + ".db", k.accounts);
    if (!k.sql.empty()) {
      auto lite = db::Connection::open(src);
      ASSERT_TRUE(lite.ok());
      ASSERT_TRUE(lite->exec(k.sql).ok()) << k.name;
    }
    const std::string bytes = read_file(src);
    const std::string target = new_database();
    std::string out, err;
    EXPECT_EQ(run({src, target}, out, err), 1) << k.name;
    EXPECT_NE(err.find(k.says), std::string::npos) << k.name << ": " << err;
    EXPECT_NE(err.find("in PostgreSQL wurde nichts gespeichert"), std::string::npos) << k.name << ": " << err;
    EXPECT_EQ(target_rows(target), 0) << k.name;
    EXPECT_EQ(pg_value(target, "SELECT count(*) FROM users"), "0") << k.name;
    EXPECT_EQ(read_file(src), bytes) << k.name;
  }
}

TEST_F(Migrate, AnOlderSqliteSchemaIsBroughtUpToDateFirst) {
  const std::string src = small_source("alt.db");
  {
    auto lite = db::Connection::open(src);
    ASSERT_TRUE(lite.ok());
    ASSERT_TRUE(lite->exec("DROP TABLE revocations; DROP TABLE space_movers; DROP INDEX shares_note; "
                           "DROP INDEX users_email_key; ALTER TABLE users DROP COLUMN email_key; "
                           "DROP TABLE email_skeletons; ALTER TABLE records DROP COLUMN first_rev; "
                           "PRAGMA user_version = 1")
                    .ok());
  }
  std::string out, err;
  ASSERT_EQ(run({src, url_}, out, err), 0) << err;
  EXPECT_NE(out.find("Datensätze: 8 (Revision 8)"), std::string::npos) << out;
  auto lite = db::Connection::open(src, true);
  ASSERT_TRUE(lite.ok());
  auto st = lite->prepare("PRAGMA user_version");
  ASSERT_TRUE(st.ok() && st->step().ok());
  EXPECT_EQ(st->int64(0).value(), kSchemaVersion);
  st->reset();
  EXPECT_EQ(pg_value(url_, "SELECT count(*) FROM records WHERE scope = 'u:1'"), "7");
  EXPECT_EQ(pg_value(url_, "SELECT string_agg(email_key, ',' ORDER BY id) FROM users"),
            "anna@example.org,ben@example.org");
  // The skeletons are filled in the file and copied.
  EXPECT_EQ(pg_value(url_, "SELECT string_agg(skeleton || '=' || user_id, ',' ORDER BY user_id) FROM email_skeletons"),
            email_skeleton("anna@example.org") + "=1," + email_skeleton("ben@example.org") + "=2");
  // Rows from before the revision of first storing take their current one.
  EXPECT_EQ(pg_value(url_, "SELECT count(*) FROM records WHERE first_rev = rev"), "8");
}

// Records that one user would see under one id, as an older server left
// them, are parted in the copy: the one stored first keeps its id (the
// copy keeps when each was stored), the other takes one that no scope
// holds, also when the ids a parting would derive were planted in advance.
TEST_F(Migrate, RecordsOneUserSeesUnderOneIdArePartedInTheCopy) {
  const std::string src = (dir_ / "pairs.db").string();
  std::string space;
  auto planted = [&](const std::string& scope) {
    return derived_id("apart/" + scope + "/" + std::to_string(static_cast<int>(Kind::Note)) + "/x");
  };
  {
    auto server = start(src);
    ASSERT_TRUE(server);
    Client c(server->port());
    const std::string anna = register_user(c, "anna@example.org");
    const std::string ben = register_user(c, "ben@example.org");
    auto made = c.authed(anna, "POST", "/api/spaces", R"({"name":"Team"})");
    space = parsed(made.body).find("id")->s;
    ASSERT_EQ(c.authed(anna, "POST", "/api/spaces/" + space + "/members", R"({"email":"ben@example.org"})").status,
              201);
    sync(c, anna, 0, with(changes("notebooks", notebook_json("priv", 1)), "notes",
                          note_json("x", 5, "Annas", "priv") + "," + note_json(planted("u:1"), 5, "Gepflanzt", "priv")));
    sync(c, ben, 0, with(changes("notebooks", notebook_json("team", 1, "\"" + space + "\"")), "notes",
                         note_json("xb", 9, "Bens", "team") + "," +
                             note_json(planted("s:" + space), 9, "Gepflanzt", "team")));
    server->stop();
  }
  {
    auto lite = db::Connection::open(src);
    ASSERT_TRUE(lite.ok());
    ASSERT_TRUE(lite->exec("UPDATE records SET id = 'x', json = replace(json, '\"xb\"', '\"x\"') WHERE id = 'xb'").ok());
  }
  std::string out, err;
  ASSERT_EQ(run({src, url_}, out, err), 0) << err;
  EXPECT_EQ(pg_value(url_, "SELECT string_agg(scope || ' ' || (json LIKE '%Annas%')::text, ',') FROM records "
                           "WHERE kind = 3 AND id = 'x' AND deleted = 0"),
            "u:1 true");
  EXPECT_EQ(pg_value(url_, "SELECT count(*) FROM records WHERE kind = 3 AND id <> 'x' AND deleted = 0 AND "
                           "json LIKE '%Bens%' AND scope = 's:" + space + "'"),
            "1");
  EXPECT_EQ(pg_value(url_, "SELECT count(*) FROM records WHERE kind = 3 AND json LIKE '%Gepflanzt%' AND deleted = 0 "
                           "AND id IN ('" + planted("u:1") + "', '" + planted("s:" + space) + "')"),
            "2");
}

// Stamps far ahead of the clock that an older build stored are brought back
// in the copy, whatever the copied meta says.
TEST_F(Migrate, StampsFarAheadAreBroughtBackInTheCopy) {
  const std::string src = (dir_ / "stamps.db").string();
  {
    auto server = start(src);
    ASSERT_TRUE(server);
    Client c(server->port());
    const std::string anna = register_user(c, "anna@example.org");
    sync(c, anna, 0, with(changes("notebooks", notebook_json("priv", 1)), "notes", note_json("far", 5, "Weit", "priv")));
    server->stop();
  }
  {
    auto lite = db::Connection::open(src);
    ASSERT_TRUE(lite.ok());
    ASSERT_TRUE(lite->exec("UPDATE records SET updated_at = 253402300799999, json = replace(json, "
                           "'\"updatedAt\":5,', '\"updatedAt\":253402300799999,') WHERE id = 'far'; "
                           "DELETE FROM meta WHERE key LIKE 'stamp%'")
                    .ok());
  }
  std::string out, err;
  ASSERT_EQ(run({src, url_}, out, err), 0) << err;
  const int64_t after = now_ms();
  const std::string stamp = pg_value(url_, "SELECT updated_at FROM records WHERE id = 'far'");
  ASSERT_NE(stamp, "<error>");
  EXPECT_LE(std::stoll(stamp), after);
  EXPECT_EQ(pg_value(url_, "SELECT count(*) FROM records WHERE id = 'far' AND json LIKE '%\"updatedAt\":" + stamp +
                               ",%'"),
            "1");
}

// Tombstones an older build stored whole, whatever the copied meta says,
// keep no text in the copy.
TEST_F(Migrate, WholeTombstonesAreBlankedInTheCopy) {
  const std::string src = (dir_ / "tombstones.db").string();
  {
    auto server = start(src);
    ASSERT_TRUE(server);
    Client c(server->port());
    const std::string anna = register_user(c, "anna@example.org");
    sync(c, anna, 0, with(changes("notebooks", notebook_json("priv", 1)), "notes", note_json("gone", 5, "Weg", "priv")));
    server->stop();
  }
  {
    auto lite = db::Connection::open(src);
    ASSERT_TRUE(lite.ok());
    ASSERT_TRUE(lite->exec("UPDATE records SET deleted = 1, json = replace(replace(json, '\"deleted\":false', "
                           "'\"deleted\":true'), '\"title\":\"Weg\"', '\"title\":\"סוד راز "
                           "गुप्त 秘密\"') WHERE id = 'gone'")
                    .ok());
  }
  std::string out, err;
  ASSERT_EQ(run({src, url_}, out, err), 0) << err;
  EXPECT_EQ(pg_value(url_, "SELECT json FROM records WHERE id = 'gone'"),
            "{\"id\":\"gone\",\"notebookId\":\"priv\",\"title\":\"\",\"content\":\"\",\"text\":\"\",\"tagIds\":[],"
            "\"pinned\":false,\"reminderAt\":null,\"reminderDone\":false,\"trashedAt\":null,\"sourceUrl\":null,"
            "\"shareToken\":null,\"createdAt\":1,\"updatedAt\":5,\"deleted\":true}");
}

TEST_F(Migrate, TheCopyWaitsForTheWritersLockOfTheTarget) {
  const std::string src = small_source("server.db");
  { ASSERT_TRUE(open_postgres_storage(url_, 1).ok()); }
  const std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(kPgRevisionLock) + ")";
  auto waiting = [&](int n) {
    for (int i = 0; i < 1000; ++i) {
      if (pg_value(url_, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                         "wait_event_type = 'Lock' AND wait_event = 'advisory'") == std::to_string(n)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Writer 1 holds the lock while the copy opens the schema; writer 2 queues
  // behind the copy and gets the lock once the schema step is done, so the
  // copy itself meets a held lock.
  PGconn* w1 = PQconnectdb(url_.c_str());
  PGconn* w2 = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(w1), CONNECTION_OK);
  ASSERT_EQ(PQstatus(w2), CONNECTION_OK);
  PQclear(PQexec(w1, "BEGIN"));
  PQclear(PQexec(w1, lock.c_str()));
  PQclear(PQexec(w2, "BEGIN"));
  std::atomic<bool> done{false};
  int rc = -1;
  std::string out, err;
  std::thread copy([&] {
    rc = run({src, url_}, out, err);
    done = true;
  });
  ASSERT_TRUE(waiting(1));
  ASSERT_EQ(PQsendQuery(w2, lock.c_str()), 1);
  ASSERT_TRUE(waiting(2));
  PQclear(PQexec(w1, "COMMIT"));
  while (PGresult* r = PQgetResult(w2)) PQclear(r);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "copied while a writer held the lock";
  EXPECT_EQ(pg_value(url_, "SELECT count(*) FROM users"), "0");
  PQclear(PQexec(w2, "COMMIT"));
  copy.join();
  PQfinish(w1);
  PQfinish(w2);
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(pg_value(url_, "SELECT count(*) FROM users"), "2");
}

}  // namespace

}  // namespace pelvarix::server::testing
