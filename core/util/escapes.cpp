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

namespace {

// The byte of "%XX" at `i`, or -1.
int escaped_at(std::string_view s, size_t i) {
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

std::string percent_decode_lenient(std::string_view s) { return *decode(s, true); }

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
