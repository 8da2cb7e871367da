// A first pull of a large account from the server, page by page, on both
// engines: the time from the first request with since 0 to the page that
// says no more.
//
// The account holds N notes of about 1.8 kB: three in four in its own
// notebook, one in four in a space it belongs to. They are written straight into the store, then
// pulled over HTTP from a server in this process with "limit" 1000 (the
// desks' page).
//
// Usage: feed_pull [sqlite|pg|both] [limit=R] [N ...]
//   (default: both, limit=1000, 16000 64000; limit=0 asks for one reply)
//   PostgreSQL runs in a private cluster started and stopped with
//   server/tests/pg/postgres.sh, a fresh database per size.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/http_client.h"
#include "bench/pg_cluster.h"
#include "bench/server_records.h"
#include "bench/timing.h"
#include "core/json/value.h"
#include "server/src/auth.h"
#include "server/src/server.h"
#include "server/src/storage.h"


using namespace pelvarix;
using namespace pelvarix::server;
using namespace pelvarix::bench;

namespace {

constexpr const char* kSpace = "5b1f0a52-9d43-4c6e-8a0e-2f6d3c1b7a90";
// Records per page; 0 asks for everything in one reply.
int page_limit = 1000;
const char* const kKinds[] = {"stacks", "notebooks", "tags", "notes", "attachments", "templates", "savedSearches"};

// A note of about 1.8 kB: below PostgreSQL's size for storing a value apart.
std::string note_json(int64_t i, const std::string& notebook) {
  const std::string text = words(i);
  return "{\"id\":\"" + numbered("note", i) + "\",\"notebookId\":\"" + notebook + "\",\"title\":\"Notiz " +
         std::to_string(i) + "\",\"content\":\"<p>" + text + "</p>\",\"text\":\"" + text +
         "\",\"tagIds\":[],\"pinned\":false,\"reminderAt\":null,\"reminderDone\":false,\"trashedAt\":null,"
         "\"sourceUrl\":null,\"shareToken\":null,\"createdAt\":1,\"updatedAt\":2,\"deleted\":false}";
}

bool ok(const StoreStatus& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "feed_pull: %s: %s\n", what, s.error().text().c_str());
  return s.ok();
}

bool ok(const StoreResult<int64_t>& r, const char* what) {
  if (!r.ok()) std::fprintf(stderr, "feed_pull: %s: %s\n", what, r.error().text().c_str());
  return r.ok();
}

// The account's space and its notebooks with N notes.
bool fill(Storage& s, int64_t user, int64_t n) {
  auto made = s.create_space(kSpace, "Team", user, 1, 10);
  if (!made.ok() || !*made) return false;
  const std::string own = user_scope(user);
  const std::string team = space_scope(kSpace);
  auto txn = s.begin_write();
  if (!ok(txn.ok() ? StoreStatus() : StoreStatus(Err{txn.error()}), "begin")) return false;
  if (!ok((*txn)->put(RecordWrite{own, Kind::Notebook, "nb", "", 2, false, notebook_json("nb", "null")}),
          "notebook"))
    return false;
  if (!ok((*txn)->put(RecordWrite{team, Kind::Notebook, "nb-team", "", 2, false,
                                  notebook_json("nb-team", std::string("\"") + kSpace + "\"")}),
          "space notebook"))
    return false;
  for (int64_t i = 0; i < n; ++i) {
    const bool in_space = i % 4 == 3;
    const std::string nb = in_space ? "nb-team" : "nb";
    auto put = (*txn)->put(RecordWrite{in_space ? team : own, Kind::Note, numbered("note", i), nb, 2, false,
                                       note_json(i, nb)});
    if (!ok(put, "note")) return false;
  }
  return ok((*txn)->commit(), "commit");
}

struct Pull {
  double ms = -1;
  int pages = 0;
  int64_t records = 0;
};

// The first pull, page by page; ms stays -1 on failure.
Pull pull(uint16_t port, const std::string& token) {
  Pull p;
  bench::HttpConn c(port, std::chrono::seconds(600));
  int64_t since = 0;
  bool good = true;
  const double ms = bench::time_ms([&] {
    for (;;) {
      const std::string body = "{\"since\":" + std::to_string(since) +
                               ",\"changes\":" + bench::changes_with("", "") +
                               (page_limit > 0 ? ",\"limit\":" + std::to_string(page_limit) : std::string()) + "}";
      auto [status, reply] = c.post("/api/sync", body, token);
      auto v = json::parse(reply);
      if (status != 200 || !v.ok() || !v->is_object()) {
        std::fprintf(stderr, "feed_pull: page %d: %d %s\n", p.pages, status, reply.substr(0, 200).c_str());
        good = false;
        return;
      }
      ++p.pages;
      for (const char* kind : kKinds) p.records += static_cast<int64_t>(v->find("changes")->find(kind)->items.size());
      since = v->find("rev")->i;
      const json::Value* more = v->find("more");
      if (more == nullptr || !more->b) return;
    }
  });
  if (good) p.ms = ms;
  return p;
}

bool pg_exec(const std::string& url, const std::string& sql) { return bench::pg_exec(url, sql, "feed_pull"); }

// One size on one engine: {"ms":..,"pages":..,"records":..}.
std::string run(const std::string& engine, const bench::PgCluster& pg, const bench::ScratchDir& dir, int64_t n) {
  const std::string db = engine == "pg" ? "feed_" + std::to_string(n) : "";
  const std::string url = db.empty() ? std::string() : pg.url().substr(0, pg.url().rfind('/') + 1) + db;
  if (!url.empty() &&
      !(pg_exec(pg.url(), "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)") && pg_exec(pg.url(), "CREATE DATABASE " + db)))
    return "null";
  Config cfg;
  cfg.port = 0;
  cfg.threads = 2;
  cfg.pwhash = min_pwhash_cost();
  cfg.log_requests = false;
  cfg.db_path = url.empty() ? (dir.path() / ("feed-" + std::to_string(n) + ".db")).string() : url;
  Pull p;
  {
    auto server = Server::start(cfg);
    if (!server.ok()) {
      std::fprintf(stderr, "feed_pull: %s\n", server.error().c_str());
      return "null";
    }
    bench::HttpConn c((*server)->port());
    auto [status, reply] =
        c.post("/api/auth/register", R"({"email":"anna@example.org","password":"geheim1234"})");
    const std::string token = bench::token_of(reply);
    auto store = url.empty() ? open_sqlite_storage(cfg.db_path, 1) : open_postgres_storage(url, 1);
    if (status == 200 && store.ok()) {
      auto user = (*store)->find_user_exact("anna@example.org");
      if (user.ok() && *user && fill(**store, (*user)->id, n)) p = pull((*server)->port(), token);
    }
  }
  if (!url.empty()) pg_exec(pg.url(), "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  char out[120];
  std::snprintf(out, sizeof out, "{\"ms\":%.0f,\"pages\":%d,\"records\":%lld}", p.ms, p.pages,
                static_cast<long long>(p.records));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> engines{"sqlite", "pg"};
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("limit=", 0) == 0) {
      page_limit = std::atoi(a.c_str() + 6);
    } else if (a == "sqlite" || a == "pg") {
      engines = {a};
    } else if (a == "both") {
      engines = {"sqlite", "pg"};
    } else {
      sizes.push_back(std::atoll(a.c_str()));
    }
  }
  if (sizes.empty()) sizes = {16000, 64000};
  bench::ScratchDir dir;
  bench::PgCluster pg;
  for (const auto& e : engines) {
    if (e == "pg" && !pg.start(dir.path(), "feed_pull")) return 1;
  }
  std::printf("{");
  bool first = true;
  for (const auto& e : engines) {
    std::printf("%s\"%s\":{", first ? "" : ",", e.c_str());
    first = false;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::printf("%s\"n%lld\":%s", i ? "," : "", static_cast<long long>(sizes[i]), run(e, pg, dir, sizes[i]).c_str());
      std::fflush(stdout);
    }
    std::printf("}");
  }
  std::printf("}\n");
  return 0;
}
