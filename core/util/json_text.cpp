/*
 * Writes `s` as a JSON string literal. Invalid UTF-8 is first replaced through utf8_lossy, then
 * runs of bytes that need no escape are copied in bulk and only the quote, the backslash and bytes
 * below 0x20 are rewritten.
 */
#include "core/util/json_text.h"

#include "core/util/unicode.h"

namespace pelvarix {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // `valid` holds the repaired copy that `s` then views, so it must live until the loop ends.
  std::string valid;
  if (!is_valid_utf8(s)) {
    valid = utf8_lossy(s);
    s = valid;
  }
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x80 and above pass unchanged, so multi-byte UTF-8 is copied as it is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace pelvarix
