// Millisecond wall clock with an override for tests.
#pragma once

#include <cstdint>
#include <functional>

namespace pelvarix {

// Milliseconds since the Unix epoch (UTC).
int64_t now_ms();

// The last millisecond a record's stamp may carry, 9999-12-31T23:59:59.999Z.
inline constexpr int64_t kLastStamp = 253402300799999;
// The same as SQL text, for statements that stamp rows.
#define PX_LAST_STAMP_SQL "253402300799999"

namespace detail {
constexpr int64_t decimal(const char* s, int64_t acc = 0) { return *s ? decimal(s + 1, acc * 10 + (*s - '0')) : acc; }
}  // namespace detail
static_assert(detail::decimal(PX_LAST_STAMP_SQL) == kLastStamp);

// The stamp of a change to a record stamped `old`: now, later than `old`,
// and never past kLastStamp.
int64_t next_stamp(int64_t old);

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
