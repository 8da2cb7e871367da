// Header text of mail as UTF-8: RFC 2047 encoded words and RFC 2231
// parameter values, each set read as the bodies read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelvarix {

// An unstructured header's unfolded value. The bytes of adjacent encoded
// words in one set that decodes without state (UTF-8, or a single-byte or
// multi-byte set the charset table knows) are joined and decoded together,
// so that a character split between two words stays whole; any other word is
// decoded on its own. The blanks between two encoded words are dropped, the
// ones next to plain text kept; a malformed word stays as typed. 8-bit text
// is UTF-8 when valid, else Windows-1252.
std::string decode_header_text(std::string_view value);

// The parameter `name` of an unfolded Content-Type or Content-Disposition
// value: its RFC 2231 value (whole or continued) when it has one, else its
// plain value with encoded words decoded. Nothing when it has neither.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name);

}  // namespace pelvarix
