#include "bench/timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pelvarix::bench {

Stats summarize(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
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

}  // namespace pelvarix::bench
