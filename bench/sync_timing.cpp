// The desktop sync client against pelvarix-server in its own process: the
// first sync of a large store to an empty server (time and the client's
// peak memory) and the round with nothing to do.
// Usage: sync_timing SERVER_BINARY [NOTES]   (default 100000)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <string>

#include "app/sync/account.h"
#include "app/sync/round.h"
#include "bench/sync_desk.h"
#include "bench/timing.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;

namespace {

using bench::NoShell;
using bench::own_kib;

// Lets VmHWM start again from the current size.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// A store of n notes, every attachment with its file, as on a real device.
int make_store(const std::filesystem::path& path, int64_t n) {
  auto store = Store::open(path);
  if (!store.ok()) return 1;
  datagen::Shape shape;
  shape.notes = n;
  if (auto g = datagen::generate(*store, shape); !g.ok()) {
    std::fprintf(stderr, "%s\n", g.error().text().c_str());
    return 1;
  }
  {
    auto st = store->conn().prepare("SELECT id, size FROM attachments");
    if (!st.ok()) return 1;
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return 1;
      if (!*row) break;
      std::ofstream(store->attachments_dir() / *st->text(0), std::ios::binary)
          << std::string(static_cast<size_t>(*st->int64(1)), 'x');
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sync_timing SERVER_BINARY [NOTES]\n");
    return 2;
  }
  const int64_t n = argc > 2 ? std::stoll(argv[2]) : 100000;
  bench::ScratchDir dir;
  const bench::ServerProcess server = bench::start_server(argv[1], (dir.path() / "server.db").string());
  // The store is made by a child process, so its memory does not count.
  const pid_t maker = fork();
  if (maker == 0) _exit(make_store(dir.path() / "desk", n));
  int made = 0;
  waitpid(maker, &made, 0);
  if (!WIFEXITED(made) || WEXITSTATUS(made) != 0) return 1;
  auto store = Store::open(dir.path() / "desk");
  if (!store.ok()) return 1;
  state::AppState state(std::move(store).value());
  NoShell shell;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);

  reset_peak();
  const long rss_before = own_kib("VmRSS");
  // VmHWM counts the store's memory-mapped file pages too; the private
  // memory of the process is sampled on the side.
  std::atomic<bool> sampling{true};
  std::atomic<long> anon_peak{own_kib("RssAnon")};
  std::thread sampler([&] {
    while (sampling) {
      const long now = own_kib("RssAnon");
      if (now > anon_peak) anon_peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  sync::LoginRequest login{base, "bench@example.org", "geheim1234", true};
  bool ok = true;
  const double first_ms = bench::time_ms([&] {
    // The login, then the first round as the login command starts it.
    auto r = sync::account_login(state, login);
    if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().c_str());
    auto first = r.ok() ? sync::sync_round(state, &shell) : decltype(sync::sync_round(state, &shell)){Err{r.error()}};
    if (r.ok() && !first.ok()) std::fprintf(stderr, "%s\n", first.error().c_str());
    auto status = state.with_store([](Store& s) { return sync::account_status_info(s); });
    ok = first.ok() && status.ok() && status->pending == 0;
  });
  const long peak = own_kib("VmHWM");
  sampling = false;
  sampler.join();

  std::vector<double> quiet;
  for (int i = 0; i < 30 && ok; ++i) {
    quiet.push_back(bench::time_ms([&] {
      auto r = sync::sync_round(state, &shell);
      if (!r.ok() || r->pushed != 0) ok = false;
    }));
  }
  bench::stop_server(server);
  std::printf("{\"notes\":%lld,\"ok\":%s,\"first_sync_ms\":%.1f,\"client_rss_before_kib\":%ld,"
              "\"client_peak_kib\":%ld,\"client_private_peak_kib\":%ld,\"no_change_round\":%s}\n",
              static_cast<long long>(n), ok ? "true" : "false", first_ms, rss_before, peak, anon_peak.load(),
              bench::to_json(bench::summarize(quiet)).c_str());
  return ok ? 0 : 1;
}
