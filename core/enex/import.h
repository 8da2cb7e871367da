// ENEX import: the notes of an ENEX file into the store, each note with its
// tags and attachments stored atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enex/enml.h"
#include "core/enex/xml_pull.h"
#include "core/store/store.h"

namespace pelvarix::enex {

struct EnexImportProgress {
  // Input bytes parsed, below `total` until the import ends; the source
  // reads ahead in large pieces, so its bytes read would reach the end early.
  uint64_t consumed = 0;
  uint64_t total = 0;  // input bytes in all (0 when unknown)
  size_t notes = 0;       // notes stored so far
};
using EnexProgress = std::function<void(const EnexImportProgress&)>;

// A note of the file that was not imported: malformed XML inside it, or
// content the store refuses.
struct EnexSkipped {
  size_t number = 0;
  std::string title;
  StoreError error;
};
// "Notiz {n} „{title}“ übersprungen: {error text}"; a note without a title
// (or one whose title could not be read) is "Notiz {n} der Datei".
std::string skipped_note_text(const EnexSkipped& skipped);

struct EnexImportResult {
  std::vector<std::string> note_ids;  // in file order
  std::vector<EnexSkipped> skipped;
  // What the user should know although nothing failed: an empty file, no
  // notes, a note cut off by the file's end, a tag or file left out.
  std::vector<std::string> notices;
  // The failure that ended the import early (malformed XML outside any
  // note, a database or file error); the notes stored before it stay.
  std::optional<StoreError> failure;
};

// Reads the source note by note and stores each. The caller holds the
// store lock. Attachment bytes go to temporary files in the attachment
// folder and are renamed into place with their note's rows; the files of
// an earlier import that ended without removing them go first. A tag name
// longer than kMaxTagNameChars is left out with a notice; the rest of a
// title longer than kMaxTitleChars starts the content.
EnexImportResult import_enex_source(Store& store, TextSource& source, const std::optional<std::string>& notebook_id,
                                    const EnexProgress& progress = {});
// The same for a text in memory.
EnexImportResult import_enex(Store& store, std::string_view text, const std::optional<std::string>& notebook_id);

}  // namespace pelvarix::enex
