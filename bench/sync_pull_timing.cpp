// The desktop's first pull of a large account against pelvarix-server in its
// own process, next to the push of the same notes: time of both and the
// private memory of the pulling desk. Push and pull each run in a child
// process of their own, so neither counts the other's memory.
// Usage: sync_pull_timing SERVER_BINARY [NOTES] [FILES]
//   NOTES default 100000; FILES: attachments with files kept (default: all
//   the generator makes).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "app/sync/account.h"
#include "app/sync/round.h"
#include "bench/sync_desk.h"
#include "bench/timing.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;

namespace {

using bench::NoShell;
using bench::own_kib;

// A store of n notes; of the generated attachments `files` are kept (all
// when negative), each with its file.
int make_store(const std::filesystem::path& path, int64_t n, int64_t files) {
  auto store = Store::open(path);
  if (!store.ok()) return 1;
  datagen::Shape shape;
  shape.notes = n;
  if (auto g = datagen::generate(*store, shape); !g.ok()) {
    std::fprintf(stderr, "%s\n", g.error().text().c_str());
    return 1;
  }
  if (files >= 0) {
    auto trimmed = store->conn().exec("DELETE FROM attachments WHERE rowid NOT IN (SELECT rowid FROM attachments "
                                      "ORDER BY rowid LIMIT " + std::to_string(files) + ")");
    if (!trimmed.ok()) return 1;
  }
  auto st = store->conn().prepare("SELECT id, size FROM attachments");
  if (!st.ok()) return 1;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return 1;
    if (!*row) break;
    std::ofstream(store->attachments_dir() / *st->text(0), std::ios::binary)
        << std::string(static_cast<size_t>(*st->int64(1)), 'x');
  }
  return 0;
}

struct Measured {
  double ms = 0;
  long private_peak_kib = 0;
  long records = 0;  // pushed or pulled
  long files = 0;    // uploaded or downloaded
  bool ok = false;
};

// Logs the desk at `path` in (registering on the push) and times that first
// round; private memory (RssAnon) is sampled on the side.
Measured first_round(const std::filesystem::path& path, const std::string& base, bool push) {
  Measured m;
  auto store = Store::open(path);
  if (!store.ok()) return m;
  state::AppState state(std::move(store).value());
  NoShell shell;
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{own_kib("RssAnon")};
  std::thread sampler([&] {
    while (sampling) {
      const long now = own_kib("RssAnon");
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  sync::LoginRequest login{base, "bench@example.org", "geheim1234", push};
  m.ms = bench::time_ms([&] {
    // The login, then the first round as the login command starts it.
    auto r = sync::account_login(state, login);
    if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().c_str());
    auto first = r.ok() ? sync::sync_round(state, &shell) : decltype(sync::sync_round(state, &shell)){Err{r.error()}};
    if (r.ok() && !first.ok()) std::fprintf(stderr, "%s\n", first.error().c_str());
    auto status = state.with_store([](Store& s) { return sync::account_status_info(s); });
    m.ok = first.ok() && status.ok() && status->pending == 0;
  });
  sampling = false;
  sampler.join();
  m.private_peak_kib = peak;
  auto g = state.lock();
  auto count = [&](const char* sql) -> long {
    auto st = g.store().conn().prepare(sql);
    if (!st.ok() || !st->step().ok()) return -1;
    return static_cast<long>(*st->int64(0));
  };
  m.records = count("SELECT (SELECT COUNT(*) FROM notes) + (SELECT COUNT(*) FROM notebooks) + "
                    "(SELECT COUNT(*) FROM tags) + (SELECT COUNT(*) FROM stacks) + (SELECT COUNT(*) FROM attachments)");
  m.files = count("SELECT COUNT(*) FROM attachments WHERE uploaded = 1 AND deleted = 0");
  return m;
}

std::string to_json(const Measured& m) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "{\"ms\":%.1f,\"private_peak_kib\":%ld,\"records\":%ld,\"files\":%ld,\"ok\":%s}", m.ms,
                m.private_peak_kib, m.records, m.files, m.ok ? "true" : "false");
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sync_pull_timing SERVER_BINARY [NOTES] [FILES]\n");
    return 2;
  }
  const int64_t n = argc > 2 ? std::stoll(argv[2]) : 100000;
  const int64_t files = argc > 3 ? std::stoll(argv[3]) : -1;
  bench::ScratchDir dir;
  const bench::ServerProcess server = bench::start_server(argv[1], (dir.path() / "server.db").string());
  const pid_t maker = fork();
  if (maker == 0) _exit(make_store(dir.path() / "push", n, files));
  int made = 0;
  waitpid(maker, &made, 0);
  if (!WIFEXITED(made) || WEXITSTATUS(made) != 0) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  const Measured push = bench::in_child([&] { return first_round(dir.path() / "push", base, true); });
  const Measured pull = bench::in_child([&] { return first_round(dir.path() / "pull", base, false); });
  bench::stop_server(server);
  std::printf("{\"notes\":%lld,\"push\":%s,\"pull\":%s,\"pull_over_push\":%.2f}\n", static_cast<long long>(n),
              to_json(push).c_str(), to_json(pull).c_str(), push.ms > 0 ? pull.ms / push.ms : 0.0);
  return push.ok && pull.ok ? 0 : 1;
}
