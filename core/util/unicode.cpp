/*
 * Decodes, validates and trims UTF-8 without external tables. scan is the single decoder: it reads
 * one sequence and reports either its code point or the length of the invalid part. utf8_next,
 * utf8_lossy and is_valid_utf8 all step through text with it, so they agree on what is valid. The
 * trim functions walk code points through utf8_next and stop at the first one that is not a
 * decodable White_Space character.
 */
#include "core/util/unicode.h"

#include <cstdint>

namespace pelvarix {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range covers the spaces U+2000 through U+200A.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the valid sequence starting at `i`, or the length of the maximal
// invalid subpart (at least 1) with `valid` false.
size_t scan(std::string_view s, size_t i, bool& valid, char32_t& cp) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  valid = false;
  if (b0 < 0x80) {
    valid = true;
    cp = b0;
    return 1;
  }
  size_t need;
  char32_t c;
  // Only the second byte's range is narrowed. E0 and F0 refuse overlong forms, ED refuses
  // surrogates and F4 refuses values past U+10FFFF. A lead byte C0, C1 or F5 to FF, or a lone
  // continuation byte, ends in the plain return of 1.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    // Returning j - i makes the invalid part maximal. For the bytes E2 82 followed by "A", the
    // answer is 2, so utf8_lossy writes one U+FFFD for both bytes and resumes at "A".
    if (j >= s.size()) return j - i;
    const auto b = static_cast<uint8_t>(s[j]);
    const uint8_t l = (k == 0) ? lo : 0x80;
    const uint8_t h = (k == 0) ? hi : 0xBF;
    if (b < l || b > h) return j - i;
    c = (c << 6) | (b & 0x3F);
  }
  valid = true;
  cp = c;
  return need + 1;
}

}  // namespace

// On an invalid sequence or at the end, `pos` is left unchanged; callers that skip a bad byte
// advance it themselves.
bool utf8_next(std::string_view s, size_t& pos, char32_t& out) {
  if (pos >= s.size()) return false;
  bool valid;
  char32_t cp = 0;
  size_t n = scan(s, pos, valid, cp);
  if (!valid) return false;
  pos += n;
  out = cp;
  return true;
}

// The byte count follows the value: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// else four. U+00E4 gives C3 A4.
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    bool valid;
    char32_t cp = 0;
    size_t n = scan(bytes, i, valid, cp);
    if (valid) {
      out.append(bytes.substr(i, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;  // ASCII needs no decoding
      continue;
    }
    bool valid;
    char32_t cp = 0;
    size_t n = scan(bytes, i, valid, cp);
    if (!valid) return false;
    i += n;
  }
  return true;
}

std::string_view trim_ws_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    char32_t c;
    if (!utf8_next(s, next, c) || !is_unicode_space(c)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_ws_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    // At most three continuation bytes are stepped over, since a sequence is at most four bytes.
    while (start > 0 && end - start < 4 &&
           (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t next = start;
    char32_t c;
    // When the decoded sequence does not end exactly at `end`, the tail is invalid or a stray
    // continuation byte, and trimming stops there.
    if (!utf8_next(s, next, c) || next != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

// Only `a` is lowered, so `lower` must already be in lower case: ascii_iequal("Ab", "AB") is
// false.
bool ascii_iequal(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != lower[i]) return false;
  }
  return true;
}

}  // namespace pelvarix
