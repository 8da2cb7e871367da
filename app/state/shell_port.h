// All that the commands know of the window shell.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/result.h"

namespace pelvarix::state {

// Why the system's opener opened nothing: the text for the user, and
// whether the page's own viewer shows the file instead (a PDF for which
// the system has no program).
struct OpenFailure {
  OpenFailure() = default;
  OpenFailure(std::string text, bool viewer = false) : message(std::move(text)), offer_viewer(viewer) {}  // NOLINT
  std::string message;
  bool offer_viewer = false;
  std::string text() const { return message; }
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Sends an event with a JSON payload to the page; failures are dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Shows a desktop notification; failures are dropped.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // The application's cache folder, or the shell's error text.
  virtual Result<std::filesystem::path, std::string> cache_dir() = 0;
  // Opens an existing path with the system's default program.
  virtual Result<void, OpenFailure> open_path(const std::filesystem::path& path) = 0;
  // Runs a task on the worker pool; it must not run on the caller's stack.
  virtual void run_task(std::function<void()> task) = 0;
};

}  // namespace pelvarix::state
