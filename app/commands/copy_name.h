// The file name under which an attachment is copied out of the store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelvarix::commands {

// The longest file name the file system takes, in bytes, and the longest
// extension (with its dot) a shortened name keeps.
inline constexpr size_t kCopyNameMaxBytes = 255;
inline constexpr size_t kCopyNameExtensionBytes = 16;

// The name without invisible characters (control, format and
// default-ignorable code points, invalid UTF-8 replaced), then with
// \ / : * ? " < > | each replaced by "_". A name that is empty, "." or
// ".." becomes "Anhang"; one longer than kCopyNameMaxBytes is cut at a
// character boundary before its extension, which it keeps. A cut name has
// no other extension: without one to keep (none, or one longer than
// kCopyNameExtensionBytes) its dots become "_"; nor does it start with a dot.
std::string attachment_copy_name(std::string_view name);

}  // namespace pelvarix::commands
