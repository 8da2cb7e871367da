// How large a command request may be: the body that the shell reads for it
// and the JSON values that its arguments may hold. The desktop shell and
// the dev host refuse larger requests before reading or parsing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/store/notes.h"
#include "core/util/result.h"

namespace pelvarix::commands {

inline constexpr uint64_t kMiB = 1024 * 1024;
// As a JSON string, note content may take several times the store's limit
// (quotes, backslashes and control characters escaped).
inline constexpr uint64_t kNoteContentBytes = kMaxNoteContentBytes;
inline constexpr uint64_t kSmallBodyLimit = 1 * kMiB;
inline constexpr uint64_t kListBodyLimit = 16 * kMiB;
inline constexpr uint64_t kNoteBodyLimit = 4 * kNoteContentBytes;
inline constexpr uint64_t kAttachmentBodyLimit = 512 * kMiB;

struct RequestLimits {
  uint64_t body = kSmallBodyLimit;  // bytes
  size_t values = 10'000;           // JSON values in the arguments
};

// The limits of a command by its name; unknown names and the shell's own
// commands get the small ones.
RequestLimits request_limits(std::string_view command);

// "Die Anfrage an {command} ist zu groß (höchstens {n} MiB)"
std::string body_too_large_text(std::string_view command, uint64_t limit);

// Scans JSON arguments before anything is built from them: nesting and the
// number of values within the command's limits. The error is a German text.
Result<void, std::string> check_arguments(std::string_view command, std::string_view json_text);

}  // namespace pelvarix::commands
