// Helpers for timed benchmark programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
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
