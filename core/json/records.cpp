/*
 * Writes each synced record type as a JSON object and reads it back with a strict, table-driven
 * reader. The writers chain ObjectWriter fields; ChangeSet writes its seven lists as arrays
 * through list_field. Each reader default-constructs a record and builds a table of FieldRead
 * closures that hold references to that record's fields. It passes the table to read_object, and
 * finish hands back the record only if reading succeeded. The closures point into the local
 * record, so read_object must run before finish moves the record out. Optional keys that are
 * absent leave the field as default construction set it.
 */
#include "core/json/records.h"

#include <functional>
#include <initializer_list>

namespace pelvarix::json {

// ------------------------------------------------------------------ writers

void serialize(std::string& out, const Stack& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("name", v.name).field("createdAt", v.created_at)
      .field("updatedAt", v.updated_at).field("deleted", v.deleted);
}

void serialize(std::string& out, const Notebook& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("name", v.name).field("stackId", v.stack_id).field("isDefault", v.is_default)
      .field("spaceId", v.space_id).field("createdAt", v.created_at).field("updatedAt", v.updated_at)
      .field("deleted", v.deleted);
}

void serialize(std::string& out, const Tag& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("name", v.name).field("parentId", v.parent_id).field("createdAt", v.created_at)
      .field("updatedAt", v.updated_at).field("deleted", v.deleted);
}

void serialize(std::string& out, const Note& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("notebookId", v.notebook_id).field("title", v.title).field("content", v.content)
      .field("text", v.text).field("tagIds", v.tag_ids).field("pinned", v.pinned)
      .field("reminderAt", v.reminder_at).field("reminderDone", v.reminder_done)
      .field("trashedAt", v.trashed_at).field("sourceUrl", v.source_url).field("shareToken", v.share_token)
      .field("createdAt", v.created_at).field("updatedAt", v.updated_at).field("deleted", v.deleted);
}

void serialize(std::string& out, const Attachment& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("noteId", v.note_id).field("name", v.name).field("mime", v.mime).field("size", v.size)
      .field("hash", v.hash).field("recognition", v.recognition).field("annotations", v.annotations)
      .field("createdAt", v.created_at).field("updatedAt", v.updated_at).field("deleted", v.deleted);
}

void serialize(std::string& out, const Template& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("name", v.name).field("content", v.content).field("builtin", v.builtin)
      .field("createdAt", v.created_at).field("updatedAt", v.updated_at).field("deleted", v.deleted);
}

void serialize(std::string& out, const SavedSearch& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("name", v.name).field("query", v.query).field("createdAt", v.created_at)
      .field("updatedAt", v.updated_at).field("deleted", v.deleted);
}

void serialize(std::string& out, const NoteVersion& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("noteId", v.note_id).field("title", v.title).field("content", v.content)
      .field("savedAt", v.saved_at);
}

namespace {

// Writes the array straight into the slot that raw(key) returns. A serialize overload must exist
// for T.
template <class T>
void list_field(ObjectWriter& w, std::string_view key, const std::vector<T>& items) {
  write_array(w.raw(key), items, [](std::string& o, const T& item) { serialize(o, item); });
}

}  // namespace

// All seven keys are written on every call, even for an empty list.
void serialize(std::string& out, const ChangeSet& v) {
  ObjectWriter w(out);
  list_field(w, "stacks", v.stacks);
  list_field(w, "notebooks", v.notebooks);
  list_field(w, "tags", v.tags);
  list_field(w, "notes", v.notes);
  list_field(w, "attachments", v.attachments);
  list_field(w, "templates", v.templates);
  list_field(w, "savedSearches", v.saved_searches);
}

// ------------------------------------------------------------------ readers

namespace {

using Error = std::string;
using FieldRead = std::function<Result<void, Error>(const Value&)>;

// key must match the JSON key exactly; required makes an absent key an error; read checks the
// value and stores it in the field it is bound to.
struct Field {
  const char* key;
  bool required;
  FieldRead read;
};

// Reads an object field by field: unknown keys are skipped, a known key may
// occur once, required keys are checked in table order at the end.
Result<void, Error> read_object(const Value& v, const char* type, std::initializer_list<Field> fields) {
  // A value that is not an object fails at once, e.g. an array given as a Stack yields "invalid
  // type: sequence, expected struct Stack".
  if (!v.is_object()) return Err{invalid_type(v, std::string("struct ") + type)};
  // seen runs parallel to the table, in table order, and marks each key met so far.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.members) {
    size_t idx = 0;
    const Field* spec = nullptr;
    // Linear search of the table for each member; the largest table, Note, has fifteen entries.
    for (const auto& f : fields) {
      if (key == f.key) {
        spec = &f;
        break;
      }
      ++idx;
    }
    // Unknown keys are skipped and their values are never checked.
    if (spec == nullptr) continue;
    // A repeated known key fails even when both values match, unlike Value::find, which keeps the
    // last one.
    if (seen[idx]) return Err{"duplicate field `" + key + "`"};
    seen[idx] = true;
    // The field's own message is returned without the key name, e.g. "pinned": 1 gives "invalid
    // type: integer `1`, expected a boolean". Fields read earlier have already been written into
    // the record, but finish drops it.
    auto r = spec->read(value);
    if (!r.ok()) return r;
  }
  // Required keys are checked only after every member has been read, so a bad value outranks a
  // missing key. For Stack, {"id": 5} fails on the type of id, while {} fails with "missing field
  // `id`", because id comes first in the table.
  size_t idx = 0;
  for (const auto& f : fields) {
    if (f.required && !seen[idx]) return Err{std::string("missing field `") + f.key + "`"};
    ++idx;
  }
  return {};
}

// Moves the value into dst only on success; on failure dst keeps its old value.
template <class T>
Result<void, Error> assign(Result<T, Error> r, T& dst) {
  if (!r.ok()) return Err{std::move(r).error()};
  dst = std::move(r).value();
  return {};
}

// The closure captures dst by reference, so the FieldRead must not outlive the record it fills.
FieldRead str(std::string& dst) {
  return [&dst](const Value& v) { return assign(read_string(v), dst); };
}
// Null clears the field. Any other non-string fails with read_string's message. The temporary is
// needed because assign takes a destination of exactly the type that was read, not an optional.
FieldRead opt_str(std::optional<std::string>& dst) {
  return [&dst](const Value& v) -> Result<void, Error> {
    if (v.is_null()) {
      dst.reset();
      return {};
    }
    std::string s;
    auto r = assign(read_string(v), s);
    if (r.ok()) dst = std::move(s);
    return r;
  };
}
FieldRead boolean(bool& dst) {
  return [&dst](const Value& v) { return assign(read_bool(v), dst); };
}
FieldRead integer(int64_t& dst) {
  return [&dst](const Value& v) { return assign(read_i64(v), dst); };
}
// Null clears the field; integers above INT64_MAX fail with read_i64's "invalid value" message and
// leave dst unchanged.
FieldRead opt_integer(std::optional<int64_t>& dst) {
  return [&dst](const Value& v) -> Result<void, Error> {
    if (v.is_null()) {
      dst.reset();
      return {};
    }
    int64_t i = 0;
    auto r = assign(read_i64(v), i);
    if (r.ok()) dst = i;
    return r;
  };
}
FieldRead string_list(std::vector<std::string>& dst) {
  return [&dst](const Value& v) { return assign(read_string_list(v), dst); };
}

// Turns the field-reading result into a record result; on error the partly filled record is
// discarded.
template <class T>
Result<T, Error> finish(Result<void, Error> r, T rec) {
  if (!r.ok()) return Err{std::move(r).error()};
  return rec;
}

}  // namespace

Result<Stack, std::string> read_stack(const Value& v) {
  Stack s;
  auto r = read_object(v, "Stack",
                       {{"id", true, str(s.id)},
                        {"name", true, str(s.name)},
                        {"createdAt", true, integer(s.created_at)},
                        {"updatedAt", true, integer(s.updated_at)},
                        {"deleted", false, boolean(s.deleted)}});
  return finish(std::move(r), std::move(s));
}

// stackId and spaceId accept a string, null or no key at all.
Result<Notebook, std::string> read_notebook(const Value& v) {
  Notebook n;
  auto r = read_object(v, "Notebook",
                       {{"id", true, str(n.id)},
                        {"name", true, str(n.name)},
                        {"stackId", false, opt_str(n.stack_id)},
                        {"isDefault", false, boolean(n.is_default)},
                        {"spaceId", false, opt_str(n.space_id)},
                        {"createdAt", true, integer(n.created_at)},
                        {"updatedAt", true, integer(n.updated_at)},
                        {"deleted", false, boolean(n.deleted)}});
  return finish(std::move(r), std::move(n));
}

Result<Tag, std::string> read_tag(const Value& v) {
  Tag t;
  auto r = read_object(v, "Tag",
                       {{"id", true, str(t.id)},
                        {"name", true, str(t.name)},
                        {"parentId", false, opt_str(t.parent_id)},
                        {"createdAt", true, integer(t.created_at)},
                        {"updatedAt", true, integer(t.updated_at)},
                        {"deleted", false, boolean(t.deleted)}});
  return finish(std::move(r), std::move(t));
}

// text is optional but not nullable: "text": null fails, while "sourceUrl": null clears that
// field.
Result<Note, std::string> read_note(const Value& v) {
  Note n;
  auto r = read_object(v, "Note",
                       {{"id", true, str(n.id)},
                        {"notebookId", true, str(n.notebook_id)},
                        {"title", true, str(n.title)},
                        {"content", true, str(n.content)},
                        {"text", false, str(n.text)},
                        {"tagIds", false, string_list(n.tag_ids)},
                        {"pinned", false, boolean(n.pinned)},
                        {"reminderAt", false, opt_integer(n.reminder_at)},
                        {"reminderDone", false, boolean(n.reminder_done)},
                        {"trashedAt", false, opt_integer(n.trashed_at)},
                        {"sourceUrl", false, opt_str(n.source_url)},
                        {"shareToken", false, opt_str(n.share_token)},
                        {"createdAt", true, integer(n.created_at)},
                        {"updatedAt", true, integer(n.updated_at)},
                        {"deleted", false, boolean(n.deleted)}});
  return finish(std::move(r), std::move(n));
}

// size is a required integer, and hash may be left out but cannot be null.
Result<Attachment, std::string> read_attachment(const Value& v) {
  Attachment a;
  auto r = read_object(v, "Attachment",
                       {{"id", true, str(a.id)},
                        {"noteId", true, str(a.note_id)},
                        {"name", true, str(a.name)},
                        {"mime", true, str(a.mime)},
                        {"size", true, integer(a.size)},
                        {"hash", false, str(a.hash)},
                        {"recognition", false, opt_str(a.recognition)},
                        {"annotations", false, opt_str(a.annotations)},
                        {"createdAt", true, integer(a.created_at)},
                        {"updatedAt", true, integer(a.updated_at)},
                        {"deleted", false, boolean(a.deleted)}});
  return finish(std::move(r), std::move(a));
}

Result<Template, std::string> read_template(const Value& v) {
  Template t;
  auto r = read_object(v, "Template",
                       {{"id", true, str(t.id)},
                        {"name", true, str(t.name)},
                        {"content", true, str(t.content)},
                        {"builtin", false, boolean(t.builtin)},
                        {"createdAt", true, integer(t.created_at)},
                        {"updatedAt", true, integer(t.updated_at)},
                        {"deleted", false, boolean(t.deleted)}});
  return finish(std::move(r), std::move(t));
}

Result<SavedSearch, std::string> read_saved_search(const Value& v) {
  SavedSearch s;
  auto r = read_object(v, "SavedSearch",
                       {{"id", true, str(s.id)},
                        {"name", true, str(s.name)},
                        {"query", true, str(s.query)},
                        {"createdAt", true, integer(s.created_at)},
                        {"updatedAt", true, integer(s.updated_at)},
                        {"deleted", false, boolean(s.deleted)}});
  return finish(std::move(r), std::move(s));
}

namespace {

// read is one of the record readers above. The first element that fails ends the list read with
// that element's message.
template <class T>
FieldRead list_of(std::vector<T>& dst, Result<T, Error> (*read)(const Value&)) {
  return [&dst, read](const Value& v) { return assign(read_list(v, read), dst); };
}

}  // namespace

// Every list is optional, and an absent one stays empty. An error in any nested record fails the
// whole set with the nested message, which does not say which list or element caused it.
Result<ChangeSet, std::string> read_change_set(const Value& v) {
  ChangeSet cs;
  auto r = read_object(v, "ChangeSet",
                       {{"stacks", false, list_of(cs.stacks, &read_stack)},
                        {"notebooks", false, list_of(cs.notebooks, &read_notebook)},
                        {"tags", false, list_of(cs.tags, &read_tag)},
                        {"notes", false, list_of(cs.notes, &read_note)},
                        {"attachments", false, list_of(cs.attachments, &read_attachment)},
                        {"templates", false, list_of(cs.templates, &read_template)},
                        {"savedSearches", false, list_of(cs.saved_searches, &read_saved_search)}});
  return finish(std::move(r), std::move(cs));
}

}  // namespace pelvarix::json
