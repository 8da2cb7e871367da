/*
 * Formats numbers the German way. grouped inserts "." every three digits from the right, and
 * format_number, count_text and size_text all build on it.
 */
#include "core/util/number_text.h"

namespace pelvarix {

namespace {

std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A dot goes before every digit whose count of remaining digits is a multiple of three:
    // "1234567" gets dots before index 1 and 4, giving "1.234.567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string format_number(int64_t n) {
  if (n >= 0) return grouped(static_cast<uint64_t>(n));
  // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude does not fit in
  // int64_t.
  return "-" + grouped(0 - static_cast<uint64_t>(n));
}

std::string count_text(int64_t n, std::string_view one, std::string_view many) {
  std::string out = format_number(n);
  out += ' ';
  out += n == 1 ? one : many;
  return out;
}

std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return format_number(static_cast<int64_t>(bytes)) + " Byte";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  constexpr size_t kLast = sizeof kUnits / sizeof kUnits[0] - 1;
  // Tenths of the unit, rounded half up; the unit goes up while they reach 1.024.
  uint64_t divisor = 1024;
  size_t unit = 0;
  // For 339456 bytes: 339456 / 1024 = 331, remainder 512, and (5120 + 512) / 1024 = 5, so 3315
  // tenths gives "331,5 KB".
  auto tenths = [&] { return bytes / divisor * 10 + (bytes % divisor * 10 + divisor / 2) / divisor; };
  // 1048575 bytes rounds to 10240 tenths of a KB, so MB is used and gives "1,0 MB". TB is never
  // left, however large the value.
  while (unit < kLast && tenths() >= 10240) {
    divisor *= 1024;
    ++unit;
  }
  const uint64_t t = tenths();
  return grouped(t / 10) + "," + std::to_string(t % 10) + " " + kUnits[unit];
}

}  // namespace pelvarix
