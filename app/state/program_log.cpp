/*
 * Sends each line, under one mutex, to the installed sink or else to stderr with a prefix and
 * newline.
 */
#include "app/state/program_log.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace pelvarix::state {
namespace {

std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

LogSink& log_sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void log_line(std::string_view line) noexcept {
  try {
    std::lock_guard lock(log_mutex());
    // The sink runs under the lock, so lines never interleave, and a sink must not call log_line
    // itself.
    if (log_sink()) {
      log_sink()(line);
      return;
    }
    std::string text = "pelvarix: ";
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Nowhere left to write.
  }
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(log_mutex());
  return std::exchange(log_sink(), std::move(sink));
}

}  // namespace pelvarix::state
