// JSON form of the synced records: one writer and one strict reader each.
#pragma once

#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/json/write.h"
#include "core/store/records.h"

namespace pelvarix::json {

void serialize(std::string& out, const Stack& v);
void serialize(std::string& out, const Notebook& v);
void serialize(std::string& out, const Tag& v);
void serialize(std::string& out, const Note& v);
void serialize(std::string& out, const Attachment& v);
void serialize(std::string& out, const Template& v);
void serialize(std::string& out, const SavedSearch& v);
void serialize(std::string& out, const NoteVersion& v);
// The seven lists as one object: stacks, notebooks, tags, notes,
// attachments, templates, savedSearches.
void serialize(std::string& out, const ChangeSet& v);

// A list as a JSON array, "[]" when empty.
template <class T>
std::string to_json(const std::vector<T>& items) {
  std::string out;
  write_array(out, items, [](std::string& o, const T& item) { serialize(o, item); });
  return out;
}
template <class T>
std::string to_json(const T& item) {
  std::string out;
  serialize(out, item);
  return out;
}

// Readers of one record object; errors are the reader's message.
Result<Stack, std::string> read_stack(const Value& v);
Result<Notebook, std::string> read_notebook(const Value& v);
Result<Tag, std::string> read_tag(const Value& v);
Result<Note, std::string> read_note(const Value& v);
Result<Attachment, std::string> read_attachment(const Value& v);
Result<Template, std::string> read_template(const Value& v);
Result<SavedSearch, std::string> read_saved_search(const Value& v);
// A missing list reads as empty.
Result<ChangeSet, std::string> read_change_set(const Value& v);

// Reads an array of records with the given element reader.
template <class T>
Result<std::vector<T>, std::string> read_list(const Value& v, Result<T, std::string> (*read)(const Value&)) {
  if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = read(item);
    if (!r.ok()) return Err{std::move(r).error()};
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace pelvarix::json
