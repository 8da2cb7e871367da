// Moving a notebook into a space and the start-up repair of records that
// one user would see under one id, on the server's storage, at several
// sizes and on both engines.
//
//   move:   a notebook of N notes, each with an attachment and its file, in
//           a member's own scope, moved into a space of two (one write
//           transaction, as a push that names the space does).
//   repair: the same N notes with their attachments and files both in the
//           member's own scope and in the space under the same ids (2N
//           pairs, as a desk that switched accounts leaves them), each note
//           showing its file and linking the one before; the time of opening
//           the store that is asked to repair them.
//
// Usage: space_moves [sqlite|pg|both] [repair] [N ...]   (default: both 1000 4000 16000;
//        "repair" leaves out the moves)
//   PostgreSQL runs in a private cluster started and stopped with
//   server/tests/pg/postgres.sh, a fresh database per size.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/pg_cluster.h"
#include "bench/server_records.h"
#include "bench/timing.h"
#include "core/store/sqlite.h"
#include "server/src/schema.h"
#include "server/src/scopes.h"
#include "server/src/storage.h"


using namespace pelvarix;
using namespace pelvarix::server;
using namespace pelvarix::bench;

namespace {

constexpr const char* kSpace = "5b1f0a52-9d43-4c6e-8a0e-2f6d3c1b7a90";

// Note i shows the file of its attachment and links the note before it.
std::string note_json(int64_t i) {
  const std::string id = numbered("note", i);
  const std::string att = numbered("att", i);
  std::string content = "<p><img src=\\\"att:" + att + "\\\" data-attachment-id=\\\"" + att + "\\\" alt=\\\"\\\"></p>";
  if (i > 0) content += "<p><a href=\\\"note:" + numbered("note", i - 1) + "\\\">davor</a></p>";
  return "{\"id\":\"" + id + "\",\"notebookId\":\"nb\",\"title\":\"Notiz " + std::to_string(i) +
         "\",\"content\":\"" + content +
         "\",\"text\":\"\",\"tagIds\":[],\"pinned\":false,\"reminderAt\":null,\"reminderDone\":false,"
         "\"trashedAt\":null,\"sourceUrl\":null,\"shareToken\":null,\"createdAt\":1,\"updatedAt\":2,"
         "\"deleted\":false}";
}

std::string attachment_json(int64_t i) {
  return "{\"id\":\"" + numbered("att", i) + "\",\"noteId\":\"" + numbered("note", i) +
         "\",\"name\":\"bild.png\",\"mime\":\"image/png\",\"size\":3,\"hash\":\"\",\"recognition\":null,"
         "\"annotations\":null,\"createdAt\":1,\"updatedAt\":2,\"deleted\":false}";
}

// Milliseconds of CPU this process has used.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool ok(const StoreStatus& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "space_moves: %s: %s\n", what, s.error().text().c_str());
  return s.ok();
}

// Two accounts in one space.
bool accounts(Storage& s) {
  for (const char* email : {"anna@example.org", "ben@example.org"}) {
    auto id = s.create_user(email, "x", 1);
    if (!id.ok() || !*id) return false;
  }
  auto made = s.create_space(kSpace, "Team", 1, 1, 10);
  if (!made.ok() || !*made) return false;
  auto added = s.write_spaces(1, [](SpaceWrites& w) -> StoreResult<bool> {
    PX_TRY(w.add_member(kSpace, 2, "member", 1));
    return true;
  });
  return added.ok() && *added;
}

// The notebook with its N notes, attachments and files in `scope`.
StoreStatus fill(WriteTxn& txn, const std::string& scope, int64_t n) {
  RecordWrite nb{scope, Kind::Notebook, "nb", "", 2, false, notebook_json("nb")};
  PX_TRY(txn.put(nb));
  for (int64_t i = 0; i < n; ++i) {
    PX_TRY(txn.put(RecordWrite{scope, Kind::Note, numbered("note", i), "nb", 2, false, note_json(i)}));
    PX_TRY(txn.put(RecordWrite{scope, Kind::Attachment, numbered("att", i), numbered("note", i), 2, false,
                               attachment_json(i)}));
    PX_TRY(txn.copy_blob("u:2", "seed", scope, numbered("att", i)));
  }
  return {};
}

bool prepare(Storage& s, int64_t n, bool pairs) {
  if (!accounts(s) || !ok(s.put_blob("u:2", "seed", "png"), "seed file")) return false;
  auto txn = s.begin_write();
  if (!ok(txn.ok() ? StoreStatus() : StoreStatus(Err{txn.error()}), "begin")) return false;
  // The space's records are stored first: the member's own copies came
  // later (as a desk that switched accounts pushes them) and are parted.
  if (pairs && !ok(fill(**txn, space_scope(kSpace), n), "fill space")) return false;
  if (!ok(fill(**txn, "u:2", n), "fill")) return false;
  return ok((*txn)->commit(), "commit");
}

// Milliseconds of moving the notebook into the space; -1 on failure.
double time_move(Storage& s) {
  bool good = false;
  const double ms = bench::time_ms([&] {
    auto txn = s.begin_write();
    if (!txn.ok()) return;
    Touched touched;
    good = ok(move_with_children(**txn, Kind::Notebook, "nb", "u:2", space_scope(kSpace), touched), "move") &&
           ok((*txn)->commit(), "commit move");
  });
  return good ? ms : -1;
}

bool pg_exec(const std::string& url, const std::string& sql) { return bench::pg_exec(url, sql, "space_moves"); }

// One size on one engine: {"move":ms,"repair":ms}.
std::string run(const std::string& engine, const bench::PgCluster& pg, const bench::ScratchDir& dir, int64_t n, bool moves) {
  const std::string db = engine == "pg" ? "bench_" + std::to_string(n) : "";
  const std::string url = db.empty() ? std::string() : pg.url().substr(0, pg.url().rfind('/') + 1) + db;
  auto open = [&](const std::string& name) -> StoreResult<std::unique_ptr<Storage>> {
    if (!url.empty()) return open_postgres_storage(url, 1);
    return open_sqlite_storage((dir.path() / name).string(), 1);
  };
  auto fresh = [&]() {
    if (url.empty()) return true;
    return pg_exec(pg.url(), "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)") &&
           pg_exec(pg.url(), "CREATE DATABASE " + db);
  };
  double move = -1;
  double repair = -1;
  double move_cpu = 0;
  double repair_cpu = 0;
  if (moves && fresh()) {
    auto s = open("move-" + std::to_string(n) + ".db");
    if (s.ok() && prepare(**s, n, false)) {
      const double cpu = cpu_ms();
      const double ms = time_move(**s);
      move_cpu = cpu_ms() - cpu;
      auto moved = (*s)->find(Kind::Attachment, numbered("att", n - 1), {space_scope(kSpace)});
      if (moved.ok() && *moved) move = ms;
    }
  }
  if (fresh()) {
    const std::string name = "repair-" + std::to_string(n) + ".db";
    bool ready = false;
    {
      auto s = open(name);
      ready = s.ok() && prepare(**s, n, true);
    }
    const std::string ask = std::string("INSERT INTO meta(key, value) VALUES ('") + kRepairFlag + "', 1)";
    if (ready && url.empty()) {
      auto c = db::Connection::open((dir.path() / name).string());
      ready = c.ok() && c->exec(ask).ok();
    } else if (ready) {
      ready = pg_exec(url, ask);
    }
    if (ready) {
      std::unique_ptr<Storage> repaired;
      const double cpu = cpu_ms();
      const double ms = bench::time_ms([&] {
        auto s = open(name);
        if (s.ok()) {
          repaired = std::move(*s);
        } else {
          ok(StoreStatus(Err{s.error()}), "repair");
        }
      });
      repair_cpu = cpu_ms() - cpu;
      // Parted: the member's own notes carry new ids.
      auto left = repaired ? repaired->find(Kind::Note, numbered("note", n - 1), {"u:2"})
                           : StoreResult<std::optional<StoredRecord>>(Err{StoreError::db("not opened")});
      if (left.ok() && !*left) repair = ms;
    }
  }
  if (!url.empty()) pg_exec(pg.url(), "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  char out[160];
  std::snprintf(out, sizeof out, "{\"move_ms\":%.0f,\"move_cpu_ms\":%.0f,\"repair_ms\":%.0f,\"repair_cpu_ms\":%.0f}",
                move, move_cpu, repair, repair_cpu);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> engines{"sqlite", "pg"};
  std::vector<int64_t> sizes;
  bool moves = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "sqlite" || a == "pg") {
      engines = {a};
    } else if (a == "both") {
      engines = {"sqlite", "pg"};
    } else if (a == "repair") {
      moves = false;
    } else {
      sizes.push_back(std::atoll(a.c_str()));
    }
  }
  if (sizes.empty()) sizes = {1000, 4000, 16000};
  bench::ScratchDir dir;
  bench::PgCluster pg;
  for (const auto& e : engines) {
    if (e == "pg" && !pg.start(dir.path(), "space_moves")) return 1;
  }
  std::printf("{");
  bool first = true;
  for (const auto& e : engines) {
    std::printf("%s\"%s\":{", first ? "" : ",", e.c_str());
    first = false;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::printf("%s\"n%lld\":%s", i ? "," : "", static_cast<long long>(sizes[i]), run(e, pg, dir, sizes[i], moves).c_str());
      std::fflush(stdout);
    }
    std::printf("}");
  }
  std::printf("}\n");
  return 0;
}
