// Millisecond wall clock with an override for tests.
#pragma once

#include <cstdint>
#include <functional>

namespace pelvarix {

// Milliseconds since the Unix epoch (UTC).
int64_t now_ms();

// Replaces the clock for the lifetime of this object (tests only).
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(std::function<int64_t()> clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  std::function<int64_t()> previous_;
};

}  // namespace pelvarix
