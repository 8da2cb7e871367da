// Helpers for timed benchmark programs.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace pelvarix::bench {

struct Stats {
  double median_ms = 0, p95_ms = 0, p99_ms = 0, max_ms = 0;
  size_t runs = 0;
};

Stats summarize(std::vector<double> samples_ms);
std::string to_json(const Stats& s);

// Milliseconds taken by fn().
template <class F>
double time_ms(F&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU milliseconds the process has used so far.
inline double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The items of a comma-separated list.
inline std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// Runs fn() in a child process: its result (a plain struct with `ok`)
// travels back through a pipe, and a `peak_kb` in it gets the child's peak
// resident size from wait4.
template <class F>
auto in_child(F&& fn) -> std::decay_t<decltype(fn())> {
  using R = std::decay_t<decltype(fn())>;
  static_assert(std::is_trivially_copyable_v<R>);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const R r = fn();
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(r.ok ? 0 : 1);
  }
  ::close(fds[1]);
  R r;
  if (::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = false;
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if constexpr (requires { r.peak_kb; }) r.peak_kb = usage.ru_maxrss;
  return r;
}

// A fresh folder under the temporary folder, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A pelvarix-server process on 127.0.0.1 with a port of its own choosing.
struct ServerProcess {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Starts `exe` with the database `db` (and `extra` options) and waits for
// the line that names its port.
ServerProcess start_server(const std::string& exe, const std::string& db, const std::vector<std::string>& extra = {});
// Ends the process and waits for it.
void stop_server(const ServerProcess& server);

}  // namespace pelvarix::bench
