// Start-up and full-text rebuild timings, printed as JSON.
//
// store_open_timing FOLDER [--sizes 2000,20000,100000,300000] [--rebuild-sizes 20000,100000]
//                   [--vocab small|realistic]
//   makes (or reuses) one generated store per size under FOLDER/<size>, then
//   - opens each current store 31 times, in rounds over the sizes, and
//     reports the median time and the median CPU time of the opening
//     thread (no rebuild);
//   - per size of --rebuild-sizes (default: all), in a fresh process: marks the store for a rebuild and opens
//     it, as the program's start does, reporting when the shell would show
//     the window, when the first progress event comes, the rebuild's time,
//     the process's CPU time and its peak RSS;
//   - after each rebuild, a plain INSERT ... SELECT of the same texts into a
//     fresh full-text table of the same tokenizer, in the same run, with its
//     time and CPU time.
// store_open_timing --rebuild DIR   (the child process of one rebuild)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/platform/command_thread.h"
#include "app/platform/store_start.h"
#include "app/state/app_state.h"
#include "bench/timing.h"
#include "core/store/notes.h"
#include "tools/datagen/datagen.h"

namespace fs = std::filesystem;
using namespace pelvarix;

namespace {

// Timed opens of each current store.
constexpr size_t kOpenRounds = 31;

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Counts the events and notes when the first one came.
class TimingShell final : public state::ShellPort {
 public:
  explicit TimingShell(std::chrono::steady_clock::time_point start) : start_(start) {}
  void emit(std::string_view, std::string) override {
    if (events_++ == 0) first_ms_ = since_ms(start_);
  }
  void notify(std::string_view, std::string_view) override {}
  Result<fs::path, std::string> cache_dir() override { return Err{std::string("-")}; }
  Result<void, state::OpenFailure> open_path(const fs::path&) override { return {}; }
  void run_task(std::function<void()> task) override { task(); }
  std::atomic<int> events_{0};
  std::atomic<double> first_ms_{-1};

 private:
  std::chrono::steady_clock::time_point start_;
};

// The child: the program's start on a store that must be rebuilt. The
// shell shows its window once the command thread has the open queued.
int rebuild_child(const fs::path& dir) {
  const auto start = std::chrono::steady_clock::now();
  TimingShell shell(start);
  std::atomic<bool> stop{false};
  std::promise<std::string> done;
  double window_ms = 0;
  {
    platform::CommandThread thread;
    thread.submit([&] {
      auto r = platform::open_app_state(dir, shell, stop, nullptr);
      done.set_value(r.ok() ? "" : r.error());
    });
    window_ms = since_ms(start);
    const std::string error = done.get_future().get();
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  const double total_ms = since_ms(start);
  std::printf("{\"windowMs\":%.3f,\"firstProgressMs\":%.1f,\"rebuildMs\":%.1f,\"events\":%d}\n", window_ms,
              shell.first_ms_.load(), total_ms, shell.events_.load());
  return 0;
}

double cpu_ms(const rusage& u) {
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

double self_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_ms(u);
}

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct ChildResult {
  std::string json;
  long max_rss_kb = 0;
  double cpu_ms = 0;
};

ChildResult run_rebuild_child(const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/proc/self/exe", "store_open_timing", "--rebuild", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  ChildResult out;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.json.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  out.max_rss_kb = usage.ru_maxrss;
  out.cpu_ms = cpu_ms(usage);
  while (!out.json.empty() && (out.json.back() == '\n')) out.json.pop_back();
  return out;
}

Store open_or_die(const fs::path& dir) {
  auto s = Store::open(dir);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    std::exit(1);
  }
  return std::move(s).value();
}

void exec_or_die(Store& s, const std::string& sql) {
  if (!s.conn().exec(sql).ok()) {
    std::fprintf(stderr, "failed: %s\n", sql.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--rebuild") return rebuild_child(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [--sizes N,N,...] [--vocab small|realistic]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<int64_t> sizes = {2000, 20000, 100000, 300000};
  std::vector<int64_t> rebuild_sizes;
  const auto parse_list = [](const std::string& list) {
    std::vector<int64_t> out;
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = list.find(',', at);
      out.push_back(std::atoll(list.substr(at, comma - at).c_str()));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return out;
  };
  datagen::Vocab vocab = datagen::Vocab::Small;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--sizes") {
      sizes = parse_list(argv[i + 1]);
    } else if (key == "--rebuild-sizes") {
      rebuild_sizes = parse_list(argv[i + 1]);
    } else if (key == "--vocab") {
      vocab = datagen::parse_vocab(argv[i + 1]).value_or(datagen::Vocab::Small);
    }
  }

  // Every store exists and is settled (its first open) before any open is
  // timed; the timed opens go round the sizes, so that a change in the
  // machine's load reaches every size alike.
  std::vector<double> generate_ms(sizes.size(), 0.0);
  for (size_t k = 0; k < sizes.size(); ++k) {
    const fs::path dir = root / std::to_string(sizes[k]);
    if (!fs::exists(dir / "tarvellon.db")) {
      generate_ms[k] = bench::time_ms([&] {
        Store s = open_or_die(dir);
        datagen::Shape shape;
        shape.notes = sizes[k];
        shape.vocab = vocab;
        if (!datagen::generate(s, shape).ok()) std::exit(1);
        (void)s.meta_set("seeded", "1");
      });
    }
    Store s = open_or_die(dir);
  }
  std::vector<std::vector<double>> opens(sizes.size()), open_cpu(sizes.size());
  for (size_t round = 0; round < kOpenRounds; ++round) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      const size_t k = (i + round) % sizes.size();
      const fs::path dir = root / std::to_string(sizes[k]);
      const double cpu_before = thread_cpu_ms();
      opens[k].push_back(bench::time_ms([&] { Store s = open_or_die(dir); }));
      open_cpu[k].push_back(thread_cpu_ms() - cpu_before);
    }
  }

  std::printf("{\"vocab\":\"%s\",\"stores\":[\n", datagen::vocab_name(vocab));
  std::vector<std::pair<int64_t, double>> open_medians;
  std::vector<double> open_cpu_medians;
  for (size_t k = 0; k < sizes.size(); ++k) {
    const int64_t n = sizes[k];
    const fs::path dir = root / std::to_string(n);
    const bench::Stats open_stats = bench::summarize(opens[k]);
    const double open_cpu_median = bench::summarize(open_cpu[k]).median_ms;
    open_medians.emplace_back(n, open_stats.median_ms);
    open_cpu_medians.push_back(open_cpu_median);

    std::printf("{\"notes\":%lld,\"generateMs\":%.0f,\"openCurrentMs\":%s,\"openCurrentCpuMedianMs\":%.3f",
                static_cast<long long>(n), generate_ms[k], bench::to_json(open_stats).c_str(), open_cpu_median);
    const bool rebuild = rebuild_sizes.empty() || std::find(rebuild_sizes.begin(), rebuild_sizes.end(), n) != rebuild_sizes.end();
    if (!rebuild) {
      std::printf("}%s\n", k + 1 < sizes.size() ? "," : "");
      std::fflush(stdout);
      continue;
    }
    // A rebuild as at the start of the program, in a process of its own.
    {
      Store s = open_or_die(dir);
      exec_or_die(s, "UPDATE notes_fts_state SET rebuilding = 1");
    }
    const ChildResult child = run_rebuild_child(dir);
    std::printf(",\"rebuild\":%s,\"rebuildPeakRssKb\":%ld,\"rebuildCpuMs\":%.0f",
                child.json.empty() ? "null" : child.json.c_str(), child.max_rss_kb, child.cpu_ms);

    // The plain INSERT ... SELECT of the same texts into a fresh table.
    {
      Store s = open_or_die(dir);
      exec_or_die(s, "DROP TABLE IF EXISTS bench_fts");
      exec_or_die(s,
                  "CREATE VIRTUAL TABLE bench_fts USING fts5(note_id UNINDEXED, title, body, tags, tokenize = "
                  "'unicode61 remove_diacritics 2')");
      const double cpu_before = self_cpu_ms();
      const double plain_ms = bench::time_ms([&] {
        exec_or_die(s, "BEGIN IMMEDIATE");
        exec_or_die(s, "INSERT INTO bench_fts(note_id, title, body, tags) SELECT note_id, title, body, tags FROM notes_fts");
        exec_or_die(s, "COMMIT");
      });
      const double plain_cpu_ms = self_cpu_ms() - cpu_before;
      exec_or_die(s, "DROP TABLE bench_fts");
      std::printf(",\"plainInsertSelectMs\":%.1f,\"plainInsertSelectCpuMs\":%.0f", plain_ms, plain_cpu_ms);
    }
    std::printf("}%s\n", k + 1 < sizes.size() ? "," : "");
    std::fflush(stdout);
  }
  std::printf("],\"openCurrentRatioToSmallest\":{");
  for (size_t k = 0; k < open_medians.size(); ++k) {
    std::printf("%s\"%lld\":%.2f", k == 0 ? "" : ",", static_cast<long long>(open_medians[k].first),
                open_medians[k].second / open_medians.front().second);
  }
  std::printf("},\"openCurrentCpuRatioToSmallest\":{");
  for (size_t k = 0; k < open_cpu_medians.size(); ++k) {
    std::printf("%s\"%lld\":%.2f", k == 0 ? "" : ",", static_cast<long long>(sizes[k]),
                open_cpu_medians[k] / open_cpu_medians.front());
  }
  std::printf("}}\n");
  return 0;
}
