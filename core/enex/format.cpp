/*
 * Converts between the ENEX date form and Unix milliseconds, and encodes and decodes Base64. The
 * date functions work in UTC through the civil-date helpers. base64_encode takes the whole input
 * at once. Base64Decoder::feed keeps the unfinished group, its padding and any UTF-8 sequence
 * split at a piece's end in members between calls, so pieces must be fed in order and finish()
 * asked last. base64_decode is one feed followed by finish.
 */
#include "core/enex/format.h"

#include <array>
#include <cstdio>

#include "core/util/civil_date.h"
#include "core/util/unicode.h"

namespace pelvarix::enex {
namespace {

// Reads `n` ASCII digits at `at`; -1 when one is not a digit.
int64_t digits(std::string_view s, size_t at, size_t n) {
  int64_t v = 0;
  // Callers keep at + n within s; parse_enex_date checks the length of 16 before any call.
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a Base64 character, or -1.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Space plus tab, line feed, vertical tab, form feed and carriage return.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of a UTF-8 sequence from its first byte (1 for stray bytes).
int utf8_length(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::optional<int64_t> parse_enex_date(std::string_view text) {
  const std::string_view s = trim_ws(text);
  // The layout is YYYYMMDD at 0 to 7, 'T' at 8, HHMMSS at 9 to 14 and 'Z' at 15.
  if (s.size() != kEnexDateLength || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  const int64_t year = digits(s, 0, 4), month = digits(s, 4, 2), day = digits(s, 6, 2);
  const int64_t hour = digits(s, 9, 2), minute = digits(s, 11, 2), second = digits(s, 13, 2);
  // A non-digit makes digits() answer -1, so these lower bounds also reject letters; year 0
  // passes.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  if (day > days_in_month(year, static_cast<int>(month))) return std::nullopt;
  const int64_t days = days_from_civil({year, static_cast<int>(month), static_cast<int>(day)});
  // For example days 1, 02:03:04 gives ((24 + 2) * 60 + 3) * 60000 + 4000 = 93784000.
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000;
}

std::string format_enex_date(int64_t ms) {
  int64_t seconds = ms / 1000;
  // Division truncates toward zero: ms = -1 gives seconds 0 and remainder -1, so seconds becomes
  // -1; below, days 0 and rest -1 then turn into days -1 and rest 86399.
  if (ms % 1000 < 0) --seconds;  // round down, also before 1970
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  CivilDate c = civil_from_days(days);
  if (c.year < 0 || c.year > 9999) {
    c = {1970, 1, 1};
    rest = 0;
  }
  char buf[32];
  // With the year held to 0 to 9999 the text is always 16 characters, well inside buf.
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(c.year), c.month, c.day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four output characters per started group of three bytes, e.g. 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left gives two characters and "==", two bytes give three characters and "=": the byte
  // 0x4D becomes "TQ==".
  const size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (left == 2) v |= uint32_t{b[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void Base64Decoder::feed(std::string_view text, std::string& out) {
  size_t i = 0;
  // Finish a multi-byte character split off the previous piece.
  while (pending_len_ > 0 && i < text.size()) {
    pending_[pending_len_++] = text[i++];
    if (pending_len_ == utf8_length(static_cast<unsigned char>(pending_[0]))) {
      size_t at = 0;
      char32_t cp = 0;
      if (!utf8_next(std::string_view(pending_, static_cast<size_t>(pending_len_)), at, cp) ||
          !is_unicode_space(cp)) {
        fail();
      }
      pending_len_ = 0;
    }
  }
  while (i < text.size() && !failed_) {
    // Whole groups of plain alphabet characters decode without the checks.
    if (count_ == 0 && !closed_) {
      static const auto table = [] {
        std::array<int8_t, 256> t{};
        t.fill(-1);
        for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kAlphabet[k])] = static_cast<int8_t>(k);
        return t;
      }();
      const auto* u = reinterpret_cast<const unsigned char*>(text.data());
      while (i + 4 <= text.size()) {
        const int a = table[u[i]], b = table[u[i + 1]], c = table[u[i + 2]], d = table[u[i + 3]];
        // Table misses are -1, so the OR is negative when any of the four is a miss.
        if ((a | b | c | d) < 0) break;
        const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                           (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
        const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xFF),
                               static_cast<char>(v & 0xFF)};
        out.append(bytes, 3);
        i += 4;
      }
      if (i >= text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const int len = utf8_length(c);
      // A sequence cut off by the end of this piece is stored in pending_ for the next call;
      // finish() stays false until it is completed.
      if (i + static_cast<size_t>(len) > text.size()) {
        pending_len_ = 0;
        while (i < text.size()) pending_[pending_len_++] = text[i++];
        return;
      }
      size_t at = i;
      char32_t cp = 0;
      if (!utf8_next(text, at, cp) || !is_unicode_space(cp)) {
        fail();
        return;
      }
      i = at;
      continue;
    }
    ++i;
    if (ascii_space(c)) continue;
    // After a padded group only white space may follow.
    if (closed_) {
      fail();
      return;
    }
    if (c == '=') {
      // "=" may only be the third or fourth character of a group, and a letter after it fails
      // below, so "ab=c" is rejected.
      if (count_ < 2) {
        fail();
        return;
      }
      ++padding_;
      quad_[count_++] = 0;
    } else {
      const int v = b64_value(c);
      if (v < 0 || padding_ > 0) {
        fail();
        return;
      }
      quad_[count_++] = static_cast<uint8_t>(v);
    }
    if (count_ < 4) continue;
    const uint32_t v = (uint32_t{quad_[0]} << 18) | (uint32_t{quad_[1]} << 12) | (uint32_t{quad_[2]} << 6) | quad_[3];
    if (padding_ == 0) {
      out.push_back(static_cast<char>(v >> 16));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      out.push_back(static_cast<char>(v & 0xFF));
    } else if (padding_ == 1) {
      // One "=" leaves 18 bits for two bytes, so the third character's low 2 bits must be zero.
      if ((quad_[2] & 0x3) != 0) {
        fail();
        return;
      }
      out.push_back(static_cast<char>(v >> 16));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      closed_ = true;
    } else {
      // Two "=" leave 12 bits for one byte, so the second character's low 4 bits must be zero:
      // "TQ==" passes, "TR==" fails.
      if ((quad_[1] & 0xF) != 0) {
        fail();
        return;
      }
      out.push_back(static_cast<char>(v >> 16));
      closed_ = true;
    }
    count_ = 0;
    padding_ = 0;
  }
}

std::optional<std::string> base64_decode(std::string_view text) {
  Base64Decoder d;
  std::string out;
  d.feed(text, out);
  if (!d.finish()) return std::nullopt;
  return out;
}

}  // namespace pelvarix::enex
