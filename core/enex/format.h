// ENEX format helpers: the date form, strict Base64 and a few fixed texts,
// shared by the ENEX reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelvarix::enex {

// The date form of ENEX files, "%Y%m%dT%H%M%SZ" in UTC (16 characters).
inline constexpr size_t kEnexDateLength = 16;

// Trims Unicode white space, then reads exactly the date form as a UTC time
// and answers it in Unix milliseconds; none for any other text and for
// dates or times of day that do not exist.
std::optional<int64_t> parse_enex_date(std::string_view text);
// Writes a time (Unix milliseconds, rounded down to the second) in the date
// form; a time outside the years 0000 to 9999 is written as the epoch.
std::string format_enex_date(int64_t ms);

// Standard Base64 (RFC 4648 alphabet, "=" padding), all on one line.
std::string base64_encode(std::string_view bytes);

// Strict Base64 decoder fed in pieces. White space (Unicode) anywhere is
// ignored; the rest must be whole groups of four with the padding in the
// last group only and zero bits left over. Decoded bytes are appended to
// `out` as they complete; after a failure nothing more is appended.
class Base64Decoder {
 public:
  void feed(std::string_view text, std::string& out);
  // True when everything fed was valid and ended on a whole group.
  bool finish() const { return !failed_ && count_ == 0 && pending_len_ == 0; }
  bool failed() const { return failed_; }
  void reset() { *this = Base64Decoder(); }

 private:
  void fail() { failed_ = true; }
  uint8_t quad_[4] = {0, 0, 0, 0};
  int count_ = 0;     // characters of the current group
  int padding_ = 0;   // "=" seen in the current group
  bool closed_ = false;  // a padded group ended the data
  bool failed_ = false;
  char pending_[4] = {0, 0, 0, 0};  // a UTF-8 sequence split between pieces
  int pending_len_ = 0;
};

// Whole-text form of the decoder: none when the text is not valid.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace pelvarix::enex
