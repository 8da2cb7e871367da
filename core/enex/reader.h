// ENEX reading: the notes of an ENEX file, one at a time, with their
// resources. Resource bytes are decoded while they are read, into memory or
// into temporary files, so a reader that spills keeps memory flat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/enex/format.h"
#include "core/enex/xml_pull.h"
#include "core/store/error.h"

namespace pelvarix::enex {

// A temporary file that is removed when its owner lets go of it.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // The file is someone else's now (renamed into place).
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

struct EnexResource {
  std::string data;  // the decoded bytes (reading into memory)
  std::string mime;
  std::string file_name;
  // Reading into files: the decoded bytes are in `file` instead of `data`.
  TempFile file;
  int64_t size = 0;
  std::string md5;  // lower-case hex MD5 of the decoded bytes
  // The data element held text that is not Base64; the resource is empty.
  bool unreadable = false;
};

struct EnexNote {
  std::optional<int64_t> created;
  std::optional<int64_t> updated;
  std::optional<int64_t> reminder;
  std::string title;
  std::string content;
  std::vector<std::string> tags;
  std::vector<EnexResource> resources;
  std::optional<std::string> source_url;
  // A text of the note was longer than the reader keeps; the note cannot
  // be stored.
  bool too_large = false;
  size_t number = 0;    // 1 for the file's first note element
  uint64_t position = 0;  // byte offset of its start tag
};

// "XML-Fehler an Position {pos}: {detail}"
std::string xml_error_text(uint64_t pos, const std::string& detail);

// A reading failure: the Import error with the XML text (or the source's Io
// error), and the note that was open when it happened, if any.
struct EnexReadError {
  StoreError error;
  bool in_note = false;
  std::string note_title;
  size_t note_number = 0;
};

// The longest element text (a note's content, title, tag ...) that the
// reader keeps; a longer one marks its note as too large.
inline constexpr size_t kEnexTextLimit = size_t{64} << 20;

class EnexReader {
 public:
  // With `spill_dir`, resource bytes go to temporary files in that folder
  // (hidden names, removed unless taken over); otherwise into memory.
  EnexReader(TextSource& source, std::optional<std::filesystem::path> spill_dir = std::nullopt,
             size_t text_limit = kEnexTextLimit);
  ~EnexReader();
  EnexReader(const EnexReader&) = delete;
  EnexReader& operator=(const EnexReader&) = delete;

  // The next note closed in the file; none at the end of the input.
  Result<std::optional<EnexNote>, EnexReadError> next();
  // After a failure inside a note: passes over the rest of that note and
  // goes on after its end tag. False when the input ended first.
  Result<bool, EnexReadError> skip_note();
  // Input bytes consumed so far and in all (0 when unknown).
  uint64_t consumed() const { return source_.consumed(); }
  uint64_t total() const { return source_.total(); }
  // Offset of the text parsed so far; the source reads ahead of it.
  uint64_t parsed() const { return xml_.offset(); }
  // What the input held so far: its first element's name (empty before
  // any), the note elements opened, and the note the input ended in.
  const std::string& root() const { return root_; }
  size_t notes_seen() const { return notes_seen_; }
  struct CutNote {
    size_t number = 0;
    std::string title;
  };
  const std::optional<CutNote>& cut_note() const { return cut_note_; }

 private:
  struct Data;
  void on_start(std::string_view name, uint64_t pos);
  StoreStatus on_end(std::string_view name);
  StoreStatus on_text(std::string_view text);
  StoreStatus open_resource();
  EnexReadError fail(const XmlError& e);

  TextSource& source_;
  XmlPull xml_;
  std::optional<std::filesystem::path> spill_dir_;
  std::optional<EnexNote> note_;
  std::optional<EnexResource> resource_;
  size_t note_depth_ = 0;  // open elements outside the open note
  size_t notes_seen_ = 0;
  std::string root_;
  std::optional<CutNote> cut_note_;
  std::string text_;
  bool collecting_ = false;  // the top element's text is wanted
  size_t text_limit_;
  std::unique_ptr<Data> data_;
  std::optional<EnexNote> done_;
};

// The whole text, read into memory: the notes in file order, or the first
// failure as the Import error "XML-Fehler an Position {pos}: {detail}".
StoreResult<std::vector<EnexNote>> read_enex(std::string_view text);

}  // namespace pelvarix::enex
