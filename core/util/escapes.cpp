/*
 * Helpers for escapes in text: hex digits, numeric character references under Markdown or XML
 * rules, percent-decoding, and a loop that writes all of a buffer to a file descriptor.
 */
#include "core/util/escapes.h"

#include <unistd.h>

#include <cerrno>

namespace pelvarix {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to max_digits digits of the base; the value is clamped at kPastUnicode, so a long run
// of digits cannot overflow and still counts as out of range.
CodePointDigits read_code_point_digits(std::string_view s, int base, size_t max_digits) {
  CodePointDigits out;
  for (; out.length < s.size() && out.length < max_digits; ++out.length) {
    const int v = hex_value(s[out.length]);
    if (v < 0 || v >= base) break;
    const char32_t next = out.value * static_cast<char32_t>(base) + static_cast<char32_t>(v);
    out.value = next < kPastUnicode ? next : kPastUnicode;
  }
  return out;
}

// Zero, surrogates and values past Unicode become U+FFFD.
char32_t code_point_or_replacement(char32_t value) {
  const bool bad = value == 0 || value >= kPastUnicode || (value >= 0xD800 && value <= 0xDFFF);
  return bad ? char32_t{0xFFFD} : value;
}

namespace {

bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

std::optional<NumericReference> numeric_reference(std::string_view s, ReferenceRules rules) {
  if (!s.starts_with("&#")) return std::nullopt;
  const bool markdown = rules == ReferenceRules::Markdown;
  size_t at = 2;
  const bool hex = at < s.size() && (s[at] == 'x' || (markdown && s[at] == 'X'));
  if (hex) ++at;
  // Markdown allows at most 6 hex or 7 decimal digits; XML sets no limit.
  const size_t most = !markdown ? std::string_view::npos : hex ? 6 : 7;
  const CodePointDigits digits = read_code_point_digits(s.substr(at), hex ? 16 : 10, most);
  at += digits.length;
  if (digits.length == 0 || at >= s.size() || s[at] != ';') return std::nullopt;
  // Markdown keeps a bad code point as U+FFFD, while XML rejects the reference. Example: "&#x41;"
  // gives 'A' with length 6.
  if (markdown) return NumericReference{code_point_or_replacement(digits.value), at + 1};
  if (!xml_char(digits.value)) return std::nullopt;
  return NumericReference{digits.value, at + 1};
}

namespace {

// The byte of "%XX" at `i`, or -1.
int escaped_at(std::string_view s, size_t i) {
  // Needs two bytes after the '%'; a "%" with fewer is broken.
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  const int hi = hex_value(s[i + 1]);
  const int lo = hex_value(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Decodes every "%XX"; a broken "%" fails, or with `keep_broken` stays.
std::optional<std::string> decode(std::string_view s, bool keep_broken) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int b = escaped_at(s, i);
    if (b < 0) {
      if (!keep_broken) return std::nullopt;
      out.push_back('%');
      continue;
    }
    out.push_back(static_cast<char>(b));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) { return decode(s, false); }

// decode never returns nothing when keep_broken is set, so the dereference always has a value.
std::string percent_decode_lenient(std::string_view s) { return *decode(s, true); }

// Returns 0 or the errno of the failed write; interrupted writes are retried, and a write of zero
// bytes becomes EIO so the loop cannot spin.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace pelvarix
