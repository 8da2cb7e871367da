/*
 * Turns JSON values into note requests (queries, patches, save bases, new notes) and into the sort
 * and export enums. Each reader first checks the value's kind, then looks up each member it knows
 * by name and converts it with a small reader; members it does not know are ignored. A missing
 * member leaves the struct's default, and the first conversion that fails ends the read with its
 * error. Unknown enum names get one message format that lists every accepted name.
 */
#include "core/json/args.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace pelvarix::json {
namespace {

using Error = std::string;

// A string, or none for null.
Result<std::optional<std::string>, Error> opt_string(const Value& v) {
  // Null gives an empty optional; any other non-string value fails inside read_string.
  if (v.is_null()) return std::optional<std::string>{};
  PX_ASSIGN(std::string s, read_string(v));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<int64_t>, Error> opt_i64(const Value& v) {
  if (v.is_null()) return std::optional<int64_t>{};
  PX_ASSIGN(int64_t n, read_i64(v));
  return std::optional<int64_t>(n);
}

Result<std::optional<bool>, Error> opt_bool(const Value& v) {
  if (v.is_null()) return std::optional<bool>{};
  PX_ASSIGN(bool b, read_bool(v));
  return std::optional<bool>(b);
}

// The accepted sort names, matched exactly, so case matters. Their order is also the order the
// error message lists them in.
constexpr std::array<std::pair<std::string_view, NoteSort>, 7> kSorts{{
    {"updatedDesc", NoteSort::UpdatedDesc},
    {"updatedAsc", NoteSort::UpdatedAsc},
    {"createdDesc", NoteSort::CreatedDesc},
    {"createdAsc", NoteSort::CreatedAsc},
    {"titleAsc", NoteSort::TitleAsc},
    {"titleDesc", NoteSort::TitleDesc},
    {"reminderAsc", NoteSort::ReminderAsc},
}};

// Builds the message for an unknown name: for example, name "x" with names {"a", "b"} gives
// "unknown variant `x`, expected one of `a`, `b`".
template <size_t N>
std::string unknown_variant(std::string_view name, const std::array<std::string_view, N>& names) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

}  // namespace

Result<NoteSort, std::string> read_note_sort(const Value& v) {
  if (!v.is_string()) return Err{invalid_type(v, "string or map")};
  for (const auto& [name, value] : kSorts) {
    if (v.s == name) return value;
  }
  // The names are copied out of the pairs so that unknown_variant can list them in table order.
  std::array<std::string_view, 7> names{};
  for (size_t i = 0; i < kSorts.size(); ++i) names[i] = kSorts[i].first;
  return Err{unknown_variant(v.s, names)};
}

Result<NoteQuery, std::string> read_note_query(const Value& v) {
  if (!v.is_object()) return Err{invalid_type(v, "struct NoteQuery")};
  NoteQuery q;
  // The id and search fields accept null as "no filter" through opt_string, while the flag fields
  // use read_bool, so a null flag is an error.
  if (const Value* f = v.find("notebookId")) { PX_ASSIGN(q.notebook_id, opt_string(*f)); }
  if (const Value* f = v.find("stackId")) { PX_ASSIGN(q.stack_id, opt_string(*f)); }
  if (const Value* f = v.find("tagId")) { PX_ASSIGN(q.tag_id, opt_string(*f)); }
  if (const Value* f = v.find("trashed")) { PX_ASSIGN(q.trashed, read_bool(*f)); }
  if (const Value* f = v.find("pinnedOnly")) { PX_ASSIGN(q.pinned_only, read_bool(*f)); }
  if (const Value* f = v.find("remindersOnly")) { PX_ASSIGN(q.reminders_only, read_bool(*f)); }
  if (const Value* f = v.find("sharedOnly")) { PX_ASSIGN(q.shared_only, read_bool(*f)); }
  if (const Value* f = v.find("pinnedFirst")) { PX_ASSIGN(q.pinned_first, read_bool(*f)); }
  if (const Value* f = v.find("search")) { PX_ASSIGN(q.search, opt_string(*f)); }
  if (const Value* f = v.find("sort")) { PX_ASSIGN(q.sort, read_note_sort(*f)); }
  if (const Value* f = v.find("limit")) { PX_ASSIGN(q.limit, opt_i64(*f)); }
  return q;
}

Result<NotePatch, std::string> read_note_patch(const Value& v) {
  if (!v.is_object()) return Err{invalid_type(v, "struct NotePatch")};
  NotePatch p;
  if (const Value* f = v.find("notebookId")) { PX_ASSIGN(p.notebook_id, opt_string(*f)); }
  if (const Value* f = v.find("title")) { PX_ASSIGN(p.title, opt_string(*f)); }
  if (const Value* f = v.find("content")) { PX_ASSIGN(p.content, opt_string(*f)); }
  // A null tagIds counts as missing and leaves tag_ids unset; only a list replaces it.
  if (const Value* f = v.find("tagIds"); f && !f->is_null()) {
    PX_ASSIGN(auto ids, read_string_list(*f));
    p.tag_ids = std::move(ids);
  }
  if (const Value* f = v.find("pinned")) { PX_ASSIGN(p.pinned, opt_bool(*f)); }
  // The JSON gives three cases: null clears the reminder, a number sets it, and a missing member
  // leaves reminder_at at its default.
  if (const Value* f = v.find("reminderAt")) {
    PX_ASSIGN(auto at, opt_i64(*f));
    p.reminder_at = at ? Clearable<int64_t>::set(*at) : Clearable<int64_t>::clear();
  }
  if (const Value* f = v.find("reminderDone")) { PX_ASSIGN(p.reminder_done, opt_bool(*f)); }
  if (const Value* f = v.find("sourceUrl")) {
    PX_ASSIGN(auto url, opt_string(*f));
    p.source_url = url ? Clearable<std::string>::set(std::move(*url)) : Clearable<std::string>::clear();
  }
  if (const Value* f = v.find("shareToken")) {
    PX_ASSIGN(auto token, opt_string(*f));
    p.share_token = token ? Clearable<std::string>::set(std::move(*token)) : Clearable<std::string>::clear();
  }
  return p;
}

Result<SaveBase, std::string> read_save_base(const Value& v) {
  if (!v.is_object()) return Err{invalid_type(v, "struct SaveBase")};
  SaveBase b;
  if (const Value* f = v.find("title")) { PX_ASSIGN(b.title, opt_string(*f)); }
  if (const Value* f = v.find("content")) { PX_ASSIGN(b.content, opt_string(*f)); }
  // A missing or null shown member is skipped, and any other value must be an object. Its title
  // and tagIds follow the same null rules as in a patch.
  if (const Value* shown = v.find("shown"); shown && !shown->is_null()) {
    if (!shown->is_object()) return Err{invalid_type(*shown, "struct ShownNote")};
    if (const Value* f = shown->find("title")) { PX_ASSIGN(b.shown_title, opt_string(*f)); }
    if (const Value* f = shown->find("tagIds"); f && !f->is_null()) {
      PX_ASSIGN(auto ids, read_string_list(*f));
      b.shown_tag_ids = std::move(ids);
    }
  }
  return b;
}

Result<NewNote, std::string> read_new_note(const Value& v) {
  if (!v.is_object()) return Err{invalid_type(v, "struct NewNote")};
  NewNote n;
  if (const Value* f = v.find("notebookId")) { PX_ASSIGN(n.notebook_id, opt_string(*f)); }
  // Here title and content must be strings: null is an error, unlike in a patch, where null reads
  // as empty.
  if (const Value* f = v.find("title")) { PX_ASSIGN(n.title, read_string(*f)); }
  if (const Value* f = v.find("content")) { PX_ASSIGN(n.content, read_string(*f)); }
  if (const Value* f = v.find("tagIds")) { PX_ASSIGN(n.tag_ids, read_string_list(*f)); }
  if (const Value* f = v.find("reminderAt")) { PX_ASSIGN(n.reminder_at, opt_i64(*f)); }
  if (const Value* f = v.find("sourceUrl")) { PX_ASSIGN(n.source_url, opt_string(*f)); }
  if (const Value* f = v.find("createdAt")) { PX_ASSIGN(n.created_at, opt_i64(*f)); }
  if (const Value* f = v.find("updatedAt")) { PX_ASSIGN(n.updated_at, opt_i64(*f)); }
  return n;
}

Result<ExportFormat, std::string> read_export_format(const Value& v) {
  static constexpr std::array<std::string_view, 3> kNames{"enex", "html", "markdown"};
  static constexpr std::array<ExportFormat, 3> kValues{ExportFormat::Enex, ExportFormat::Html,
                                                       ExportFormat::Markdown};
  const std::string* name = nullptr;
  // Accepts a bare string such as "html", or a map with one key such as {"html": null}.
  if (v.is_string()) {
    name = &v.s;
  } else if (v.is_object()) {
    // An empty map, or one with two or more keys, is rejected before any name is read.
    if (v.members.size() != 1) return Err{std::string("invalid value: map, expected map with a single key")};
    name = &v.members.front().first;
    const Value& unit = v.members.front().second;
    // A known key must carry null, so {"html": 1} fails as an invalid type. An unknown key such as
    // {"pdf": 1} falls through to the unknown-variant error below.
    if (!unit.is_null()) {
      for (const auto& known : kNames) {
        if (*name == known) return Err{invalid_type(unit, "unit")};
      }
    }
  } else {
    return Err{invalid_type(v, "string or map")};
  }
  // Names and values are matched by index, so kNames and kValues must stay in the same order.
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (*name == kNames[i]) return kValues[i];
  }
  return Err{unknown_variant(*name, kNames)};
}

}  // namespace pelvarix::json
