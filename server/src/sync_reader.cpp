#include "server/src/sync_reader.h"

#include "core/json/records.h"
#include "core/json/value.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/util/unicode.h"
#include "server/src/record_store.h"

namespace pelvarix::server {

namespace {

constexpr size_t kMaxSkeleton = 16u << 20;
constexpr size_t kMaxKey = 256;
constexpr const char* kBadRequest = "Ungültige Synchronisationsanfrage: ";

std::optional<Kind> kind_from_key(std::string_view key) {
  for (int k = 0; k < kKindCount; ++k) {
    if (key == kind_key(static_cast<Kind>(k))) return static_cast<Kind>(k);
  }
  return std::nullopt;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string record_error(Kind kind, const std::string& detail) {
  return std::string("Ungültiger Datensatz in \"") + kind_key(kind) + "\": " + detail;
}

bool optional_id_ok(const std::optional<std::string>& id) { return !id || id->empty() || valid_id(*id); }

// The first time of the record outside its range, by its key. An
// updatedAt past the range is a stamp far ahead, which the sync stores with
// the server's time.
const char* bad_time(int64_t created_at, int64_t updated_at) {
  if (created_at < kMinRecordTime || created_at > kMaxRecordTime) return "createdAt";
  if (updated_at < kMinRecordTime) return "updatedAt";
  return nullptr;
}

// Reads an updatedAt past the range as the first time past it, whatever
// form the number has (beyond int64, or with a fraction or exponent).
void read_far_stamp(json::Value& dom) {
  if (!dom.is_object()) return;
  for (auto& [key, value] : dom.members) {
    if (key != "updatedAt") continue;
    const bool past = value.kind == json::Value::Kind::UInt ||
                      (value.kind == json::Value::Kind::Float && value.f > static_cast<double>(kMaxRecordTime));
    if (!past) continue;
    value = json::Value();
    value.kind = json::Value::Kind::Int;
    value.i = kMaxRecordTime + 1;
  }
}

}  // namespace

std::string tag_name_as_stored(std::string_view name) {
  std::string clean = clean_tag_name(name);
  if (code_point_count(clean) > kMaxTagNameChars) {
    // Cut between two user-perceived characters, as the apps cut; the cut
    // may leave a blank at the end.
    clean = clean_tag_name(std::string_view(clean).substr(0, grapheme_prefix(clean, kMaxTagNameChars)));
  }
  return clean;
}

std::optional<std::string> tag_as_served(const std::string& json) {
  auto v = json::parse(json);
  if (!v.ok()) return std::nullopt;
  auto tag = json::read_tag(*v);
  if (!tag.ok()) return std::nullopt;
  std::string clean = tag_name_as_stored(tag->name);
  if (clean == tag->name) return std::nullopt;
  if (clean.empty()) tag->deleted = true;
  tag->name = std::move(clean);
  return json::to_json(*tag);
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ElementText::joined() const {
  std::string out;
  out.reserve(size_);
  for (const auto& p : pieces_) out += p;
  return out;
}

void ElementText::clear() {
  if (pieces_.size() > 1 || (!pieces_.empty() && pieces_[0].capacity() > kPiece)) {
    std::vector<std::string>().swap(pieces_);
  } else if (!pieces_.empty()) {
    pieces_[0].clear();
  }
  size_ = 0;
}

namespace {

// What the checks of one record found: whether the ids it names besides
// its own are valid, the first of its times out of range, and whether the
// record was put into its safe form.
struct RecordCheck {
  bool refs_ok = true;
  const char* time_key = nullptr;
  bool corrected = false;
};

// Per kind: the columns the sync logic needs, the ids the record names and
// the times it carries besides createdAt and updatedAt (checked when those
// two are in range).
void take_columns(const Stack&, PushedRecord&, RecordCheck&) {}
void take_columns(const Notebook& n, PushedRecord& p, RecordCheck& check) {
  check.refs_ok = optional_id_ok(n.stack_id) && optional_id_ok(n.space_id);
  p.space_id = n.space_id;
  p.is_default = n.is_default;
}
void take_columns(Tag& t, PushedRecord&, RecordCheck& check) {
  check.refs_ok = optional_id_ok(t.parent_id);
  // Stored as the apps name it, newer than the pushed one, which the
  // pusher gets back; a name that shows nothing makes the tag a tombstone.
  if (t.deleted) return;
  std::string clean = tag_name_as_stored(t.name);
  if (clean == t.name) return;
  t.deleted = clean.empty();
  t.name = std::move(clean);
  t.updated_at = later_stamp(t.updated_at);
  check.corrected = true;
}
void take_columns(const Note& n, PushedRecord& p, RecordCheck& check) {
  check.refs_ok = valid_id(n.notebook_id);
  for (const auto& t : n.tag_ids) check.refs_ok = check.refs_ok && valid_id(t);
  p.parent_id = n.notebook_id;
  if (!check.time_key && n.reminder_at && (*n.reminder_at < -kMaxReminderTime || *n.reminder_at > kMaxReminderTime)) {
    check.time_key = "reminderAt";
  }
  if (!check.time_key && n.trashed_at && (*n.trashed_at < kMinRecordTime || *n.trashed_at > kMaxRecordTime)) {
    check.time_key = "trashedAt";
  }
}
void take_columns(Attachment& a, PushedRecord& p, RecordCheck& check) {
  check.refs_ok = valid_id(a.note_id);
  p.parent_id = a.note_id;
  // A tombstone keeps no name.
  if (a.deleted) return;
  // A file name with a character that shows nothing can show one type and
  // open as another: it is stored in the form the apps give it, newer than
  // the pushed one, which the pusher gets back.
  std::string safe = attachment_name(a.name);
  if (safe != a.name) {
    a.name = std::move(safe);
    a.updated_at = later_stamp(a.updated_at);
    check.corrected = true;
  }
}
void take_columns(const Template&, PushedRecord&, RecordCheck&) {}
void take_columns(const SavedSearch&, PushedRecord&, RecordCheck&) {}

// Takes the record read from `dom` into `p` once its ids and times pass, in
// canonical form. `dom` is freed before, so that only one form of the
// record is held besides the text it came from.
template <class Read>
Result<void, std::string> take_record(Kind kind, Read read, json::Value& dom, size_t raw_size, PushedRecord& p) {
  dom = json::Value();
  if (!read.ok()) return Err{record_error(kind, read.error())};
  auto& rec = *read;
  RecordCheck check;
  check.time_key = bad_time(rec.created_at, rec.updated_at);
  p.id = rec.id;
  p.deleted = rec.deleted;
  take_columns(rec, p, check);
  p.updated_at = rec.updated_at;
  p.corrected = check.corrected;
  if (!valid_id(p.id) || !check.refs_ok) return Err{record_error(kind, "ungültige ID")};
  if (check.time_key) {
    return Err{record_error(kind, std::string("ungültiger Zeitstempel in „") + check.time_key + "“")};
  }
  // The canonical form is about as long as the text it came from.
  p.json.reserve(raw_size + 256);
  json::serialize(p.json, rec);
  return {};
}

// The optional "baseRev" of a pushed record: an integer from 0; it is not
// part of the record and never stored with it.
Result<std::optional<int64_t>, std::string> read_base_rev(Kind kind, const json::Value& dom) {
  std::optional<int64_t> out;
  if (!dom.is_object()) return out;
  bool seen = false;
  for (const auto& [key, value] : dom.members) {
    if (key != "baseRev") continue;
    if (seen) return Err{record_error(kind, "duplicate field `baseRev`")};
    seen = true;
    if (value.kind != json::Value::Kind::Int || value.i < 0) {
      return Err{record_error(kind, "„baseRev“ muss eine ganze Zahl ab 0 sein")};
    }
    out = value.i;
  }
  return out;
}

Result<PushedRecord, std::string> finish_record(Kind kind, Result<json::Value, std::string> parsed, size_t raw_size) {
  if (!parsed.ok()) return Err{record_error(kind, parsed.error())};
  json::Value dom = std::move(*parsed);
  PushedRecord p;
  p.kind = kind;
  PX_ASSIGN(p.base_rev, read_base_rev(kind, dom));
  read_far_stamp(dom);
  Result<void, std::string> r;
  switch (kind) {
    case Kind::Stack: r = take_record(kind, json::read_stack(dom), dom, raw_size, p); break;
    case Kind::Notebook: r = take_record(kind, json::read_notebook(dom), dom, raw_size, p); break;
    case Kind::Tag: r = take_record(kind, json::read_tag(dom), dom, raw_size, p); break;
    case Kind::Note: r = take_record(kind, json::read_note(dom), dom, raw_size, p); break;
    case Kind::Attachment: r = take_record(kind, json::read_attachment(dom), dom, raw_size, p); break;
    case Kind::Template: r = take_record(kind, json::read_template(dom), dom, raw_size, p); break;
    case Kind::SavedSearch: r = take_record(kind, json::read_saved_search(dom), dom, raw_size, p); break;
  }
  if (!r.ok()) return Err{std::move(r).error()};
  return p;
}

}  // namespace

Result<PushedRecord, std::string> consume_pushed_record(Kind kind, ElementText& raw) {
  const size_t raw_size = raw.size();
  auto parsed = json::parse_pieces(raw.pieces());
  raw.clear();
  return finish_record(kind, std::move(parsed), raw_size);
}

Err<std::string> SyncRequestReader::fail(std::string detail) {
  if (error_.empty()) error_ = kBadRequest + detail;
  return Err{error_};
}

void SyncRequestReader::end_key() {
  key_string_ = false;
  const size_t depth = stack_.size();
  std::string key;
  if (key_raw_.size() <= kMaxKey) {
    auto v = json::parse(key_raw_);
    if (v.ok() && v->is_string()) key = v->s;
  }
  if (depth == 1 || depth == 2) keys_[depth] = std::move(key);
  key_raw_.clear();
}

Err<std::string> SyncRequestReader::refuse_large() {
  too_large_ = true;
  if (error_.empty()) error_ = capture_kind_ == Kind::Note ? "Die Notiz ist zu groß" : "Der Datensatz ist zu groß";
  // What was read of it is not needed any more.
  capture_.clear();
  capturing_ = false;
  return Err{error_};
}

Result<void, std::string> SyncRequestReader::end_capture() {
  capturing_ = false;
  in_string_ = false;
  escape_ = false;
  Result<void, std::string> r;
  if (capture_kind_) r = sink_(capture_kind_, capture_);
  capture_.clear();
  if (!r.ok()) {
    if (error_.empty()) error_ = r.error();
    return Err{error_};
  }
  return {};
}

Result<void, std::string> SyncRequestReader::feed(std::string_view chunk) {
  if (!error_.empty()) return Err{error_};
  size_t i = 0;
  while (i < chunk.size()) {
    if (capturing_) {
      PX_ASSIGN(i, capture(chunk, i));
      continue;
    }
    const char c = chunk[i++];
    if (in_string_) {
      string_char(c);
    } else if (is_ws(c)) {
      continue;
    } else if (done_) {
      return fail("Text nach dem Ende der Anfrage");
    } else if (element_starts(c)) {
      start_capture(c);
    } else {
      PX_TRY(structure_char(c));
    }
  }
  return {};
}

Result<size_t, std::string> SyncRequestReader::capture(std::string_view chunk, size_t i) {
  for (; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (capture_scalar_ && !in_string_ && capture_.front() != '"') {
      // A bare literal ends at the next delimiter, which the structure reads.
      if (c == ',' || c == ']' || c == '}' || is_ws(c)) {
        PX_TRY(end_capture());
        return i;
      }
      if (capture_.size() >= max_record_) return refuse_large();
      capture_.push(c);
      continue;
    }
    if (capture_.size() >= max_record_) return refuse_large();
    capture_.push(c);
    if (in_string_) {
      if (closes_string(c) && capture_scalar_) {
        PX_TRY(end_capture());
        return i + 1;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++capture_depth_;
    } else if (c == '}' || c == ']') {
      if (--capture_depth_ == 0) {
        PX_TRY(end_capture());
        return i + 1;
      }
    }
  }
  return i;
}

void SyncRequestReader::string_char(char c) {
  skeleton_.push_back(c);
  if (key_string_) {
    if (key_raw_.size() <= kMaxKey) key_raw_.push_back(c);
  }
  if (closes_string(c) && key_string_) end_key();
}

bool SyncRequestReader::closes_string(char c) {
  if (escape_) {
    escape_ = false;
    return false;
  }
  if (c == '\\') {
    escape_ = true;
    return false;
  }
  if (c != '"') return false;
  in_string_ = false;
  return true;
}

bool SyncRequestReader::element_starts(char c) const {
  return stack_.size() == 3 && stack_[0] == '{' && stack_[1] == '{' && stack_[2] == '[' && keys_[1] == "changes" &&
         c != ',' && c != ']';
}

void SyncRequestReader::start_capture(char c) {
  capturing_ = true;
  capture_kind_ = kind_from_key(keys_[2]);
  capture_.push(c);
  skeleton_.push_back('0');
  capture_depth_ = 0;
  capture_scalar_ = false;
  if (c == '{' || c == '[') {
    capture_depth_ = 1;
  } else if (c == '"') {
    capture_scalar_ = true;
    in_string_ = true;
  } else {
    capture_scalar_ = true;
  }
}

Result<void, std::string> SyncRequestReader::structure_char(char c) {
  skeleton_.push_back(c);
  if (skeleton_.size() > kMaxSkeleton) return fail("zu groß");
  switch (c) {
    case '{':
    case '[':
      if (stack_.size() >= json::kMaxDepth) return fail("zu tief verschachtelt");
      stack_.push_back(c);
      expect_key_.push_back(c == '{');
      break;
    case '}':
    case ']':
      if (stack_.empty() || stack_.back() != (c == '}' ? '{' : '[')) return fail("Klammern passen nicht");
      stack_.pop_back();
      expect_key_.pop_back();
      if (stack_.empty()) done_ = true;
      break;
    case ',':
      if (!stack_.empty() && stack_.back() == '{') expect_key_.back() = true;
      break;
    case ':':
      if (!stack_.empty() && stack_.back() == '{') expect_key_.back() = false;
      break;
    case '"':
      in_string_ = true;
      key_string_ = !stack_.empty() && stack_.back() == '{' && expect_key_.back() && stack_.size() <= 2;
      if (key_string_) key_raw_ = "\"";
      break;
    default:
      if (stack_.empty()) done_ = true;
      break;
  }
  return {};
}

Result<SyncRequestHead, std::string> SyncRequestReader::finish() {
  if (!error_.empty()) return Err{error_};
  if (capturing_ || in_string_ || !stack_.empty() || skeleton_.empty()) {
    return Err{kBadRequest + std::string("unvollständig")};
  }
  auto parsed = json::parse(skeleton_);
  if (!parsed.ok()) return Err{kBadRequest + parsed.error()};
  const json::Value& v = *parsed;
  if (!v.is_object()) return Err{kBadRequest + json::invalid_type(v, "struct SyncRequest")};
  const json::Value* since = nullptr;
  const json::Value* changes = nullptr;
  const json::Value* limit = nullptr;
  const json::Value* merge = nullptr;
  for (const auto& [key, value] : v.members) {
    const json::Value** slot = key == "since"     ? &since
                               : key == "changes" ? &changes
                               : key == "limit"   ? &limit
                               : key == "merge"   ? &merge
                                                  : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return Err{kBadRequest + std::string("duplicate field `") + key + "`"};
    *slot = &value;
  }
  if (since == nullptr) return Err{kBadRequest + std::string("missing field `since`")};
  if (changes == nullptr) return Err{kBadRequest + std::string("missing field `changes`")};
  auto s = json::read_i64(*since);
  if (!s.ok()) return Err{kBadRequest + s.error()};
  if (!changes->is_object()) return Err{kBadRequest + json::invalid_type(*changes, "struct ChangeSet")};
  bool seen[kKindCount] = {};
  for (const auto& [key, value] : changes->members) {
    auto k = kind_from_key(key);
    if (!k) continue;
    const int idx = static_cast<int>(*k);
    if (seen[idx]) return Err{kBadRequest + std::string("duplicate field `") + key + "`"};
    seen[idx] = true;
    if (!value.is_array()) return Err{kBadRequest + json::invalid_type(value, "a sequence")};
  }
  SyncRequestHead head;
  head.since = *s;
  if (limit != nullptr) {
    auto l = json::read_i64(*limit);
    if (!l.ok()) return Err{kBadRequest + std::string("`limit`: ") + l.error()};
    if (*l < 1 || *l > kMaxFeedLimit) {
      return Err{kBadRequest + std::string("`limit` muss zwischen 1 und ") + std::to_string(kMaxFeedLimit) +
                 " liegen"};
    }
    head.limit = *l;
  }
  if (merge != nullptr) {
    auto m = json::read_bool(*merge);
    if (!m.ok()) return Err{kBadRequest + std::string("`merge`: ") + m.error()};
    head.merge = *m;
  }
  return head;
}

}  // namespace pelvarix::server
