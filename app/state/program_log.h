// The program's log: one line per event on standard error, where the
// window shell writes its own. Tests may take the lines instead.
#pragma once

#include <functional>
#include <string_view>

namespace pelvarix::state {

// Writes "pelvarix: {line}"; never throws.
void log_line(std::string_view line) noexcept;

// Where the lines go instead of standard error (an empty sink: back to
// standard error); returns the sink before.
using LogSink = std::function<void(std::string_view)>;
LogSink set_log_sink(LogSink sink);

}  // namespace pelvarix::state
