// Streaming reader of a sync request body {"since":N,"changes":{...}}:
// the body is fed in pieces; every element of the seven lists is cut out
// and handed on as soon as it is complete, so memory stays bounded by the
// largest single record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"
#include "server/src/storage.h"

namespace pelvarix::server {

// A pushed record after the strict reader: canonical JSON and the columns
// the sync logic needs.
struct PushedRecord {
  Kind kind = Kind::Stack;
  std::string id;
  std::string parent_id;  // notebook of a note, note of an attachment
  std::optional<std::string> space_id;  // notebooks
  bool is_default = false;              // notebooks
  int64_t updated_at = 0;
  bool deleted = false;
  // The revision the client last had the record at; none for records it
  // made itself (and from clients that do not send it).
  std::optional<int64_t> base_rev;
  // Put into its safe form by the reader (json holds that form, newer than
  // the pushed one): the pusher gets the stored version back.
  bool corrected = false;
  std::string json;
};

// ^[0-9A-Za-z-]{1,64}$
bool valid_id(std::string_view id);

// A tag's name as it is stored and served: the apps' rule of tag names
// (clean_tag_name: characters that show nothing removed, trimmed, a leading
// "#" removed), cut to the longest name the apps give a tag; empty when
// nothing of it shows (such a tag is stored and served deleted).
std::string tag_name_as_stored(std::string_view name);

// A stored tag record (canonical JSON) as it is served: its name as
// tag_name_as_stored() gives it. Answers nothing when it is served as it is.
std::optional<std::string> tag_as_served(const std::string& json);

// Times a pushed record may carry besides those of kMinRecordTime and
// kMaxRecordTime: reminderAt within what a JavaScript Date can hold.
inline constexpr int64_t kMaxReminderTime = 8640000000000000;

// The text of one element of a change list, kept in pieces so that a large
// one grows without being copied and can be freed while it is parsed.
class ElementText {
 public:
  static constexpr size_t kPiece = size_t{1} << 20;
  void push(char c) {
    if (pieces_.empty() || pieces_.back().size() >= kPiece) {
      pieces_.emplace_back();
      if (pieces_.size() > 1) pieces_.back().reserve(kPiece);
    }
    pieces_.back().push_back(c);
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char front() const { return pieces_.front().front(); }
  std::string joined() const;
  // For json::parse_pieces(), which empties them; clear() afterwards.
  std::vector<std::string>& pieces() { return pieces_; }
  // Empties the text; a first piece of up to kPiece is kept for the next.
  void clear();

 private:
  std::vector<std::string> pieces_;
  size_t size_ = 0;
};

// Reads one record with the shared core reader, checks its ids and times
// and writes it in canonical form, emptying `raw` while it is parsed, so
// that a large record is not held in more forms at a time than the parser
// needs. The error is a German text.
Result<PushedRecord, std::string> consume_pushed_record(Kind kind, ElementText& raw);

// Records per reply a paged request may ask for.
inline constexpr int64_t kMaxFeedLimit = 100000;

// What a sync request asks for besides its records.
struct SyncRequestHead {
  int64_t since = 0;
  std::optional<int64_t> limit;  // records per reply; none: the whole feed
  // The client merges concurrent changes: its reply names revisions.
  bool merge = false;
};

class SyncRequestReader {
 public:
  // Receives each element of the seven lists (the sink may take the text
  // over); elements of lists the server does not know are skipped unread.
  // An error stops the reading.
  using Sink = std::function<Result<void, std::string>(std::optional<Kind>, ElementText& raw)>;
  // No element may be longer than `max_record` bytes.
  explicit SyncRequestReader(Sink sink, size_t max_record = SIZE_MAX)
      : sink_(std::move(sink)), max_record_(max_record) {}

  Result<void, std::string> feed(std::string_view chunk);
  // Checks the whole request once the body is complete; answers `since`
  // and `limit`.
  Result<SyncRequestHead, std::string> finish();
  // True when the reading stopped at an element over `max_record`.
  bool record_too_large() const { return too_large_; }

 private:
  Err<std::string> fail(std::string detail);
  Err<std::string> refuse_large();
  // Copies the characters of the element being cut out, from chunk[i] up to
  // the element's end or the chunk's, and hands the element on when it
  // ends; answers where the reading goes on. A bare literal ends before the
  // delimiter after it, which is left to the structure.
  Result<size_t, std::string> capture(std::string_view chunk, size_t i);
  // A character of a string outside the elements: kept in the skeleton, and
  // in the key when the string is a key at depth 1 or 2.
  void string_char(char c);
  // Follows one character inside a string; true when it ends the string.
  bool closes_string(char c);
  // Whether `c` starts an element of a change list (a value directly inside
  // one of the lists of "changes").
  bool element_starts(char c) const;
  // Begins cutting out the element that starts with `c`; the skeleton holds
  // 0 in its place.
  void start_capture(char c);
  // A character of the structure around the elements: kept in the skeleton,
  // with the open containers and whether a key is expected; refuses a body
  // nested too deep, with brackets that do not match or a skeleton too large.
  Result<void, std::string> structure_char(char c);
  Result<void, std::string> end_capture();
  void end_key();

  Sink sink_;
  size_t max_record_;
  bool too_large_ = false;
  std::string error_;
  std::vector<char> stack_;          // open containers outside a captured element
  std::vector<bool> expect_key_;     // per open container: an object waiting for a key
  std::string keys_[3];              // current key at depth 1 and 2
  std::string skeleton_;             // the body with every element replaced by 0
  bool done_ = false;                // the top-level value is complete

  bool in_string_ = false;
  bool escape_ = false;
  bool key_string_ = false;  // the string being read is a key at depth 1 or 2
  std::string key_raw_;

  bool capturing_ = false;
  std::optional<Kind> capture_kind_;
  ElementText capture_;
  int capture_depth_ = 0;      // open containers inside the captured element
  bool capture_scalar_ = false;
};

}  // namespace pelvarix::server
