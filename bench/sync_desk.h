// What the sync benchmarks need of a desk: a shell that does nothing and
// the process's own memory figures.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "app/state/shell_port.h"

namespace pelvarix::bench {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS", ...), -1 if absent.
inline long own_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

class NoShell final : public state::ShellPort {
 public:
  void emit(std::string_view, std::string) override {}
  void notify(std::string_view, std::string_view) override {}
  Result<std::filesystem::path, std::string> cache_dir() override { return Err{std::string("none")}; }
  Result<void, state::OpenFailure> open_path(const std::filesystem::path&) override { return {}; }
  void run_task(std::function<void()> task) override { task(); }
};

}  // namespace pelvarix::bench
