// Helpers of the command bodies: request headers, attachment copy names,
// reminder announcements and the file reads and writes that commands do
// outside the store. File errors are os_error_text: the German meaning,
// then the system's message and " os error N" in brackets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/request.h"
#include "app/commands/shell_port.h"
#include "core/search/summary.h"
#include "core/util/result.h"

namespace pelvarix::commands {

// A header's value as text: empty when absent or when it holds a byte other
// than a tab or visible ASCII; "%" with two hex digits is decoded, the bytes
// are read as UTF-8 with U+FFFD for invalid sequences. Names match without
// regard to ASCII case.
std::string header_text(const Headers& headers, std::string_view name);

// The name with \ / : * ? " < > | each replaced by "_".
std::string attachment_copy_name(std::string_view name);

// One notification ("⏰ " and the title, "Erinnerung" for an empty one; the
// snippet as body) and one "reminder" event per entry, in order. Failures are
// dropped entry by entry.
void notify_due_reminders(ShellPort& shell, const std::vector<NoteSummary>& due);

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

}  // namespace pelvarix::commands
