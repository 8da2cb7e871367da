// Small byte-level helpers shared by the program, the server and the core:
// hex digits, percent-decoding, numeric character references, writing a
// whole buffer to a descriptor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelvarix {

// The value of a hex digit (either case), -1 for anything else.
int hex_value(char c);

// Decodes every "%XX"; a "%" without two hex digits fails. "+" stays "+".
// Callers check what the decoded text may hold (UTF-8, "/", NUL).
std::optional<std::string> percent_decode(std::string_view s);
// The same, but a "%" without two hex digits stays as it is.
std::string percent_decode_lenient(std::string_view s);

// The value of the decimal (`base` 10) or hexadecimal (16) digits at the
// start of `s`, at most `max_digits` of them, and how many were read. Any
// number of leading zeros is read; a value past U+10FFFF is held at
// kPastUnicode, so no run of digits overflows.
inline constexpr char32_t kPastUnicode = 0x110000;
struct CodePointDigits {
  char32_t value = 0;
  size_t length = 0;
};
CodePointDigits read_code_point_digits(std::string_view s, int base, size_t max_digits = std::string_view::npos);

// The code point, or U+FFFD for NUL, a surrogate and a value past U+10FFFF.
char32_t code_point_or_replacement(char32_t value);

// How a reader takes a numeric character reference: "&#" and decimal
// digits, or "&#x" and hexadecimal ones, then ";" (without it there is no
// reference).
enum class ReferenceRules {
  // Markdown: 1 to 7 decimal or 1 to 6 hexadecimal digits, "&#X" as well
  // as "&#x"; NUL, a surrogate or a value past U+10FFFF gives U+FFFD.
  Markdown,
  // XML: any number of digits, "&#x" only; a character XML does not allow
  // (NUL and other C0 controls but tab and line ends, surrogates, U+FFFE,
  // U+FFFF, past U+10FFFF) makes it no reference.
  Xml,
};
struct NumericReference {
  char32_t code = 0;
  size_t length = 0;  // from "&" through ";"
};
// The numeric reference at the start of `s`; none when `s` starts with
// anything else.
std::optional<NumericReference> numeric_reference(std::string_view s, ReferenceRules rules);

// Writes all of `bytes` to `fd`, again after EINTR; answers 0 or the errno
// of the failed write (EIO when nothing could be written).
int write_all(int fd, std::string_view bytes);

}  // namespace pelvarix
