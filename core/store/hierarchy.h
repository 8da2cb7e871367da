// Stacks, notebooks and tags: lists, creation, the default notebook,
// renaming, moving and deleting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"
#include "core/store/store.h"
#include "core/store/tag_names.h"

namespace pelvarix {

StoreResult<std::vector<Stack>> list_stacks(Store& store);
StoreResult<Stack> create_stack(Store& store, std::string_view name);
StoreStatus rename_stack(Store& store, const std::string& id, std::string_view name);
StoreStatus delete_stack(Store& store, const std::string& id);

StoreResult<std::vector<Notebook>> list_notebooks(Store& store);
StoreResult<std::optional<Notebook>> get_notebook(Store& store, const std::string& id);
StoreResult<Notebook> create_notebook(Store& store, std::string_view name,
                                      const std::optional<std::string>& stack_id,
                                      const std::optional<std::string>& space_id);
StoreStatus set_default_notebook(Store& store, const std::string& id);
// The marked notebook, else the first live one by name, else a new
// "Erstes Notizbuch" marked as default.
StoreResult<Notebook> default_notebook(Store& store);
StoreStatus rename_notebook(Store& store, const std::string& id, std::string_view name);
StoreStatus move_notebook_to_stack(Store& store, const std::string& id,
                                   const std::optional<std::string>& stack_id);
StoreStatus delete_notebook(Store& store, const std::string& id);
// Moves the notebook into the space (none: back to private) and out of its
// stack; its live notes count as changed, so they go out with it.
StoreStatus set_notebook_space(Store& store, const std::string& id, const std::optional<std::string>& space_id,
                               int64_t now);

StoreResult<std::vector<Tag>> list_tags(Store& store);
// Finds a live tag by name (ASCII case folded) or makes a new top-level one;
// the name is cleaned by clean_tag_name().
StoreResult<Tag> create_tag(Store& store, std::string_view name);
// The new name is cleaned by clean_tag_name().
StoreStatus rename_tag(Store& store, const std::string& id, std::string_view name);
// Refuses the name (as rename_tag cleans it) when another live tag has it in
// another ASCII case: create_tag would find that tag. Checked before a rename
// the user asks for.
StoreStatus check_tag_rename(Store& store, const std::string& id, std::string_view name);
StoreStatus set_tag_parent(Store& store, const std::string& id,
                           const std::optional<std::string>& parent_id);
StoreStatus delete_tag(Store& store, const std::string& id);

// Brings the names of the live tags a store holds to the rule of
// clean_tag_name: a tag whose cleaned name is that of another live tag
// joins it (its notes take the other tag, its children move under it, it
// is deleted, and the tag it joins takes its place under its parent when
// it has none), a tag of nothing visible (or of nothing but "#") is
// deleted, any other is renamed. A renamed tag whose clean name is longer
// than kMaxTagNameChars gets its start, cut at the end of a character, and
// a number when that start is another tag's name. Saved searches that name
// a tag by its old name follow it to the new one. Never fails over a name.
// Every change is synced.
StoreStatus clean_stored_tag_names(Store& store);

// The records a cleaning of tag names changed, by id.
struct TagCleaning {
  std::vector<std::string> tags;
  std::vector<std::string> notes;
  std::vector<std::string> saved_searches;
};

// The same for the tags with these ids that a sync brought (all in one
// transaction): each one that is not clean is cleaned, and each one whose
// clean name is that of another live tag (in ASCII case) is merged with it
// into the oldest of them (created first, then by id), so that every desk
// keeps the same one. Inside a caller's transaction it opens no savepoint
// of its own (the caller rolls back when it fails). The notes are written
// in a few statements whatever their number, each full-text row once.
StoreResult<TagCleaning> clean_pulled_tag_names(Store& store, const std::vector<std::string>& ids);

// Row readers (columns in the order of the record's fields).
StoreResult<Stack> read_stack(const db::Statement& row);
StoreResult<Notebook> read_notebook(const db::Statement& row);
StoreResult<Tag> read_tag(const db::Statement& row);

inline constexpr const char* kStackColumns = "id, name, created_at, updated_at, deleted";
inline constexpr const char* kNotebookColumns =
    "id, name, stack_id, is_default, space_id, created_at, updated_at, deleted";
inline constexpr const char* kTagColumns = "id, name, parent_id, created_at, updated_at, deleted";

}  // namespace pelvarix
