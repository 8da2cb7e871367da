/*
 * Helpers shared by the benchmarks: percentile summaries of timing samples and their JSON form, a
 * temporary directory deleted with its contents on destruction, and a server child started on an
 * ephemeral loopback port, read from the first line it writes to stderr, then stopped with SIGTERM
 * and reaped.
 */
#include "bench/timing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pelvarix::bench {

Stats summarize(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // Nearest rank with rounding: with 15 samples the p95 index is 0.95*14+0.5 = 13.8, truncated to
  // 13; the min keeps it in range.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  s.median_ms = at(0.5);
  s.p95_ms = at(0.95);
  s.p99_ms = at(0.99);
  s.max_ms = v.back();
  s.runs = v.size();
  return s;
}

std::string to_json(const Stats& s) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "{\"median_ms\":%.3f,\"p95_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,\"runs\":%zu}",
                s.median_ms, s.p95_ms, s.p99_ms, s.max_ms, s.runs);
  return buf;
}

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelvarix-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ServerProcess start_server(const std::string& exe, const std::string& db, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {exe, "--listen", "127.0.0.1:0", "--db", db, "--quiet", "--threads", "4"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  ServerProcess c;
  c.pid = fork();
  if (c.pid == 0) {
    // The child's stderr feeds the pipe; if execv fails it exits with 127.
    dup2(fds[1], 2);
    close(fds[0]);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(fds[0]);
  // The port is the text after the line's last space; a line without a space aborts.
  const auto pos = line.rfind(' ');
  if (pos == std::string::npos) std::abort();
  c.port = static_cast<uint16_t>(std::stoi(line.substr(pos + 1)));
  return c;
}

void stop_server(const ServerProcess& server) {
  kill(server.pid, SIGTERM);
  int status = 0;
  waitpid(server.pid, &status, 0);
}

}  // namespace pelvarix::bench
