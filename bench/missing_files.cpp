// The time of one page's missingBlobs list on the server's storage: an
// account whose attachments all have their files, at two sizes, with a few
// files missing. The list is asked for on every page of a paged pull.
// Usage: missing_files [postgresql://… [vacuum]] [SMALL=1000] [LARGE=100000] [MISSING=10]
//   Without a connection string the SQLite engine runs in a scratch folder;
//   with one, each size gets a fresh schema in that (empty) database.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "server/src/storage.h"

using namespace pelvarix;
using namespace pelvarix::server;

namespace {

std::string att_id(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "att-%08lld", static_cast<long long>(i));
  return buf;
}

// `n` live attachments in the user's scope, all but `missing` with a file
// (copies of one stored file, in the same transaction).
bool fill(Storage& s, int64_t n, int64_t missing) {
  if (!s.put_blob("u:1", "seed", "abc").ok()) return false;
  auto txn = s.begin_write();
  if (!txn.ok()) return false;
  for (int64_t i = 0; i < n; ++i) {
    RecordWrite w;
    w.scope = "u:1";
    w.kind = Kind::Attachment;
    w.id = att_id(i);
    w.parent_id = "n1";
    w.updated_at = 1;
    w.json = "{\"id\":\"" + w.id + "\"}";
    if (!(*txn)->put(w).ok()) return false;
    if (i % (n / missing) == 0) continue;
    if (!(*txn)->copy_blob("u:1", "seed", "u:1", w.id).ok()) return false;
  }
  return (*txn)->commit().ok();
}

// Median time of one page (1,000 ids, as the reply asks) over `runs`.
bench::Stats time_page(Storage& s, int runs, size_t& found) {
  std::vector<double> samples;
  const std::vector<std::string> scopes{"u:1", "s:a", "s:b"};
  for (int i = 0; i < runs; ++i) {
    samples.push_back(bench::time_ms([&] {
      auto ids = s.missing_blobs(scopes, "", 1000);
      found = ids.ok() ? ids->size() : 0;
    }));
  }
  return bench::summarize(samples);
}

}  // namespace

int main(int argc, char** argv) {
  std::string pg;
  int arg = 1;
  if (argc > 1 && is_postgres_url(argv[1])) pg = argv[arg++];
  const bool vacuum = argc > arg && std::string(argv[arg]) == "vacuum";
  if (vacuum) ++arg;
  const int64_t small = argc > arg ? std::atoll(argv[arg]) : 1000;
  const int64_t large = argc > arg + 1 ? std::atoll(argv[arg + 1]) : 100000;
  const int64_t missing = argc > arg + 2 ? std::atoll(argv[arg + 2]) : 10;
  std::printf("{\"engine\":\"%s\",\"missing\":%lld", pg.empty() ? "sqlite" : "postgres",
              static_cast<long long>(missing));
  for (int64_t n : {small, large}) {
    bench::ScratchDir dir;
    if (!pg.empty()) {
      // A fresh schema per size: the engine creates its tables in the first
      // schema of the search path.
      const std::string schema = "bench_" + std::to_string(n);
      const std::string url = pg + (pg.find('?') == std::string::npos ? "?" : "&") +
                              "options=-csearch_path%3D" + schema;
      std::string cmd = "psql -q '" + pg + "' -c 'DROP SCHEMA IF EXISTS " + schema +
                        " CASCADE; CREATE SCHEMA " + schema + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return 1;
      auto s = open_postgres_storage(url, 1);
      if (!s.ok() || !fill(**s, n, missing)) return 1;
      // The list's rows of files that came later are dead until a vacuum;
      // with "vacuum" the page is timed as autovacuum leaves it.
      if (vacuum) {
        cmd = "psql -q '" + url + "' -c 'VACUUM ANALYZE missing_files' >/dev/null";
        if (std::system(cmd.c_str()) != 0) return 1;
      }
      size_t found = 0;
      const auto st = time_page(**s, 50, found);
      std::printf(",\"n%lld\":{\"found\":%zu,\"page\":%s}", static_cast<long long>(n), found,
                  bench::to_json(st).c_str());
      s->reset();
      cmd = "psql -q '" + pg + "' -c 'DROP SCHEMA " + schema + " CASCADE' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return 1;
      continue;
    }
    auto s = open_sqlite_storage((dir.path() / "server.db").string(), 1);
    if (!s.ok() || !fill(**s, n, missing)) return 1;
    size_t found = 0;
    const auto st = time_page(**s, 50, found);
    std::printf(",\"n%lld\":{\"found\":%zu,\"page\":%s}", static_cast<long long>(n), found,
                bench::to_json(st).c_str());
  }
  std::printf("}\n");
  return 0;
}
