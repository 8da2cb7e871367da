#include "server/src/migrate.h"

#include <libpq-fe.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/store/sqlite.h"
#include "core/util/clock.h"
#include "server/src/pg_conn.h"
#include "server/src/postgres_storage.h"
#include "server/src/schema.h"
#include "server/src/scopes.h"
#include "server/src/stamps.h"
#include "server/src/tombstones.h"
#include "server/src/storage.h"
#include "server/src/texts.h"

namespace pelvarix::server {

namespace {

using Status = Result<void, std::string>;

constexpr const char* kNothingStored = "; in PostgreSQL wurde nichts gespeichert";

constexpr const char* kUsage = R"(pelvarix-server-migrate: copies a SQLite server database into PostgreSQL

  pelvarix-server-migrate SQLITE_FILE postgresql://USER:PASSWORD@HOST:5432/DBNAME

The SQLite file is brought up to date as the server does on start and is
otherwise only read; a running server may keep using it. The PostgreSQL
database must be empty (the schema is created when missing). Everything is
copied in one transaction: accounts with their ids, tokens, spaces and
members, records with their revisions, files, shares, calendar addresses.

  --help                   this text
)";

// A PostgreSQL parameter: NULL, text, or bytes sent in binary.
struct PgValue {
  std::optional<std::string> value;
  bool binary = false;
};

// The target's connection: errors as texts of their own, texts checked for
// NUL, which PostgreSQL cannot store.
class Pg {
 public:
  Status connect(const std::string& url) {
    auto c = PgConn::open(url);
    if (!c.ok()) return Err{database_failure("PostgreSQL") + c.error().detail()};
    conn_ = std::move(*c);
    if (PQsetClientEncoding(conn_.raw(), "UTF8") != 0) {
      std::string msg = PQerrorMessage(conn_.raw());
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      return Err{database_failure("PostgreSQL") + msg};
    }
    return {};
  }

  // One statement with bound parameters (prepared once per text).
  Result<PgResult, std::string> run(const std::string& sql, const std::vector<PgValue>& params = {}) {
    std::vector<Param> values;
    for (const auto& p : params) {
      if (!p.value) {
        values.push_back(Param::none());
      } else if (p.binary) {
        values.push_back(Param::bytes(*p.value));
      } else if (p.value->find('\0') != std::string::npos) {
        return Err{std::string("ein Text enthält ein Nullzeichen, das PostgreSQL nicht speichern kann")};
      } else {
        values.emplace_back(*p.value);
      }
    }
    auto r = conn_.run(sql, values);
    if (!r.ok()) return Err{r.error().detail()};
    return std::move(*r);
  }

 private:
  PgConn conn_;
};

std::string pg_text(const PgResult& r, int row, int col) {
  return std::string(PQgetvalue(r.get(), row, col), static_cast<size_t>(PQgetlength(r.get(), row, col)));
}

// Replaces every form of the connection string's password in a message.
std::string hide_secrets(std::string msg, const std::string& url) {
  std::vector<std::string> secrets{url};
  char* parse_error = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(url.c_str(), &parse_error)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (std::string_view(o->keyword) == "password" && o->val) secrets.emplace_back(o->val);
    }
    PQconninfoFree(opts);
  }
  if (parse_error) PQfreemem(parse_error);
  // The password as written, percent-encoding and all.
  const size_t start = url.find("://");
  if (start != std::string::npos) {
    const size_t at = url.find('@', start + 3);
    const size_t colon = url.find(':', start + 3);
    if (at != std::string::npos && colon < at) secrets.push_back(url.substr(colon + 1, at - colon - 1));
  }
  for (size_t p = url.find("password="); p != std::string::npos; p = url.find("password=", p + 1)) {
    const size_t from = p + 9;
    secrets.push_back(url.substr(from, url.find('&', from) - from));
  }
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t p = msg.find(s); p != std::string::npos; p = msg.find(s, p + 3)) msg.replace(p, s.size(), "***");
  }
  return msg;
}

// What the SQLite file holds: its schema version and whether the server's
// tables are there.
struct Probe {
  int64_t version = 0;
  bool server = false;
};

std::string not_a_server_db(const std::string& path) { return path + " ist keine Datenbank des Sync-Servers"; }

Result<Probe, std::string> probe_sqlite(const std::string& path) {
  auto c = db::Connection::open(path, true);
  if (!c.ok()) return Err{"Die SQLite-Datei " + path + " lässt sich nicht öffnen: " + c.error().text()};
  (void)c->exec("PRAGMA busy_timeout=10000");
  auto v = c->prepare("PRAGMA user_version");
  if (!v.ok()) return Err{not_a_server_db(path) + " (" + v.error().text() + ")"};
  auto row = v->step();
  if (!row.ok()) return Err{not_a_server_db(path) + " (" + row.error().text() + ")"};
  Probe p;
  auto version = v->int64(0);
  v->reset();
  if (!version.ok()) return Err{not_a_server_db(path)};
  p.version = *version;
  auto t = c->prepare(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
      "('users', 'tokens', 'spaces', 'members', 'records', 'blobs', 'shares', 'calendars', 'meta')");
  if (!t.ok()) return Err{not_a_server_db(path) + " (" + t.error().text() + ")"};
  auto tables_row = t->step();
  if (!tables_row.ok()) return Err{not_a_server_db(path) + " (" + tables_row.error().text() + ")"};
  auto tables = t->int64(0);
  t->reset();
  p.server = p.version > 0 && tables.ok() && *tables == 9;
  return p;
}

// A table to copy: its columns from the shared schema description, what it
// counts in the summary, and what PostgreSQL does with a clash.
struct Table {
  const char* name;
  int64_t MigrateCounts::*count;  // null for meta
  const char* on_conflict = "";
  const std::vector<Column>& columns() const { return schema_columns(name); }
};

// Every table of the schema in its order, parents before children. Rows go
// in storage order (rowid), which keeps the order of members the engines
// break ties by (rowid in SQLite, seq in PostgreSQL). The list of missing
// files is not copied: the target's triggers make it from records and blobs.
const std::vector<Table>& tables() {
  static const std::vector<Table> all = [] {
    std::vector<Table> out;
    // What each table counts in the summary; meta counts nothing.
    static constexpr std::pair<std::string_view, int64_t MigrateCounts::*> kCounts[] = {
        {"users", &MigrateCounts::users},         {"tokens", &MigrateCounts::tokens},
        {"spaces", &MigrateCounts::spaces},       {"members", &MigrateCounts::members},
        {"records", &MigrateCounts::records},     {"blobs", &MigrateCounts::blobs},
        {"shares", &MigrateCounts::shares},       {"calendars", &MigrateCounts::calendars},
        {"revocations", &MigrateCounts::revocations}, {"space_movers", &MigrateCounts::movers},
    };
    for (const auto& t : schema_tables()) {
      const std::string_view name = t.name;
      Table table{t.name, nullptr};
      for (const auto& [counted, count] : kCounts) {
        if (name == counted) table.count = count;
      }
      if (name == "users") table.on_conflict = " ON CONFLICT ((lower(email))) DO NOTHING RETURNING id";
      if (name == "meta") table.on_conflict = " ON CONFLICT (key) DO UPDATE SET value = excluded.value";
      out.push_back(table);
    }
    return out;
  }();
  return all;
}

Result<std::vector<PgValue>, std::string> read_row(const db::Statement& st, const Table& t) {
  std::vector<PgValue> row;
  for (size_t i = 0; i < t.columns().size(); ++i) {
    const int col = static_cast<int>(i);
    PgValue v;
    switch (t.columns()[i].type) {
      case ColumnType::OptInt:
        if (st.is_null(col)) break;
        [[fallthrough]];
      case ColumnType::Int: {
        auto n = st.int64(col);
        if (!n.ok()) return Err{std::string(t.columns()[i].name) + ": " + n.error().text()};
        v.value = std::to_string(*n);
        break;
      }
      case ColumnType::OptText:
        if (st.is_null(col)) break;
        [[fallthrough]];
      case ColumnType::Text: {
        auto s = st.text(col);
        if (!s.ok()) return Err{std::string(t.columns()[i].name) + ": " + s.error().text()};
        v.value = std::move(*s);
        break;
      }
      case ColumnType::Bytes: {
        auto b = st.blob(col);
        if (!b.ok()) return Err{std::string(t.columns()[i].name) + ": " + b.error().text()};
        v.value = std::move(*b);
        v.binary = true;
        break;
      }
    }
    row.push_back(std::move(v));
  }
  return row;
}

// Copies one table; answers the number of rows.
Result<int64_t, std::string> copy_table(db::Connection& lite, Pg& pg, const Table& t) {
  std::string cols;
  std::string params;
  for (size_t i = 0; i < t.columns().size(); ++i) {
    cols += (i ? ", " : "") + std::string(t.columns()[i].name);
    params += (i ? ", $" : "$") + std::to_string(i + 1);
  }
  const std::string name = t.name;
  auto read_error = [&](const std::string& msg) {
    return Err{"Lesen der Tabelle " + name + " fehlgeschlagen: " + msg};
  };
  auto write_error = [&](const std::string& msg) {
    return Err{"Kopieren der Tabelle " + name + " fehlgeschlagen: " + msg};
  };
  auto sel = lite.prepare_uncached("SELECT " + cols + " FROM " + name + " ORDER BY rowid");
  if (!sel.ok()) return read_error(sel.error().text());
  const std::string insert = "INSERT INTO " + name + " (" + cols + ") VALUES (" + params + ")" + t.on_conflict;
  int64_t n = 0;
  for (;;) {
    auto more = sel->step();
    if (!more.ok()) return read_error(more.error().text());
    if (!*more) break;
    auto row = read_row(*sel, t);
    if (!row.ok()) return read_error(row.error());
    auto done = pg.run(insert, *row);
    if (!done.ok()) return write_error(done.error());
    if (name == "users" && PQntuples(done->get()) == 0) {
      // PostgreSQL compares addresses by lower(), which folds more letters
      // than SQLite's NOCASE.
      const std::string& email = *(*row)[1].value;
      auto other = pg.run("SELECT email FROM users WHERE lower(email) = lower($1)", {PgValue{email}});
      const std::string first = other.ok() && PQntuples(other->get()) > 0 ? pg_text(*other, 0, 0) : "?";
      return Err{"Die E-Mail-Adressen „" + first + "“ und „" + email +
                 "“ unterscheiden sich nur in der Groß-/Kleinschreibung; PostgreSQL hält sie für dieselbe "
                 "Adresse. Bitte eines der beiden Konten vorher ändern oder entfernen"};
    }
    ++n;
  }
  return n;
}

// The schema version PostgreSQL's engine left behind.
Status check_pg_schema(Pg& pg) {
  auto r = pg.run("SELECT max(version) FROM schema_version");
  if (!r.ok()) return Err{database_failure("PostgreSQL") + r.error()};
  const PgResult& q = *r;
  const std::string v = PQntuples(q.get()) > 0 ? pg_text(q, 0, 0) : "";
  if (v != std::to_string(kSchemaVersion)) {
    return Err{"Die PostgreSQL-Datenbank hat die Schemaversion " + (v.empty() ? std::string("?") : v) +
               ", dieses Werkzeug kopiert nur Version " + std::to_string(kSchemaVersion)};
  }
  return {};
}

Status check_pg_empty(Pg& pg) {
  for (const auto& t : tables()) {
    if (t.count == nullptr) continue;
    auto q = pg.run(std::string("SELECT 1 FROM ") + t.name + " LIMIT 1");
    if (!q.ok()) return Err{database_failure("PostgreSQL") + q.error()};
    if (PQntuples(q->get()) > 0) {
      return Err{std::string("Die PostgreSQL-Datenbank enthält schon Daten (Tabelle ") + t.name +
                 "); übernommen wird nur in eine leere Datenbank. Es wurde nichts geändert"};
    }
  }
  return {};
}

// Everything inside the open transactions of both sides.
Result<MigrateCounts, std::string> copy_all(db::Connection& lite, Pg& pg) {
  auto pg_error = [](const std::string& msg) { return Err{database_failure("PostgreSQL") + msg + kNothingStored}; };
  auto locked = pg.run("SELECT pg_advisory_xact_lock($1)", {PgValue{std::to_string(kPgRevisionLock)}});
  if (!locked.ok()) return pg_error(locked.error());
  PX_TRY(check_pg_schema(pg));
  PX_TRY(check_pg_empty(pg));
  MigrateCounts counts;
  for (const auto& t : tables()) {
    auto n = copy_table(lite, pg, t);
    if (!n.ok()) return Err{n.error() + kNothingStored};
    if (t.count) counts.*t.count = *n;
  }
  // The counter never lags behind a stored revision.
  auto rev = lite.prepare_uncached(
      "SELECT max(coalesce((SELECT value FROM meta WHERE key = 'rev'), 0), "
      "coalesce((SELECT max(rev) FROM records), 0), coalesce((SELECT max(rev) FROM revocations), 0))");
  auto lite_error = [](const StoreError& e) {
    return Err{"Lesen der Revision fehlgeschlagen: " + e.text() + kNothingStored};
  };
  if (!rev.ok()) return lite_error(rev.error());
  auto row = rev->step();
  if (!row.ok()) return lite_error(row.error());
  auto value = rev->int64(0);
  rev->reset();
  if (!value.ok()) return lite_error(value.error());
  counts.rev = *value;
  auto stored = pg.run("UPDATE meta SET value = $1 WHERE key = 'rev'", {PgValue{std::to_string(counts.rev)}});
  if (!stored.ok()) return pg_error(stored.error());
  // New accounts continue after the highest copied id.
  if (counts.users > 0) {
    auto moved = pg.run("SELECT setval(pg_get_serial_sequence('users', 'id'), (SELECT max(id) FROM users))");
    if (!moved.ok()) return pg_error(moved.error());
  }
  return counts;
}

Result<MigrateCounts, std::string> migrate(const std::string& path, const std::string& url) {
  if (!is_postgres_url(url)) return Err{std::string("Das Ziel ist keine PostgreSQL-Adresse (postgresql://…)")};
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Err{"Die SQLite-Datei " + path + " gibt es nicht"};
  if (!std::filesystem::is_regular_file(path, ec)) return Err{path + " ist keine Datei"};

  // An older schema is migrated by opening it as the server does; a newer
  // one is refused there.
  PX_ASSIGN(auto probe, probe_sqlite(path));
  if (!probe.server) return Err{not_a_server_db(path)};
  if (probe.version != kSchemaVersion) {
    auto opened = open_sqlite_storage(path, 1);
    if (!opened.ok()) return Err{database_failure(path) + opened.error().text()};
    opened->reset();
    PX_ASSIGN(probe, probe_sqlite(path));
    if (probe.version != kSchemaVersion) {
      return Err{database_failure(path) + "Schemaversion " + std::to_string(probe.version) +
                 " kann dieses Werkzeug nicht kopieren"};
    }
  }
  auto lite = db::Connection::open(path, true);
  if (!lite.ok()) return Err{"Die SQLite-Datei " + path + " lässt sich nicht öffnen: " + lite.error().text()};
  (void)lite->exec("PRAGMA busy_timeout=10000");

  {
    auto storage = open_postgres_storage(url, 1);
    if (!storage.ok()) return Err{database_failure("PostgreSQL") + storage.error().text()};
  }
  Pg pg;
  PX_TRY(pg.connect(url));

  auto begun = lite->exec("BEGIN");
  if (!begun.ok()) return Err{database_failure(path) + begun.error().text()};
  PX_TRY(pg.run("BEGIN"));
  auto counts = copy_all(*lite, pg);
  if (counts.ok()) {
    // Asks a server started on the copy to part such records too, should
    // this tool stop before it has done so itself.
    if (auto asked = pg.run(std::string("INSERT INTO meta(key, value) VALUES ('") + kRepairFlag +
                            "', 1) ON CONFLICT (key) DO NOTHING");
        !asked.ok()) {
      counts = Err{database_failure("PostgreSQL") + asked.error() + kNothingStored};
    }
  }
  if (counts.ok()) {
    auto committed = pg.run("COMMIT");
    if (!committed.ok()) counts = Err{database_failure("PostgreSQL") + committed.error() + kNothingStored};
  } else {
    (void)pg.run("ROLLBACK");
  }
  (void)lite->exec("ROLLBACK");
  if (!counts.ok()) return counts;
  // Records one user would see under one id are parted as the server does
  // on start.
  auto storage = open_postgres_storage(url, 1);
  if (!storage.ok()) return Err{database_failure("PostgreSQL") + storage.error().text()};
  // So are stamps ahead of the clock, whatever the copied meta says.
  if (auto r = bring_back_stamps(**storage, now_ms(), true); !r.ok()) {
    return Err{database_failure("PostgreSQL") + r.error().text()};
  }
  if (auto r = repair_shared_ids(**storage, true); !r.ok()) return Err{database_failure("PostgreSQL") + r.error().text()};
  // And tombstones that keep their record's text.
  if (auto r = blank_tombstones(**storage, true); !r.ok()) return Err{database_failure("PostgreSQL") + r.error().text()};
  return counts;
}

}  // namespace

Result<MigrateCounts, std::string> migrate_sqlite_to_postgres(const std::string& sqlite_path,
                                                              const std::string& pg_url) {
  auto r = migrate(sqlite_path, pg_url);
  if (!r.ok()) return Err{hide_secrets(r.error(), pg_url)};
  return r;
}

std::string migrate_summary(const MigrateCounts& c) {
  std::string out = "Übernommen nach PostgreSQL:\n";
  auto line = [&](const char* label, int64_t n, const std::string& extra = {}) {
    out += std::string("  ") + label + ": " + std::to_string(n) + extra + "\n";
  };
  line("Konten", c.users);
  line("Tokens", c.tokens);
  line("Spaces", c.spaces);
  line("Mitgliedschaften", c.members);
  line("Datensätze", c.records, " (Revision " + std::to_string(c.rev) + ")");
  line("Dateien", c.blobs);
  line("Freigaben", c.shares);
  line("Kalenderadressen", c.calendars);
  line("Widerrufe", c.revocations);
  line("In Spaces verschobene Notizbücher", c.movers);
  return out;
}

int run_migrate_command(const std::vector<std::string>& args, std::string& out, std::string& err) {
  const std::string prefix = "pelvarix-server-migrate: ";
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      out = kUsage;
      return 0;
    }
  }
  for (const auto& a : args) {
    if (a.rfind("--", 0) == 0) {
      err = prefix + unknown_option_text(a) + "\n";
      return 2;
    }
  }
  if (args.size() != 2) {
    err = prefix + "Aufruf: pelvarix-server-migrate SQLITE_FILE postgresql://… (--help zeigt mehr)\n";
    return 2;
  }
  // The arguments are not repeated: a connection string may hold a password.
  if (is_postgres_url(args[0]) || !is_postgres_url(args[1])) {
    err = prefix +
          (is_postgres_url(args[0]) ? "Erst die SQLite-Datei, dann die PostgreSQL-Adresse angeben"
                                    : "Das Ziel muss eine PostgreSQL-Adresse sein (postgresql://…)") +
          " (--help zeigt mehr)\n";
    return 2;
  }
  auto r = migrate_sqlite_to_postgres(args[0], args[1]);
  if (!r.ok()) {
    err = prefix + r.error() + "\n";
    return 1;
  }
  out = migrate_summary(*r);
  return 0;
}

}  // namespace pelvarix::server
