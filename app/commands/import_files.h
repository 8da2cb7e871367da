// import_files: the chosen files into notes, by the ending of their names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/store/store.h"

namespace pelvarix::commands {

struct ImportResult {
  std::vector<std::string> note_ids;
  std::vector<std::string> errors;  // "{path}: {text}"
};

// Where a running import is: the file (1-based) of how many, the notes
// made so far, the bytes read of the current file, and the bytes read of
// all files together (of their sizes when the import began).
struct ImportProgress {
  size_t file = 0;
  size_t files = 0;
  size_t notes = 0;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
};

// Imports the files in order; a failing file adds one entry to `errors`
// and never stops the others. The caller holds the store lock.
ImportResult import_paths(Store& store, const std::vector<std::string>& paths,
                          const std::optional<std::string>& notebook_id,
                          const std::function<void(const ImportProgress&)>& progress = {});

// {"noteIds":[...],"errors":[...]}
std::string import_result_json(const ImportResult& result);
// The payload of the "import-progress" event.
std::string import_progress_json(const ImportProgress& progress);

// The title rule of Markdown files: a first non-blank line "# Title" gives
// the title and the body after it; otherwise no title and the whole text.
struct MarkdownTitle {
  std::optional<std::string> title;
  std::string body;
};
MarkdownTitle markdown_title(const std::string& text);

}  // namespace pelvarix::commands
