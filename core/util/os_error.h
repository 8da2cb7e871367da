// Text of an operating-system error: its message and " (os error N)".
#pragma once

#include <string>

namespace pelvarix {

std::string os_error_text(int errnum);

}  // namespace pelvarix
