// Helpers for timed benchmark programs.
#pragma once

#include <chrono>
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

}  // namespace pelvarix::bench
