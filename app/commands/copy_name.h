// The file name under which an attachment is copied out of the store.
#pragma once

#include <string>
#include <string_view>

namespace pelvarix::commands {

// The name without invisible characters (control, format and
// default-ignorable code points, invalid UTF-8 replaced), then with
// \ / : * ? " < > | each replaced by "_".
std::string attachment_copy_name(std::string_view name);

}  // namespace pelvarix::commands
