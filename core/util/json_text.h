// A JSON string literal: the one escaper behind the JSON writers and the
// store's JSON columns.
#pragma once

#include <string>
#include <string_view>

namespace pelvarix {

// Appends `s` in double quotes with '"', '\\' and the control characters
// escaped; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

}  // namespace pelvarix
