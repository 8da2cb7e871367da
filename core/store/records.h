// The synced records of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelvarix {

// Every record type compares with a defaulted operator==, field by field in declaration order, so
// two records are equal only when all their fields match, timestamps and the deleted flag
// included.
struct Stack {
  std::string id;
  std::string name;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool deleted = false;
  bool operator==(const Stack&) const = default;
};

struct Notebook {
  std::string id;
  std::string name;
  // Empty when the notebook is in no stack; stored as NULL in the stack_id column.
  std::optional<std::string> stack_id;
  bool is_default = false;
  std::optional<std::string> space_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool deleted = false;
  bool operator==(const Notebook&) const = default;
};

struct Tag {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool deleted = false;
  bool operator==(const Tag&) const = default;
};

// A note is live while deleted is false. With trashed_at set it is in the trash; otherwise it
// counts in the all, notebook and tag figures.
struct Note {
  std::string id;
  std::string notebook_id;
  std::string title;
  std::string content;
  // The plain text made from content, kept beside it in the text column, which the note's wire
  // form also carries.
  std::string text;
  // Stored as a JSON array of strings in the tag_ids column; a stored value that is not such an
  // array reads back as empty.
  std::vector<std::string> tag_ids;
  bool pinned = false;
  std::optional<int64_t> reminder_at;
  bool reminder_done = false;
  std::optional<int64_t> trashed_at;
  std::optional<std::string> source_url;
  std::optional<std::string> share_token;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  // A deleted note is a tombstone: its text columns are blanked, and its tag links are dropped by
  // a trigger when the flag is set.
  bool deleted = false;
  bool operator==(const Note&) const = default;
};

struct Attachment {
  std::string id;
  std::string note_id;
  std::string name;
  std::string mime;
  int64_t size = 0;
  std::string hash;
  std::optional<std::string> recognition;
  std::optional<std::string> annotations;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool deleted = false;
  bool operator==(const Attachment&) const = default;
};

struct Template {
  std::string id;
  std::string name;
  std::string content;
  bool builtin = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool deleted = false;
  bool operator==(const Template&) const = default;
};

struct SavedSearch {
  std::string id;
  std::string name;
  std::string query;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool deleted = false;
  bool operator==(const SavedSearch&) const = default;
};

// A stored state of a note (local only).
struct NoteVersion {
  std::string id;
  std::string note_id;
  std::string title;
  std::string content;
  int64_t saved_at = 0;
  bool operator==(const NoteVersion&) const = default;
};

// The records a sync round pushes or pulls.
struct ChangeSet {
  std::vector<Stack> stacks;
  std::vector<Notebook> notebooks;
  std::vector<Tag> tags;
  std::vector<Note> notes;
  std::vector<Attachment> attachments;
  std::vector<Template> templates;
  std::vector<SavedSearch> saved_searches;
  // The number of records across all seven lists; for example, two notes and one tag give 3.
  size_t size() const {
    return stacks.size() + notebooks.size() + tags.size() + notes.size() + attachments.size() +
           templates.size() + saved_searches.size();
  }
};

// A note to create.
struct NewNote {
  std::string title;
  std::string content;
  std::optional<std::string> notebook_id;
  std::vector<std::string> tag_ids;
  std::optional<int64_t> reminder_at;
  std::optional<std::string> source_url;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
};

// A field that can be left alone, cleared or set.
template <class T>
struct Clearable {
  // False leaves the field as stored, whatever value holds; true with a value sets it.
  bool given = false;
  std::optional<T> value;  // empty with `given`: clear
  // set() marks the field as given with the value; clear() marks it as given with none.
  static Clearable set(T v) { return {true, std::move(v)}; }
  static Clearable clear() { return {true, std::nullopt}; }
};

// The fields of a note to change; an absent field stays as it is.
struct NotePatch {
  // An absent optional leaves its field alone. Only the Clearable fields can also be cleared, for
  // example reminder_at through Clearable<int64_t>::clear().
  std::optional<std::string> notebook_id;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<bool> pinned;
  Clearable<int64_t> reminder_at;
  std::optional<bool> reminder_done;
  Clearable<std::string> source_url;
  Clearable<std::string> share_token;
};

}  // namespace pelvarix
