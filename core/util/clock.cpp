/*
 * now_ms returns an installed override when there is one, else the system clock;
 * ScopedClockOverride installs one under the same mutex and its destructor restores whatever it
 * replaced, so nested overrides unwind in order.
 */
#include "core/util/clock.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace pelvarix {
namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<int64_t()>& clock_override() {
  static std::function<int64_t()> f;
  return f;
}

}  // namespace

int64_t now_ms() {
  {
    std::lock_guard lock(clock_mutex());
    if (clock_override()) return clock_override()();
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t next_stamp(int64_t old) {
  // Example: old = 100 with the clock at 50 gives 101; an old stamp at kLastStamp stays at
  // kLastStamp.
  const int64_t after = old < kLastStamp ? old + 1 : kLastStamp;
  return std::min(std::max(now_ms(), after), kLastStamp);
}

ScopedClockOverride::ScopedClockOverride(std::function<int64_t()> clock) {
  std::lock_guard lock(clock_mutex());
  previous_ = std::move(clock_override());
  clock_override() = std::move(clock);
}

ScopedClockOverride::~ScopedClockOverride() {
  std::lock_guard lock(clock_mutex());
  clock_override() = std::move(previous_);
}

}  // namespace pelvarix
