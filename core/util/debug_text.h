// Text in double quotes with its special characters escaped, for
// diagnostic forms and messages that show a text as written.
#pragma once

#include <string>
#include <string_view>

namespace pelvarix {

std::string debug_quote(std::string_view s);

}  // namespace pelvarix
