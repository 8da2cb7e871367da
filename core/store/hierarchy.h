// Stacks, notebooks and tags: lists, creation, the default notebook,
// renaming, moving and deleting.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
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
// What a change of a tag does to its notes: at once, or held in the store
// for the batches of write_held_batch() (held_writes.h), which let the
// store go between them (the tag itself changes at once).
enum class TagNotes { Now, Held };
// The new name is cleaned by clean_tag_name(). The notes
// keep their rows; their full-text rows follow.
StoreStatus rename_tag(Store& store, const std::string& id, std::string_view name, TagNotes notes = TagNotes::Now);
// Refuses the name (as rename_tag cleans it) when another live tag has it in
// another ASCII case: create_tag would find that tag. Checked before a rename
// the user asks for.
StoreStatus check_tag_rename(Store& store, const std::string& id, std::string_view name);
StoreStatus set_tag_parent(Store& store, const std::string& id,
                           const std::optional<std::string>& parent_id);
// Takes the tag from its notes (which count as changed), moves its
// children to the top and deletes it.
StoreStatus delete_tag(Store& store, const std::string& id, TagNotes notes = TagNotes::Now);
// Gives the live notes of tag `from` (the first `limit` of them when
// given) tag `into` in its place, once each, or with none takes it from
// them; answers their ids. Their lists are written by one statement, their
// links by two, whatever their number: inside a savepoint each statement
// that fires a trigger costs more the more the savepoint has written.
StoreResult<std::vector<std::string>> retag_notes(Store& store, const std::string& from,
                                                  const std::optional<std::string>& into,
                                                  std::optional<size_t> limit);
// The deleted tags among `ids`.
StoreResult<std::vector<std::string>> deleted_tags_among(Store& store, const std::vector<std::string>& ids);
// Notes still linked to a deleted tag (a pulled note naming it, its
// tombstone pulled before its notes, a store of an older version) lose it
// through a held move; answers the tags. Tags already held are left alone.
// Reads every tag tombstone, not the notes.
StoreResult<size_t> hold_gone_tag_moves(Store& store);

// Brings the names of the live tags a store holds to the rule of
// clean_tag_name: a tag whose cleaned name is that of another live tag
// joins it, or it joins the tag, whichever was stored first (the other's
// notes take it, the other's children move under it, the other is deleted,
// and the kept tag takes the other's place under its parent when it has
// none), a tag of nothing visible (or of nothing but "#") is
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
// The notes of a merged or removed tag are held (see hold_tag_move()) and
// reported as changed; the full-text rows of a renamed one's notes are held.
StoreResult<TagCleaning> clean_pulled_tag_names(Store& store, const std::vector<std::string>& ids);

// What a cleaning of tag names does, planned from the live tags alone.
struct TagRow {
  std::string id, name;
  int64_t created_at = 0;
};
// Of two tags that join, the one that keeps its id: the one stored first
// (created first, then the smaller id). Every desk and the companion know
// both values of every synced tag, so each join keeps the same tag.
bool tag_stored_first(const TagRow& a, const TagRow& b);
struct TagCleaningPlan {
  enum class Kind { Remove, Rename, Merge };
  struct Step {
    Kind kind;
    std::string id;
    std::string to;  // Rename: the new name; Merge: the tag it joins
  };
  std::vector<Step> steps;
  // Old and new names, for the saved searches.
  std::vector<std::pair<std::string, std::string>> renamed;
};
// `rows`: the live tags by creation, then id. Without `pulled`, every tag
// whose name is not clean; with it, the tags a sync brought (see
// clean_stored_tag_names() and clean_pulled_tag_names()). Either way the
// tags of one clean name join the one tag_stored_first() picks.
TagCleaningPlan plan_tag_cleaning(const std::vector<TagRow>& rows, const std::unordered_set<std::string>* pulled);

// Row readers (columns in the order of the record's fields).
StoreResult<Stack> read_stack(const db::Statement& row);
StoreResult<Notebook> read_notebook(const db::Statement& row);
StoreResult<Tag> read_tag(const db::Statement& row);

inline constexpr const char* kStackColumns = "id, name, created_at, updated_at, deleted";
inline constexpr const char* kNotebookColumns =
    "id, name, stack_id, is_default, space_id, created_at, updated_at, deleted";
inline constexpr const char* kTagColumns = "id, name, parent_id, created_at, updated_at, deleted";

}  // namespace pelvarix
