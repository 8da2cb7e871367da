// A small XML pull tokenizer for ENEX files. It reads its text piece by
// piece from a source, so memory stays flat however large the file is, and
// reports long text and CDATA content in pieces too. It keeps the stack of
// open elements and checks that every end tag names the open element.
// Comments, processing instructions, the XML declaration and DOCTYPE are
// checked for their end and passed over; attributes are parsed and dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"

namespace pelvarix::enex {

// "UTF-16" or "UTF-32" when the first bytes of a file are the byte order
// mark of one of them, or the start XML has in one ("<?" in UTF-16, "<" in
// UTF-32); no answer for anything else. Both sources refuse such a file
// with the Import error wide_encoding_text() before they hand out any text.
std::optional<std::string_view> wide_encoding(std::string_view head);
std::string wide_encoding_text(std::string_view encoding);

// Where the tokenizer's text comes from: whole UTF-8 characters, appended
// piece by piece.
class TextSource {
 public:
  virtual ~TextSource() = default;
  // Appends the next piece; false at the end of the input.
  virtual StoreResult<bool> read(std::string& out) = 0;
  // Bytes of the input consumed so far, and in all (0 when unknown).
  virtual uint64_t consumed() const = 0;
  virtual uint64_t total() const = 0;
};

// A text held in memory, handed out in slices.
class StringSource : public TextSource {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  StoreResult<bool> read(std::string& out) override;
  uint64_t consumed() const override { return at_; }
  uint64_t total() const override { return text_.size(); }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// A file read in chunks and decoded as UTF-8, every invalid sequence
// replaced by U+FFFD (the same text as decoding the whole file at once).
class FileSource : public TextSource {
 public:
  // The reading failure is the store's Io error.
  static StoreResult<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  StoreResult<bool> read(std::string& out) override;
  uint64_t consumed() const override { return consumed_; }
  uint64_t total() const override { return total_; }

 private:
  FileSource(int fd, uint64_t total) : fd_(fd), total_(total) {}
  int fd_;
  uint64_t total_;
  uint64_t consumed_ = 0;
  std::string carry_;  // an incomplete character at the end of the last chunk
  std::string chunk_;
};

// Appends bytes to `out` decoded as UTF-8 with U+FFFD for invalid
// sequences; ASCII runs are copied in bulk.
void append_utf8_lossy(std::string& out, std::string_view bytes);

enum class XmlKind { Start, End, Empty, Text, CData, Ref, EndOfInput };

struct XmlToken {
  XmlKind kind = XmlKind::EndOfInput;
  // Element name, text or CDATA piece, or the reference's name; valid until
  // the next call.
  std::string_view value;
  uint64_t pos = 0;  // byte offset of the token in the text
};

struct XmlError {
  uint64_t pos = 0;
  std::string detail;
  std::optional<StoreError> io;  // set when the source failed to read
};

class XmlPull {
 public:
  explicit XmlPull(TextSource& source) : source_(source) {}

  Result<XmlToken, XmlError> next();
  // Names of the open elements, outermost first.
  const std::vector<std::string>& open() const { return open_; }
  // After an error: passes over the text up to and including the next end
  // tag with this name and cuts the open elements to `depth`. False when
  // the input ended first.
  Result<bool, XmlError> recover_after(std::string_view name, size_t depth);
  // Offset of the next unread byte of the text.
  uint64_t offset() const { return base_ + p_; }

 private:
  StoreStatus fill();
  // True when the byte at p_ + i is in the buffer (reading more as needed).
  Result<bool, XmlError> avail(size_t i);
  Result<bool, XmlError> has_prefix(std::string_view prefix);
  Result<XmlToken, XmlError> markup();
  Result<XmlToken, XmlError> reference();
  Result<XmlToken, XmlError> start_tag();
  Result<XmlToken, XmlError> end_tag();
  Result<void, XmlError> skip_past(std::string_view terminator, uint64_t start, const char* what);
  Result<void, XmlError> skip_doctype(uint64_t start);
  XmlError error(uint64_t pos, std::string detail) const { return {pos, std::move(detail), std::nullopt}; }

  TextSource& source_;
  std::string buf_;
  size_t p_ = 0;
  uint64_t base_ = 0;  // text offset of buf_[0]
  bool eof_ = false;
  bool started_ = false;
  bool in_cdata_ = false;
  uint64_t cdata_start_ = 0;
  std::vector<std::string> open_;
  std::string closed_;  // name of the element the last end tag closed
};

}  // namespace pelvarix::enex
