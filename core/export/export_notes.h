// Export of notes to one ENEX file, or to a folder of HTML pages or
// Markdown files with a folder of attachment files per note.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "core/util/result.h"

namespace pelvarix::exporting {

enum class Format { Enex, Html, Markdown };

// Exports the live notes among `ids` (trashed ones included), in the order
// of `ids`, and answers their number. Everything is written under
// temporary names first and moved into place at the end; a failure removes
// what it wrote and answers the store error's text or the system's error
// text. The caller holds the store lock.
Result<int64_t, std::string> export_notes(Store& store, const std::vector<std::string>& ids, Format format,
                                          const std::filesystem::path& path);

// The HTML page of one note with its (rewritten) content.
std::string html_page(const std::string& title, const std::string& content);

// Replaces write(2) for exported files while it lives (tests only).
class ScopedExportWriteOverride {
 public:
  explicit ScopedExportWriteOverride(std::function<ssize_t(int fd, const void* data, size_t size)> write);
  ~ScopedExportWriteOverride();
  ScopedExportWriteOverride(const ScopedExportWriteOverride&) = delete;
  ScopedExportWriteOverride& operator=(const ScopedExportWriteOverride&) = delete;

 private:
  std::function<ssize_t(int, const void*, size_t)> previous_;
};

}  // namespace pelvarix::exporting
