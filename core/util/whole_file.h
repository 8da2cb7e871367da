// Whole-file reads and writes outside the store. Errors are os_error_text:
// the German meaning, then the system's message and " os error N" in
// brackets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace pelvarix {

using FileResult = Result<void, std::string>;

// The whole file.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);
// Writes a temporary file beside `target` and renames it over the target, so
// a failed write leaves an existing target as it was.
FileResult replace_file(const std::filesystem::path& target, std::string_view bytes);
// Creates or truncates the file with mode 0600 (no execute bits) and writes it.
FileResult write_private_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the folder and its missing parents.
FileResult create_folders(const std::filesystem::path& dir);

}  // namespace pelvarix
