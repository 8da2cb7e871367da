// Record ids: random UUID v4 in lower-case 36-character form.
#pragma once

#include <string>

namespace pelvarix {

std::string new_id();

}  // namespace pelvarix
