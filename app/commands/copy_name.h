// The file name under which an attachment is copied out of the store.
#pragma once

#include <string>
#include <string_view>

namespace pelvarix::commands {

// The name with \ / : * ? " < > | each replaced by "_".
std::string attachment_copy_name(std::string_view name);

}  // namespace pelvarix::commands
