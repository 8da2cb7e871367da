// Small byte-level helpers shared by the program, the server and the core:
// hex digits, percent-decoding, writing a whole buffer to a descriptor.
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

// Writes all of `bytes` to `fd`, again after EINTR; answers 0 or the errno
// of the failed write (EIO when nothing could be written).
int write_all(int fd, std::string_view bytes);

}  // namespace pelvarix
