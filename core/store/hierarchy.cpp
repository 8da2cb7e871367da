/*
 * Reads and changes the stacks, notebooks and tags of a SQL store, and cleans stored tag names.
 * Row readers turn result columns into Stack, Notebook and Tag values, and list and get functions
 * use them. Deletes only set deleted = 1, and most writes raise updated_at with the same MIN/MAX
 * stamp expression and set dirty = 1. Steps that must happen together run inside atomically(). Tag
 * changes keep two things in step: the JSON tag_ids list on each note and the note_tags link
 * table. Merges, renames and removals of tags either reindex full-text rows at once or hold the
 * note writes for later through the held_writes functions.
 */
#include "core/store/hierarchy.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/store/held_writes.h"
#include "core/store/notes.h"
#include "core/store/templates.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/json_text.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

// Prepares the query and hands every result row to `read`. A prepare failure returns from here as
// an error through PX_ASSIGN.
template <class T, class Reader>
StoreResult<std::vector<T>> read_all(Store& store, const std::string& sql, Reader read) {
  PX_ASSIGN(auto stmt, store.conn().prepare(sql));
  return stmt.collect(read);
}

// An empty or whitespace-only name becomes `fallback`; any other name loses its outer whitespace,
// so " Work " is stored as "Work".
std::string trimmed_or(std::string_view name, const char* fallback) {
  std::string_view t = trim_ws(name);
  return t.empty() ? std::string(fallback) : std::string(t);
}

// Takes every note linked to the tag. The query has no deleted filter, so deleted notes are
// included, unlike live_notes_with_tag().
StoreResult<std::vector<std::string>> note_ids_with_tag(Store& store, const std::string& tag_id) {
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT note_id FROM note_tags WHERE tag_id = ?1"));
  stmt.bind(1, tag_id);
  return stmt.collect(db::Statement::first_text);
}

}  // namespace

// The column order must match kStackColumns: id, name, created_at, updated_at, deleted. Any column
// that fails to read ends the read with its error.
StoreResult<Stack> read_stack(const db::Statement& r) {
  Stack s;
  PX_ASSIGN(s.id, r.text(0));
  PX_ASSIGN(s.name, r.text(1));
  PX_ASSIGN(s.created_at, r.int64(2));
  PX_ASSIGN(s.updated_at, r.int64(3));
  PX_ASSIGN(s.deleted, r.boolean(4));
  return s;
}

// Reads columns in the order id, name, stack_id, is_default, space_id, created_at, updated_at,
// deleted. Stack and space may be NULL and come back as empty optionals.
StoreResult<Notebook> read_notebook(const db::Statement& r) {
  Notebook n;
  PX_ASSIGN(n.id, r.text(0));
  PX_ASSIGN(n.name, r.text(1));
  PX_ASSIGN(n.stack_id, r.opt_text(2));
  PX_ASSIGN(n.is_default, r.boolean(3));
  PX_ASSIGN(n.space_id, r.opt_text(4));
  PX_ASSIGN(n.created_at, r.int64(5));
  PX_ASSIGN(n.updated_at, r.int64(6));
  PX_ASSIGN(n.deleted, r.boolean(7));
  return n;
}

// Reads columns in the order id, name, parent_id, created_at, updated_at, deleted. A NULL
// parent_id marks a top-level tag.
StoreResult<Tag> read_tag(const db::Statement& r) {
  Tag t;
  PX_ASSIGN(t.id, r.text(0));
  PX_ASSIGN(t.name, r.text(1));
  PX_ASSIGN(t.parent_id, r.opt_text(2));
  PX_ASSIGN(t.created_at, r.int64(3));
  PX_ASSIGN(t.updated_at, r.int64(4));
  PX_ASSIGN(t.deleted, r.boolean(5));
  return t;
}

// ------------------------------------------------------------------ stacks

StoreResult<std::vector<Stack>> list_stacks(Store& store) {
  // Lists only live stacks, sorted by name without regard to ASCII case.
  return read_all<Stack>(
      store,
      std::string("SELECT ") + kStackColumns + " FROM stacks WHERE deleted = 0 ORDER BY name COLLATE NOCASE",
      read_stack);
}

// Both stamps get one value, bound once as ?3. The deleted and dirty columns are not set by this
// insert.
StoreResult<Stack> create_stack(Store& store, std::string_view name) {
  Stack s;
  s.created_at = s.updated_at = now_ms();
  s.id = new_id();
  s.name = trimmed_or(name, "Neuer Stapel");
  PX_ASSIGN(auto stmt, store.conn().prepare(
                           "INSERT INTO stacks(id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)"));
  stmt.bind(1, s.id).bind(2, s.name).bind(3, s.created_at);
  PX_TRY(stmt.run());
  return s;
}

StoreStatus rename_stack(Store& store, const std::string& id, std::string_view name) {
  // An empty name falls back to a different default from the one create_stack uses.
  return update_field(store, FieldUpdate::StackName, id, SqlValue(trimmed_or(name, "Stapel")));
}

StoreStatus delete_stack(Store& store, const std::string& id) {
  // The notebooks leave the stack first, then the stack is marked deleted, in one transaction and
  // with one `now`. The notebooks stay live with no stack. Each stamp becomes at least one past
  // its old value and at least `now`, capped by PX_LAST_STAMP_SQL; for example, an old value of
  // 1000 and a now of 900 give 1001.
  return atomically(store, [&]() -> StoreStatus {
    const int64_t now = now_ms();
    PX_ASSIGN(auto leave, store.conn().prepare(
                              "UPDATE notebooks SET stack_id = NULL, updated_at = MIN(MAX(updated_at + 1, ?2), "
                              PX_LAST_STAMP_SQL "), "
                              "dirty = 1 WHERE stack_id = ?1"));
    leave.bind(1, id).bind(2, now);
    PX_TRY(leave.run());
    PX_ASSIGN(auto del, store.conn().prepare(
                            "UPDATE stacks SET deleted = 1, updated_at = MIN(MAX(updated_at + 1, ?2), "
                            PX_LAST_STAMP_SQL "), dirty = 1 "
                            "WHERE id = ?1"));
    del.bind(1, id).bind(2, now);
    return del.run();
  });
}

// --------------------------------------------------------------- notebooks

StoreResult<std::vector<Notebook>> list_notebooks(Store& store) {
  // Lists only live notebooks, sorted by name without regard to ASCII case; default_notebook()
  // relies on this list.
  return read_all<Notebook>(store,
                            std::string("SELECT ") + kNotebookColumns +
                                " FROM notebooks WHERE deleted = 0 ORDER BY name COLLATE NOCASE",
                            read_notebook);
}

// There is no deleted filter, so a deleted notebook is still returned. An empty optional means no
// row has that id.
StoreResult<std::optional<Notebook>> get_notebook(Store& store, const std::string& id) {
  PX_ASSIGN(auto stmt, store.conn().prepare(std::string("SELECT ") + kNotebookColumns +
                                            " FROM notebooks WHERE id = ?1"));
  stmt.bind(1, id);
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Notebook>{};
  PX_ASSIGN(Notebook nb, read_notebook(stmt));
  return std::optional<Notebook>(std::move(nb));
}

StoreResult<Notebook> create_notebook(Store& store, std::string_view name,
                                      const std::optional<std::string>& stack_id,
                                      const std::optional<std::string>& space_id) {
  Notebook nb;
  nb.created_at = nb.updated_at = now_ms();
  nb.id = new_id();
  nb.name = trimmed_or(name, "Neues Notizbuch");
  // A space wins over a stack: when space_id is given, stack_id is ignored, so a notebook made
  // here never has both.
  if (space_id) {
    nb.space_id = space_id;
  } else {
    nb.stack_id = stack_id;
  }
  PX_ASSIGN(auto stmt, store.conn().prepare(
                           "INSERT INTO notebooks(id, name, stack_id, space_id, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?5)"));
  stmt.bind(1, nb.id).bind(2, nb.name).bind(3, nb.stack_id).bind(4, nb.space_id).bind(5, nb.created_at);
  PX_TRY(stmt.run());
  return nb;
}

StoreStatus set_default_notebook(Store& store, const std::string& id) {
  // One statement sets is_default to 1 on `id` and to 0 everywhere else. The WHERE clause touches
  // only rows whose flag actually changes, so other rows keep their stamp and dirty state. If `id`
  // matches no row, every default flag is cleared. Deleted rows are not excluded.
  PX_ASSIGN(auto stmt, store.conn().prepare(
                           "UPDATE notebooks SET is_default = (id = ?1), updated_at = MIN(MAX(updated_at + 1, ?2), "
                           PX_LAST_STAMP_SQL "), "
                           "dirty = 1 WHERE is_default != (id = ?1)"));
  stmt.bind(1, id).bind(2, now_ms());
  return stmt.run();
}

// Searches only live notebooks. Order of preference: the flagged default, then the first private
// notebook in name order, then a newly created one.
StoreResult<Notebook> default_notebook(Store& store) {
  PX_ASSIGN(auto notebooks, list_notebooks(store));
  for (auto& nb : notebooks) {
    if (nb.is_default) return std::move(nb);
  }
  // Without a default a note goes to a private notebook, never into a
  // space; with none left a new private one becomes the default.
  for (auto& nb : notebooks) {
    if (!nb.space_id) return std::move(nb);
  }
  // Creating the notebook and flagging it run in one transaction. Without that, a failure could
  // leave a new notebook that is not the default.
  return atomically(store, [&]() -> StoreResult<Notebook> {
    PX_ASSIGN(Notebook nb, create_notebook(store, "Erstes Notizbuch", std::nullopt, std::nullopt));
    PX_TRY(set_default_notebook(store, nb.id));
    nb.is_default = true;
    return nb;
  });
}

StoreStatus rename_notebook(Store& store, const std::string& id, std::string_view name) {
  return update_field(store, FieldUpdate::NotebookName, id, SqlValue(trimmed_or(name, "Notizbuch")));
}

StoreStatus move_notebook_to_stack(Store& store, const std::string& id,
                                   const std::optional<std::string>& stack_id) {
  // An empty stack_id stores NULL, which takes the notebook out of any stack.
  return update_field(store, FieldUpdate::NotebookStack, id,
                      stack_id ? SqlValue(*stack_id) : SqlValue(nullptr));
}

StoreStatus delete_notebook(Store& store, const std::string& id) {
  return atomically(store, [&]() -> StoreStatus {
    // Counts the other live notebooks. When there are none the delete is refused, so at least one
    // live notebook always remains. This holds even when `id` itself is unknown or already
    // deleted.
    PX_ASSIGN(auto others, store.conn().prepare(
                               "SELECT COUNT(*) FROM notebooks WHERE deleted = 0 AND id != ?1"));
    others.bind(1, id);
    PX_ASSIGN(bool row, others.step());
    int64_t count = 0;
    if (row) {
      PX_ASSIGN(count, others.int64(0));
    }
    // The count statement is reset before the next statements run.
    others.reset();
    if (count == 0) return Err{StoreError::invalid("Das letzte Notizbuch kann nicht gelöscht werden.")};

    PX_ASSIGN(auto existing, get_notebook(store, id));
    // Read before the update because the delete also clears is_default.
    const bool was_default = existing && existing->is_default;

    const int64_t now = now_ms();
    PX_ASSIGN(auto del, store.conn().prepare(
                            "UPDATE notebooks SET deleted = 1, is_default = 0, updated_at = MIN(MAX(updated_at + 1, "
                            "?2), " PX_LAST_STAMP_SQL "), "
                            "dirty = 1 WHERE id = ?1"));
    del.bind(1, id).bind(2, now);
    PX_TRY(del.run());

    // The notes go to the default notebook; the default's own notes to the
    // first private notebook, which becomes the default (a new one when
    // only space notebooks are left).
    PX_ASSIGN(Notebook nb, default_notebook(store));
    const std::string target = nb.id;
    // Only needed when the deleted notebook was the default and the fallback picked a private
    // notebook that is not flagged yet.
    if (was_default && !nb.is_default) PX_TRY(set_default_notebook(store, target));

    // Live notes of the deleted notebook go to the trash (an existing trashed_at is kept), are
    // unpinned, and move to the target notebook. Deleted notes stay where they are.
    PX_ASSIGN(auto move, store.conn().prepare(
                             "UPDATE notes SET trashed_at = COALESCE(trashed_at, ?2), pinned = 0, notebook_id = ?3, "
                             "updated_at = MIN(MAX(updated_at + 1, ?2), " PX_LAST_STAMP_SQL "), dirty = 1 WHERE "
                             "notebook_id = ?1 AND deleted = 0"));
    move.bind(1, id).bind(2, now).bind(3, target);
    return move.run();
  });
}

// -------------------------------------------------------------------- tags

StoreResult<std::vector<Tag>> list_tags(Store& store) {
  // Lists only live tags, sorted by name without regard to ASCII case.
  return read_all<Tag>(
      store, std::string("SELECT ") + kTagColumns + " FROM tags WHERE deleted = 0 ORDER BY name COLLATE NOCASE",
      read_tag);
}

StoreStatus check_tag_rename(Store& store, const std::string& id, std::string_view name) {
  // SQLite's lower() folds only ASCII, so names that differ only in other letters do not clash
  // here. `id <> ?2` lets a tag change just its own case. INDEXED BY makes the prepare fail if
  // that index is absent.
  PX_ASSIGN(auto other, store.conn().prepare("SELECT 1 FROM tags INDEXED BY tags_live_lower_name WHERE deleted = 0 "
                                             "AND lower(name) = lower(?1) AND id <> ?2"));
  other.bind(1, clean_tag_name(name)).bind(2, id);
  PX_ASSIGN(bool taken, other.step());
  if (taken) return Err{StoreError::invalid("Ein Tag mit diesem Namen gibt es schon")};
  return {};
}

StoreResult<Tag> create_tag(Store& store, std::string_view name) {
  // The cleaned name is what gets checked and stored. The length limit counts code points, not
  // bytes.
  const std::string clean = clean_tag_name(name);
  if (clean.empty()) return Err{StoreError::invalid("Tag-Name ist leer")};
  if (code_point_count(clean) > kMaxTagNameChars) return Err{StoreError::invalid(kTagNameTooLongText)};
  // A live tag whose name equals the cleaned name under lower() is returned as-is, so asking for a
  // duplicate name gives back the existing tag rather than a new one.
  PX_ASSIGN(auto find, store.conn().prepare(std::string("SELECT ") + kTagColumns +
                                            " FROM tags INDEXED BY tags_live_lower_name WHERE deleted = 0 AND lower(name) = lower(?1)"));
  find.bind(1, clean);
  PX_ASSIGN(bool row, find.step());
  if (row) return read_tag(find);
  find.reset();

  Tag t;
  t.created_at = t.updated_at = now_ms();
  t.id = new_id();
  t.name = clean;
  PX_ASSIGN(auto ins, store.conn().prepare(
                          "INSERT INTO tags(id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)"));
  ins.bind(1, t.id).bind(2, t.name).bind(3, t.created_at);
  PX_TRY(ins.run());
  return t;
}

namespace {

// The live notes linked to the tag.
StoreResult<std::vector<std::string>> live_notes_with_tag(Store& store, const std::string& tag_id) {
  // From the tag's links (CROSS JOIN keeps that order): without it the
  // planner may walk every live note.
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT n.id FROM note_tags nt CROSS JOIN notes n ON n.id = nt.note_id "
                                            "WHERE nt.tag_id = ?1 AND n.deleted = 0"));
  stmt.bind(1, tag_id);
  return stmt.collect(db::Statement::first_text);
}

}  // namespace

// Rewrites the tag_ids of up to `limit` live notes linked to `from`. `from` is replaced by `into`,
// or dropped when `into` is empty, and the ids of the notes touched are returned. The new lists
// are written by one UPDATE, and then note_tags is brought into line.
StoreResult<std::vector<std::string>> retag_notes(Store& store, const std::string& from,
                                                  const std::optional<std::string>& into,
                                                  std::optional<size_t> limit) {
  std::vector<std::string> ids;
  std::string lists = "[";
  std::string id_list = "[";
  {
    PX_ASSIGN(auto read, store.conn().prepare(
                             "SELECT n.rowid, n.id, n.tag_ids FROM note_tags nt CROSS JOIN notes n ON n.id = nt.note_id "
                             "WHERE nt.tag_id = ?1 AND n.deleted = 0 LIMIT ?2"));
    // SQLite treats LIMIT -1 as no limit.
    read.bind(1, from).bind(2, limit ? static_cast<int64_t>(*limit) : int64_t{-1});
    for (;;) {
      PX_ASSIGN(bool row, read.step());
      if (!row) break;
      PX_ASSIGN(int64_t rowid, read.int64(0));
      PX_ASSIGN(std::string id, read.text(1));
      PX_ASSIGN(std::string_view tag_json, read.text_view(2));
      std::vector<std::string> tags;
      std::unordered_set<std::string> seen;
      // Duplicates are dropped, keeping the first position. For example, [a, from, b, into] merged
      // into `into` becomes [a, into, b].
      for (auto& t : parse_tag_ids(tag_json)) {
        if (t == from) {
          if (!into) continue;
          t = *into;
        }
        if (seen.insert(t).second) tags.push_back(std::move(t));
      }
      if (!ids.empty()) {
        lists.push_back(',');
        id_list.push_back(',');
      }
      // Each entry has the form [rowid,"<tag_ids JSON>"]; the new list is stored as a JSON string
      // inside the pair.
      lists += "[" + std::to_string(rowid) + ",";
      append_json_string(lists, tag_ids_json(tags));
      lists.push_back(']');
      append_json_string(id_list, id);
      ids.push_back(std::move(id));
    }
    // The read is reset before any write runs on the same rows.
    read.reset();
  }
  lists.push_back(']');
  id_list.push_back(']');
  if (!ids.empty()) {
    // json_each walks the pairs: ->> 0 gives the rowid to match and ->> 1 gives the new tag_ids
    // text. This makes one statement for the whole batch.
    PX_ASSIGN(auto write, store.conn().prepare(
                              "UPDATE notes SET tag_ids = j.value ->> 1, updated_at = MIN(MAX(notes.updated_at + 1, "
                              "?2), " PX_LAST_STAMP_SQL "), "
                              "dirty = 1 FROM json_each(?1) AS j WHERE notes.rowid = j.value ->> 0"));
    write.bind(1, lists).bind(2, now_ms());
    PX_TRY(write.run());
  }
  // Without a limit, the links are changed by tag, not by note id. Every live note linked to
  // `from` gains `into`. Then every link of `from` is removed, including links on deleted notes.
  if (!limit) {
    if (into) {
      PX_ASSIGN(auto link, store.conn().prepare(
                               "INSERT OR IGNORE INTO note_tags(note_id, tag_id) SELECT nt.note_id, ?2 FROM note_tags nt "
                               "CROSS JOIN notes n ON n.id = nt.note_id WHERE nt.tag_id = ?1 AND n.deleted = 0"));
      link.bind(1, from).bind(2, *into);
      PX_TRY(link.run());
    }
    PX_ASSIGN(auto unlink, store.conn().prepare("DELETE FROM note_tags WHERE tag_id = ?1"));
    unlink.bind(1, from);
    PX_TRY(unlink.run());
    return ids;
  }
  // With a limit, only this batch's links change. The other notes keep their `from` links, so a
  // later call finds them. An empty result means nothing is left.
  if (ids.empty()) return ids;
  if (into) {
    PX_ASSIGN(auto link, store.conn().prepare(
                             "INSERT OR IGNORE INTO note_tags(note_id, tag_id) SELECT value, ?2 FROM json_each(?1)"));
    link.bind(1, id_list).bind(2, *into);
    PX_TRY(link.run());
  }
  PX_ASSIGN(auto unlink, store.conn().prepare(
                             "DELETE FROM note_tags WHERE tag_id = ?2 AND note_id IN (SELECT value FROM json_each(?1))"));
  unlink.bind(1, id_list).bind(2, from);
  PX_TRY(unlink.run());
  return ids;
}

namespace {

// Moves the tag's children to the top and marks it deleted.
StoreStatus drop_tag_row(Store& store, const std::string& id) {
  // Children move to the top first, then the tag is marked deleted. Both stamps use one `now`.
  const int64_t now = now_ms();
  PX_ASSIGN(auto orphan, store.conn().prepare(
                             "UPDATE tags SET parent_id = NULL, updated_at = MIN(MAX(updated_at + 1, ?2), "
                             PX_LAST_STAMP_SQL "), dirty = 1 "
                             "WHERE parent_id = ?1"));
  orphan.bind(1, id).bind(2, now);
  PX_TRY(orphan.run());
  PX_ASSIGN(auto del, store.conn().prepare(
                          "UPDATE tags SET deleted = 1, updated_at = MIN(MAX(updated_at + 1, ?2), "
                          PX_LAST_STAMP_SQL "), "
                          "dirty = 1 WHERE id = ?1"));
  del.bind(1, id).bind(2, now);
  return del.run();
}

}  // namespace

// The name is validated before the transaction opens. With TagNotes::Held, the full-text work goes
// through hold_tag_fulltext(). Otherwise every note linked to the tag is reindexed at once, and
// that query has no deleted filter.
StoreStatus rename_tag(Store& store, const std::string& id, std::string_view name, TagNotes notes) {
  const std::string clean = clean_tag_name(name);
  if (clean.empty()) return Err{StoreError::invalid("Tag-Name ist leer")};
  if (code_point_count(clean) > kMaxTagNameChars) return Err{StoreError::invalid(kTagNameTooLongText)};
  return atomically(store, [&]() -> StoreStatus {
    PX_TRY(update_field(store, FieldUpdate::TagName, id, SqlValue(clean)));
    if (notes == TagNotes::Held) return hold_tag_fulltext(store, id);
    PX_ASSIGN(auto note_ids, note_ids_with_tag(store, id));
    return reindex_notes(store, std::move(note_ids));
  });
}

namespace {

// A JSON array of the ids.
std::string id_array(const std::vector<std::string>& ids) {
  // The list is built without a trailing comma: a comma goes in only once something follows "[".
  std::string list = "[";
  for (const auto& id : ids) {
    if (list.size() > 1) list.push_back(',');
    append_json_string(list, id);
  }
  list.push_back(']');
  return list;
}

}  // namespace

// Returns those of `ids` that name deleted tags; unknown ids and live tags are left out. Empty
// input returns an empty list without running a query.
StoreResult<std::vector<std::string>> deleted_tags_among(Store& store, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  PX_ASSIGN(auto find, store.conn().prepare(
                           "SELECT id FROM tags WHERE deleted = 1 AND id IN (SELECT value FROM json_each(?1))"));
  find.bind(1, id_array(ids));
  return find.collect(db::Statement::first_text);
}

StoreResult<size_t> hold_gone_tag_moves(Store& store) {
  // Finds deleted tags that still have links and no held move yet, holds a move to no tag for each
  // one, and returns how many were found.
  PX_ASSIGN(auto find, store.conn().prepare(
                           "SELECT t.id FROM tags t WHERE t.deleted = 1 "
                           "AND EXISTS (SELECT 1 FROM note_tags nt WHERE nt.tag_id = t.id) "
                           "AND NOT EXISTS (SELECT 1 FROM held_tag_moves h WHERE h.tag_id = t.id)"));
  PX_ASSIGN(auto gone, find.collect(db::Statement::first_text));
  for (const auto& id : gone) PX_TRY(hold_tag_move(store, id, std::nullopt));
  return gone.size();
}

StoreStatus set_tag_parent(Store& store, const std::string& id,
                           const std::optional<std::string>& parent_id) {
  if (parent_id) {
    // Walk up from the new parent; reaching the tag itself would make a cycle.
    // A loop above that never passes the tag ends the walk.
    std::unordered_set<std::string> seen;
    std::optional<std::string> current = parent_id;
    PX_ASSIGN(auto up, store.conn().prepare("SELECT parent_id FROM tags WHERE id = ?1"));
    while (current) {
      if (*current == id) return Err{StoreError::invalid("Ein Tag kann nicht unter sich selbst liegen.")};
      // `seen` stops a loop in the stored parents from spinning forever.
      if (!seen.insert(*current).second) break;
      up.reset();
      up.bind(1, *current);
      PX_ASSIGN(bool row, up.step());
      // A parent id with no row ends the walk, and update_field still runs with it.
      if (!row) break;
      PX_ASSIGN(current, up.opt_text(0));
    }
  }
  return update_field(store, FieldUpdate::TagParent, id,
                      parent_id ? SqlValue(*parent_id) : SqlValue(nullptr));
}

// With TagNotes::Held, the notes' tag lists are left for a later held move. Otherwise held moves
// for the tag are redirected first and then the notes are retagged and reindexed. In both cases
// the tag row is dropped last, inside the same transaction.
StoreStatus delete_tag(Store& store, const std::string& id, TagNotes notes) {
  return atomically(store, [&]() -> StoreStatus {
    if (notes == TagNotes::Held) {
      PX_TRY(hold_tag_move(store, id, std::nullopt));
    } else {
      PX_TRY(redirect_held_moves(store, id, std::nullopt));
      PX_ASSIGN(auto note_ids, retag_notes(store, id, std::nullopt, std::nullopt));
      PX_TRY(reindex_notes(store, std::move(note_ids)));
    }
    return drop_tag_row(store, id);
  });
}

namespace {

// SQLite's lower(): ASCII letters only, as create_tag compares names.
std::string ascii_lower(std::string_view s) {
  // Mirrors SQLite's lower(), which folds only ASCII, so that keys here match what the store
  // treats as the same name.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Notes a record a cleaning changed (made unique at its end).
void note_changed(std::vector<std::string>& list, const std::string& id) { list.push_back(id); }

// Sorting is required before std::unique; the order in which items were added is lost.
void make_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Returns an empty optional both for a tag with no row and for a top-level tag. Deleted tags are
// found too.
StoreResult<std::optional<std::string>> parent_of(Store& store, const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare("SELECT parent_id FROM tags WHERE id = ?1"));
  st.bind(1, id);
  PX_ASSIGN(bool found, st.step());
  if (!found) return std::optional<std::string>{};
  return st.opt_text(0);
}

// Deleted children are included because the query has no deleted filter.
StoreResult<std::vector<std::string>> children_of(Store& store, const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare("SELECT id FROM tags WHERE parent_id = ?1"));
  st.bind(1, id);
  return st.collect(db::Statement::first_text);
}

// True when `id` is `top` or lies under it.
StoreResult<bool> lies_under(Store& store, std::optional<std::string> id, const std::string& top) {
  // A parent loop that never reaches `top` ends once an id repeats and gives false.
  std::unordered_set<std::string> walked;
  while (id && walked.insert(*id).second) {
    if (*id == top) return true;
    PX_ASSIGN(id, parent_of(store, *id));
  }
  return false;
}

// Moves the notes and children of tag `from` to tag `into` and deletes
// `from`; `into` takes the place of `from` in the tree when it has none of
// its own. With `hold`, the notes are moved later (hold_tag_move()).
StoreStatus merge_tag(Store& store, const std::string& from, const std::string& into, bool hold,
                      TagCleaning& changed, std::vector<std::string>& reindex) {
  // When held, only the live linked notes are listed as changed, and their lists are rewritten
  // later.
  if (hold) {
    PX_ASSIGN(auto ids, live_notes_with_tag(store, from));
    for (const auto& id : ids) note_changed(changed.notes, id);
    PX_TRY(hold_tag_move(store, from, into));
  } else {
    PX_TRY(redirect_held_moves(store, from, into));
    PX_ASSIGN(auto ids, retag_notes(store, from, into, std::nullopt));
    for (auto& id : ids) {
      note_changed(changed.notes, id);
      reindex.push_back(std::move(id));
    }
  }
  const int64_t now = now_ms();
  // Both parents are read before any children move, so they show the tree as it was.
  PX_ASSIGN(std::optional<std::string> grand, parent_of(store, from));
  PX_ASSIGN(std::optional<std::string> own, parent_of(store, into));
  // A tag under `from` would, with the children moved, lie under itself:
  // it takes the place of `from` first. So does a tag at the top.
  PX_ASSIGN(bool below, lies_under(store, own, from));
  // Suppose `from` lies under G. If `into` is at the top, it moves under G. If `into` lies under a
  // child of `from`, `below` is true and it moves to G, or to the top when `from` has no parent.
  bool take_place = below || (!own && grand);
  if (take_place && grand) {
    // Never under itself.
    PX_ASSIGN(bool loop, lies_under(store, grand, into));
    take_place = !loop;
  }
  if (take_place && own != grand) {
    PX_TRY(update_field(store, FieldUpdate::TagParent, into, grand ? SqlValue(*grand) : SqlValue(nullptr)));
    note_changed(changed.tags, into);
  }
  // The children are listed before the move for the changed set. `into` is skipped because it is
  // not moved.
  PX_ASSIGN(auto children, children_of(store, from));
  for (const auto& child : children) {
    if (child != into) note_changed(changed.tags, child);
  }
  // `id != ?2` stops `into` from becoming its own child when it was a child of `from`.
  PX_ASSIGN(auto move, store.conn().prepare(
                           "UPDATE tags SET parent_id = ?2, updated_at = MIN(MAX(updated_at + 1, ?3), "
                           PX_LAST_STAMP_SQL "), dirty = 1 "
                           "WHERE parent_id = ?1 AND id != ?2"));
  move.bind(1, from).bind(2, into).bind(3, now);
  PX_TRY(move.run());
  PX_ASSIGN(auto del, store.conn().prepare(
                          "UPDATE tags SET deleted = 1, updated_at = MIN(MAX(updated_at + 1, ?2), "
                          PX_LAST_STAMP_SQL "), "
                          "dirty = 1 WHERE id = ?1"));
  del.bind(1, from).bind(2, now);
  PX_TRY(del.run());
  note_changed(changed.tags, from);
  return {};
}

// delete_tag, noting what it changes.
StoreStatus remove_tag(Store& store, const std::string& id, bool hold, TagCleaning& changed,
                       std::vector<std::string>& reindex) {
  // Handles notes the same way as merge_tag(), but with no target tag. The tag's children are
  // listed before drop_tag_row() moves them to the top.
  if (hold) {
    PX_ASSIGN(auto ids, live_notes_with_tag(store, id));
    for (const auto& n : ids) note_changed(changed.notes, n);
    PX_TRY(hold_tag_move(store, id, std::nullopt));
  } else {
    PX_TRY(redirect_held_moves(store, id, std::nullopt));
    PX_ASSIGN(auto ids, retag_notes(store, id, std::nullopt, std::nullopt));
    for (auto& n : ids) {
      note_changed(changed.notes, n);
      reindex.push_back(std::move(n));
    }
  }
  PX_ASSIGN(auto children, children_of(store, id));
  for (const auto& c : children) note_changed(changed.tags, c);
  PX_TRY(drop_tag_row(store, id));
  note_changed(changed.tags, id);
  return {};
}

// Renames a tag whose name the cleaning chose, noting its notes for their
// full-text rows.
StoreStatus rename_cleaned_tag(Store& store, const std::string& id, const std::string& name,
                               std::vector<std::string>& reindex) {
  // Every note linked to the tag, deleted or not, is queued for reindexing because its tag name
  // changed.
  PX_TRY(update_field(store, FieldUpdate::TagName, id, SqlValue(name)));
  PX_ASSIGN(auto note_ids, note_ids_with_tag(store, id));
  reindex.insert(reindex.end(), note_ids.begin(), note_ids.end());
  return {};
}

// A clean name longer than a tag's may be, cut as cut_tag_name_start()
// cuts it; " (2)", " (3)", ... when the cut name is taken.
std::string cut_tag_name(std::string_view clean, std::unordered_set<std::string>& taken) {
  // n = 1 adds no suffix. Each later suffix shrinks the budget for the cut name: " (2)" takes 4 of
  // kMaxTagNameChars. Every name tried is added to `taken` in lowercase, so later cuts avoid it as
  // well. The suffix is ASCII, so its byte size equals its code-point count.
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
    std::string name = cut_tag_name_start(clean, kMaxTagNameChars - suffix.size()) + suffix;
    if (taken.insert(ascii_lower(name)).second) return name;
  }
}

}  // namespace

// The earlier created_at wins; on a tie the smaller id wins, so the order is total.
bool tag_stored_first(const TagRow& a, const TagRow& b) {
  return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
}

// Without `pulled`, every tag whose name is not clean (the open of an older
// store); with it, the tags a sync brought. Each of them joins the other
// tags of its clean name, all of them the one stored first, so that every
// desk, at open or after a pull, keeps the same one.
TagCleaningPlan plan_tag_cleaning(const std::vector<TagRow>& tags, const std::unordered_set<std::string>* pulled) {
  struct Row {
    const TagRow* tag;
    std::string clean;
  };
  std::vector<Row> rows;
  rows.reserve(tags.size());
  for (const TagRow& t : tags) rows.push_back(Row{&t, clean_tag_name(t.name)});
  const auto name = [&](size_t i) -> const std::string& { return rows[i].tag->name; };
  // Per cleaned name, the tags of that name and the one the others join.
  std::unordered_map<std::string, size_t> keeper;
  std::unordered_map<std::string, std::vector<size_t>> named;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].clean.empty()) continue;
    const std::string key = ascii_lower(rows[i].clean);
    named[key].push_back(i);
    auto [at, added] = keeper.emplace(key, i);
    if (!added && tag_stored_first(*rows[i].tag, *rows[at->second].tag)) at->second = i;
  }
  // Whether the row is changed: not clean, or sharing its name with one
  // that is (at open) or that was pulled.
  std::vector<bool> touched(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // With `pulled`, only pulled rows can start touching others. At open, only rows whose name is
    // not clean can start; a clean row is touched only through a name it shares.
    if (pulled && pulled->count(r.tag->id) == 0) continue;
    if (name(i) != r.clean) touched[i] = true;
    if (r.clean.empty() || (!pulled && !touched[i])) continue;
    const auto& same = named.at(ascii_lower(r.clean));
    // Everyone sharing the name is touched. For example, if tag P was stored first and Q's name
    // cleans to P's name in another ASCII case, both are touched and Q merges into P.
    if (same.size() > 1) {
      for (size_t j : same) touched[j] = true;
    }
  }
  // The names the tags keep, as the store compares them; a name cut to the
  // longest allowed must not be one of them.
  std::unordered_set<std::string> taken;
  // Untouched rows keep their names as they are. Touched keepers whose clean name fits also claim
  // that name, so cut names steer clear of both.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (!touched[i]) {
      taken.insert(ascii_lower(name(i)));
    } else if (!r.clean.empty() && keeper.at(ascii_lower(r.clean)) == i &&
               code_point_count(r.clean) <= kMaxTagNameChars) {
      taken.insert(ascii_lower(r.clean));
    }
  }
  // The name each kept tag ends with, for the saved searches.
  std::unordered_map<size_t, std::string> final_name;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (r.clean.empty() || keeper.at(ascii_lower(r.clean)) != i) continue;
    // A keeper whose name is already clean, or that is untouched, keeps its stored name unchanged.
    if (name(i) == r.clean || !touched[i]) {
      final_name[i] = name(i);
      continue;
    }
    const bool fits = code_point_count(r.clean) <= kMaxTagNameChars;
    final_name[i] = fits ? r.clean : cut_tag_name(r.clean, taken);
  }
  TagCleaningPlan plan;
  using Kind = TagCleaningPlan::Kind;
  // Only touched rows get steps, in row order. A keeper gets Rename only when its final name
  // differs, and every other row of its name gets Merge into that keeper.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (!touched[i]) continue;
    if (r.clean.empty()) {
      // Nothing of it shows: its notes lose it, its children move up.
      plan.steps.push_back({Kind::Remove, r.tag->id, {}});
      continue;
    }
    const size_t k = keeper.at(ascii_lower(r.clean));
    const std::string& kept_name = final_name.at(k);
    // Every touched row whose name differs from its keeper's final name is recorded, merged rows
    // included, so that saved searches can follow the change.
    if (kept_name != name(i)) plan.renamed.emplace_back(name(i), kept_name);
    if (k == i) {
      if (kept_name != name(i)) plan.steps.push_back({Kind::Rename, r.tag->id, kept_name});
    } else {
      plan.steps.push_back({Kind::Merge, r.tag->id, rows[k].tag->id});
    }
  }
  return plan;
}

namespace {

// Brings live tags to the name rule (see plan_tag_cleaning()). After a
// sync (`pulled`) the notes of merged and removed tags and the full-text
// rows are held, to be written in batches with the store's lock let go
// between them.
StoreStatus clean_tags(Store& store, const std::unordered_set<std::string>* pulled, TagCleaning& changed) {
  std::vector<TagRow> rows;
  {
    // The tags are read in stored order, so plan_tag_cleaning() sees the same rows in the same
    // order on every run.
    PX_ASSIGN(auto all, store.conn().prepare_uncached(
                            "SELECT id, name, created_at FROM tags WHERE deleted = 0 ORDER BY created_at, id"));
    for (;;) {
      PX_ASSIGN(bool row, all.step());
      if (!row) break;
      TagRow r;
      PX_ASSIGN(r.id, all.text(0));
      PX_ASSIGN(r.name, all.text(1));
      PX_ASSIGN(r.created_at, all.int64(2));
      rows.push_back(std::move(r));
    }
  }
  const TagCleaningPlan plan = plan_tag_cleaning(rows, pulled);
  // Note writes are held only after a sync. At open, everything is written and reindexed at once.
  const bool hold = pulled != nullptr;
  std::vector<std::string> reindex;
  for (const auto& step : plan.steps) {
    switch (step.kind) {
      case TagCleaningPlan::Kind::Remove:
        PX_TRY(remove_tag(store, step.id, hold, changed, reindex));
        break;
      case TagCleaningPlan::Kind::Rename:
        PX_TRY(rename_cleaned_tag(store, step.id, step.to, reindex));
        // A held rename also holds the writes for the renamed tag's notes.
        if (hold) PX_TRY(hold_tag_notes(store, step.id));
        note_changed(changed.tags, step.id);
        break;
      case TagCleaningPlan::Kind::Merge:
        PX_TRY(merge_tag(store, step.id, step.to, hold, changed, reindex));
        break;
    }
  }
  if (hold) {
    PX_TRY(hold_fulltext(store, std::move(reindex)));
  } else {
    PX_TRY(reindex_notes(store, std::move(reindex)));
  }
  // The saved searches follow the recorded name changes.
  PX_ASSIGN(changed.saved_searches, follow_tag_names(store, plan.renamed));
  make_unique(changed.tags);
  make_unique(changed.notes);
  return {};
}

}  // namespace

StoreStatus clean_stored_tag_names(Store& store) {
  // It runs as a step of the schema, before the open's checks.
  PX_TRY(add_held_tables(store));
  TagCleaning changed;
  return clean_tags(store, nullptr, changed);
}

StoreResult<TagCleaning> clean_pulled_tag_names(Store& store, const std::vector<std::string>& ids) {
  TagCleaning changed;
  // An empty list returns an empty result without touching the store.
  if (ids.empty()) return changed;
  const std::unordered_set<std::string> pulled(ids.begin(), ids.end());
  // Inside the caller's transaction without a savepoint of its own: each
  // note's full-text row is written by statements that, under a savepoint,
  // cost more the more the savepoint has written.
  if (store.conn().in_transaction()) {
    PX_TRY(clean_tags(store, &pulled, changed));
  } else {
    PX_TRY(atomically(store, [&]() { return clean_tags(store, &pulled, changed); }));
  }
  return changed;
}

StoreStatus set_notebook_space(Store& store, const std::string& id, const std::optional<std::string>& space_id,
                               int64_t now) {
  // Uses the given `now` directly rather than the MIN/MAX stamp expression, and always clears the
  // stack.
  PX_ASSIGN(auto move, store.conn().prepare("UPDATE notebooks SET space_id = ?2, stack_id = NULL, updated_at = ?3, "
                                            "dirty = 1 WHERE id = ?1"));
  move.bind(1, id).bind(2, space_id).bind(3, now);
  PX_TRY(move.run());
  // The live notes stay in the notebook; they only get a new stamp and the dirty flag.
  PX_ASSIGN(auto notes, store.conn().prepare("UPDATE notes SET updated_at = MIN(MAX(updated_at + 1, ?2), "
                                             PX_LAST_STAMP_SQL "), dirty = 1 WHERE "
                                             "notebook_id = ?1 AND deleted = 0"));
  notes.bind(1, id).bind(2, now);
  return notes.run();
}

}  // namespace pelvarix
