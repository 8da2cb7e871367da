// Adding a member to a space of N notes, on the server's storage, on both
// engines, alternating, in rounds.
//
// The space (owned by anna) holds N notes of about 1.8 kB in 20 notebooks,
// every fourth note with an attachment. ben, who joins, has 1,000 notes of
// his own in one notebook; 50 of them carry the id of a space note (stored
// after it, as a desk that switched accounts leaves them) and are parted on
// the join. The time is that of the join's write transaction as the server
// runs it (membership checks, the member added, every record of the space
// given to him, the pairs parted, committed), measured in a child process
// on a copy of a store prepared once per size.
//
// Usage: space_join [sqlite|pg|both] [rounds=R] [profile] [generic] [fresh] [N ...]
//   (default: both, rounds=3, 5000 20000)
//   "profile" (PostgreSQL) logs every statement of one join and prints how
//   many ran and which took the most time, summed by statement text, and
//   the plans (auto_explain, EXPLAIN ANALYZE) of those over 20 ms;
//   "generic" plans every statement generically (as PostgreSQL does after
//   five runs of a prepared statement), "fresh" leaves the template
//   unanalysed (as right after a large write).
//   PostgreSQL runs in a private cluster started and stopped with
//   server/tests/pg/postgres.sh; each round joins on a copy of a template
//   database (CREATE DATABASE ... TEMPLATE), analysed as autovacuum leaves
//   a database of that size.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/pg_cluster.h"
#include "bench/server_records.h"
#include "bench/timing.h"
#include "server/src/scopes.h"
#include "server/src/storage.h"

using namespace pelvarix;
using namespace pelvarix::server;
using namespace pelvarix::bench;

namespace {

constexpr const char* kSpace = "5b1f0a52-9d43-4c6e-8a0e-2f6d3c1b7a90";
constexpr int64_t kOwner = 1;
constexpr int64_t kMember = 2;
constexpr int64_t kOwnNotes = 1000;
constexpr int64_t kPairs = 50;
constexpr int64_t kNotebooks = 20;

// A note of about 1.8 kB; one with an attachment shows its file.
std::string note_json(const std::string& id, const std::string& notebook, int64_t seed, const std::string& att) {
  const std::string text = words(seed);
  std::string content = "<p>" + text + "</p>";
  if (!att.empty()) content += "<p><img src=\\\"att:" + att + "\\\" data-attachment-id=\\\"" + att + "\\\"></p>";
  return "{\"id\":\"" + id + "\",\"notebookId\":\"" + notebook + "\",\"title\":\"Notiz " + std::to_string(seed) +
         "\",\"content\":\"" + content + "\",\"text\":\"" + text +
         "\",\"tagIds\":[],\"pinned\":false,\"reminderAt\":null,\"reminderDone\":false,\"trashedAt\":null,"
         "\"sourceUrl\":null,\"shareToken\":null,\"createdAt\":1,\"updatedAt\":2,\"deleted\":false}";
}

std::string attachment_json(const std::string& id, const std::string& note) {
  return "{\"id\":\"" + id + "\",\"noteId\":\"" + note +
         "\",\"name\":\"bild.png\",\"mime\":\"image/png\",\"size\":3,\"hash\":\"\",\"recognition\":null,"
         "\"annotations\":null,\"createdAt\":1,\"updatedAt\":2,\"deleted\":false}";
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool ok(const StoreStatus& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "space_join: %s: %s\n", what, s.error().text().c_str());
  return s.ok();
}

bool put(WriteTxn& t, const RecordWrite& w, const char* what) {
  auto r = t.put(w);
  return ok(r.ok() ? StoreStatus() : StoreStatus(Err{r.error()}), what);
}

// The two accounts, the space of anna, its N notes and ben's own notes.
bool prepare(Storage& s, int64_t n) {
  for (const char* email : {"anna@example.org", "ben@example.org"}) {
    auto id = s.create_user(email, "x", 1);
    if (!id.ok() || !*id) return false;
  }
  auto made = s.create_space(kSpace, "Team", kOwner, 1, 10);
  if (!made.ok() || !*made) return false;
  auto txn = s.begin_write();
  if (!txn.ok()) return false;
  WriteTxn& t = **txn;
  const std::string space = space_scope(kSpace);
  for (int64_t b = 0; b < kNotebooks; ++b) {
    const std::string id = numbered("nb", b);
    if (!put(t, RecordWrite{space, Kind::Notebook, id, "", 2, false, notebook_json(id)}, "notebook")) return false;
  }
  for (int64_t i = 0; i < n; ++i) {
    const std::string id = numbered("note", i);
    const std::string nb = numbered("nb", i % kNotebooks);
    const std::string att = i % 4 == 0 ? numbered("att", i) : std::string();
    if (!put(t, RecordWrite{space, Kind::Note, id, nb, 2, false, note_json(id, nb, i, att)}, "note")) return false;
    if (!att.empty() &&
        !put(t, RecordWrite{space, Kind::Attachment, att, id, 2, false, attachment_json(att, id)}, "attachment")) {
      return false;
    }
  }
  // ben's own notebook and notes; the first kPairs under ids of space notes.
  const std::string own = user_scope(kMember);
  if (!put(t, RecordWrite{own, Kind::Notebook, "nb-ben", "", 2, false, notebook_json("nb-ben")}, "own notebook")) {
    return false;
  }
  for (int64_t i = 0; i < kOwnNotes; ++i) {
    const std::string id = i < kPairs ? numbered("note", i * (n / kPairs)) : numbered("ben", i);
    if (!put(t, RecordWrite{own, Kind::Note, id, "nb-ben", 2, false, note_json(id, "nb-ben", n + i, "")},
             "own note")) {
      return false;
    }
  }
  return ok(t.commit(), "commit");
}

struct Joined {
  bool ok = false;
  double ms = 0;
  double cpu_ms = 0;
};

// The join as the server's member request runs it; checks that ben's
// paired notes were parted and the space's last note reaches him anew.
Joined join(const std::string& where, int64_t n, bool pg) {
  Joined out;
  auto opened = pg ? open_postgres_storage(where, 1) : open_sqlite_storage(where, 1);
  if (!opened.ok()) return out;
  Storage& s = **opened;
  auto before = s.max_rev();
  if (!before.ok()) return out;
  bool good = false;
  const double cpu = cpu_ms();
  out.ms = bench::time_ms([&] {
    auto txn = s.begin_write();
    if (!txn.ok()) return;
    SpaceWrites& sp = (*txn)->spaces();
    auto in = sp.space_user_ids(kSpace);
    auto joined = sp.memberships(kMember);
    if (!in.ok() || !joined.ok()) return;
    StoreStatus r = sp.add_member(kSpace, kMember, "member", 3);
    if (r.ok()) r = reveal_scope(**txn, space_scope(kSpace), {kMember});
    if (r.ok()) r = (*txn)->commit();
    good = ok(r, "join");
  });
  out.cpu_ms = cpu_ms() - cpu;
  if (!good) return out;
  const std::string space = space_scope(kSpace);
  auto last = s.find(Kind::Note, numbered("note", n - 1), {space});
  auto paired = s.find(Kind::Note, numbered("note", 0), {user_scope(kMember)});
  auto kept = s.find(Kind::Note, numbered("note", 0), {space});
  out.ok = last.ok() && *last && (*last)->rev > *before && paired.ok() && !*paired && kept.ok() && *kept;
  return out;
}

bool pg_exec(const std::string& url, const std::string& sql) { return bench::pg_exec(url, sql, "space_join"); }

std::string db_url(const bench::PgCluster& pg, const std::string& db) {
  return pg.url().substr(0, pg.url().rfind('/') + 1) + db;
}

// The cluster's folder, from the state file PgCluster keeps in `dir`.
std::string cluster_dir(const bench::ScratchDir& dir) {
  std::ifstream in(dir.path() / "postgres.state");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("dir=", 0) == 0) return line.substr(4);
  }
  return {};
}

// Statements of the log from `from` on: how many, and the heaviest by
// summed duration (the text up to its first 110 characters).
void summarize_log(const std::string& log, std::streamoff from) {
  std::ifstream in(log);
  in.seekg(from);
  std::map<std::string, std::pair<int64_t, double>> by_text;
  int64_t count = 0;
  double total = 0;
  std::string line;
  bool plan = false;
  while (std::getline(in, line)) {
    // auto_explain's plans go out as they are.
    if (line.find("plan:") != std::string::npos) plan = true;
    if (plan && line.find("LOG:") != std::string::npos && line.find("plan:") == std::string::npos) plan = false;
    if (plan) std::fprintf(stderr, "%s\n", line.c_str());
    const auto d = line.find("duration: ");
    if (d == std::string::npos || plan) continue;
    const double ms = std::atof(line.c_str() + d + 10);
    auto colon = line.find(": ", line.find(" ms ", d));
    std::string text = colon == std::string::npos ? line : line.substr(colon + 2);
    if (text.size() > 110) text.resize(110);
    auto& e = by_text[text];
    ++e.first;
    e.second += ms;
    ++count;
    total += ms;
  }
  std::vector<std::pair<std::string, std::pair<int64_t, double>>> v(by_text.begin(), by_text.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  std::fprintf(stderr, "space_join: %lld statement steps, %.0f ms in the server\n", static_cast<long long>(count),
               total);
  for (size_t i = 0; i < v.size() && i < 12; ++i) {
    std::fprintf(stderr, "  %7lld  %8.1f ms  %s\n", static_cast<long long>(v[i].second.first), v[i].second.second,
                 v[i].first.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> engines{"sqlite", "pg"};
  std::vector<int64_t> sizes;
  int rounds = 3;
  bool profile = false;
  bool generic = false;
  bool fresh = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "sqlite" || a == "pg") {
      engines = {a};
    } else if (a == "both") {
      engines = {"sqlite", "pg"};
    } else if (a.rfind("rounds=", 0) == 0) {
      rounds = std::atoi(a.c_str() + 7);
    } else if (a == "profile") {
      profile = true;
    } else if (a == "generic") {
      generic = true;
    } else if (a == "fresh") {
      fresh = true;
    } else {
      sizes.push_back(std::atoll(a.c_str()));
    }
  }
  if (sizes.empty()) sizes = {5000, 20000};
  bench::ScratchDir dir;
  bench::PgCluster pg;
  const bool with_pg = std::find(engines.begin(), engines.end(), "pg") != engines.end();
  if (with_pg && !pg.start(dir.path(), "space_join")) return 1;
  std::printf("{");
  for (size_t si = 0; si < sizes.size(); ++si) {
    const int64_t n = sizes[si];
    const std::string tmpl_file = (dir.path() / ("tmpl-" + std::to_string(n) + ".db")).string();
    const std::string tmpl_db = "tmpl_" + std::to_string(n);
    bool ready = true;
    for (const auto& e : engines) {
      if (e == "sqlite") {
        auto s = open_sqlite_storage(tmpl_file, 1);
        ready = ready && s.ok() && prepare(**s, n);
      } else {
        ready = ready && pg_exec(pg.url(), "CREATE DATABASE " + tmpl_db);
        {
          auto s = ready ? open_postgres_storage(db_url(pg, tmpl_db), 1)
                         : StoreResult<std::unique_ptr<Storage>>(Err{StoreError::db("no database")});
          ready = ready && s.ok() && prepare(**s, n);
        }
        ready = ready && (fresh || pg_exec(db_url(pg, tmpl_db), "VACUUM ANALYZE"));
      }
    }
    if (!ready) {
      std::fprintf(stderr, "space_join: could not prepare %lld notes\n", static_cast<long long>(n));
      return 1;
    }
    // Rounds alternate the engines: sqlite, pg, sqlite, pg, ...
    std::vector<std::vector<Joined>> got(engines.size());
    for (int r = 0; r < rounds; ++r) {
      for (size_t ei = 0; ei < engines.size(); ++ei) {
        Joined j;
        if (engines[ei] == "sqlite") {
          const std::string file = (dir.path() / ("join-" + std::to_string(n) + ".db")).string();
          std::error_code ec;
          std::filesystem::copy_file(tmpl_file, file, std::filesystem::copy_options::overwrite_existing, ec);
          if (!ec) j = bench::in_child([&] { return join(file, n, false); });
          std::filesystem::remove(file, ec);
        } else {
          const std::string db = "join_" + std::to_string(n);
          if (pg_exec(pg.url(), "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)") &&
              pg_exec(pg.url(), "CREATE DATABASE " + db + " TEMPLATE " + tmpl_db)) {
            const std::string log = cluster_dir(dir) + "/server.log";
            std::streamoff from = 0;
            const bool logged = profile && r == 0;
            if (logged) {
              pg_exec(pg.url(), "ALTER DATABASE " + db + " SET log_min_duration_statement = 0");
              // Plans of the statements that take longer than 20 ms.
              pg_exec(pg.url(), "ALTER DATABASE " + db + " SET session_preload_libraries = 'auto_explain'");
              pg_exec(pg.url(), "ALTER DATABASE " + db + " SET auto_explain.log_min_duration = 20");
              pg_exec(pg.url(), "ALTER DATABASE " + db + " SET auto_explain.log_analyze = on");
              std::error_code ec;
              from = static_cast<std::streamoff>(std::filesystem::file_size(log, ec));
            }
            if (generic) pg_exec(pg.url(), "ALTER DATABASE " + db + " SET plan_cache_mode = force_generic_plan");
            j = bench::in_child([&] { return join(db_url(pg, db), n, true); });
            if (logged) summarize_log(log, from);
          }
        }
        got[ei].push_back(j);
      }
    }
    // Per engine the join's milliseconds in each round, and the bench
    // process's CPU; -1 on failure.
    std::printf("%s\"n%lld\":{", si ? "," : "", static_cast<long long>(n));
    for (size_t ei = 0; ei < engines.size(); ++ei) {
      std::printf("%s\"%s\":[", ei ? "," : "", engines[ei].c_str());
      for (size_t k = 0; k < got[ei].size(); ++k) {
        const Joined& j = got[ei][k];
        std::printf("%s{\"ms\":%.0f,\"cpu_ms\":%.0f}", k ? "," : "", j.ok ? j.ms : -1.0, j.cpu_ms);
      }
      std::printf("]");
    }
    std::printf("}");
    std::fflush(stdout);
    if (with_pg) {
      pg_exec(pg.url(), "DROP DATABASE IF EXISTS join_" + std::to_string(n) + " WITH (FORCE)");
      pg_exec(pg.url(), "DROP DATABASE IF EXISTS " + tmpl_db + " WITH (FORCE)");
    }
  }
  std::printf("}\n");
  return 0;
}
