/*
 * Reads what a sync push needs from the store and writes what a pull brings into it. Small tables
 * are read whole. Notes and attachments are read in pages keyed by rowid, so the caller passes the
 * last rowid it was handed to get the next page. Each pulled record replaces the local row with
 * dirty = 0. A pulled tag can leave its id in the sync_tags_to_clean meta value, which
 * clean_pulled_tags later empties inside one atomically call. The burial functions turn
 * attachments into dirty tombstones so they are pushed, while remove_space_notebooks deletes rows
 * and files outright and marks nothing dirty.
 */
#include "core/store/sync_records.h"

#include <algorithm>
#include <filesystem>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/links.h"
#include "core/store/notes.h"
#include "core/store/templates.h"
#include "core/store/tombstones.h"
#include "core/util/clock.h"
#include "core/util/unicode.h"

namespace pelvarix {

// Each read fills its part of the ChangeSet in full. The first failing query returns its error at
// once, so a partly filled set is never handed back.
StoreResult<ChangeSet> dirty_small_records(Store& store) {
  ChangeSet cs;
  // Prepares `sql` and collects every row through `reader` into `out`. The reader's type is
  // deduced per call, so one lambda serves stacks, notebooks and tags.
  auto read = [&](const std::string& sql, auto& out, auto reader) -> StoreStatus {
    PX_ASSIGN(auto st, store.conn().prepare(sql));
    PX_ASSIGN(out, st.collect(reader));
    return {};
  };
  PX_TRY(read(std::string("SELECT ") + kStackColumns + " FROM stacks WHERE dirty = 1", cs.stacks, read_stack));
  PX_TRY(read(std::string("SELECT ") + kNotebookColumns + " FROM notebooks WHERE dirty = 1", cs.notebooks,
              read_notebook));
  PX_TRY(read(std::string("SELECT ") + kTagColumns + " FROM tags WHERE dirty = 1", cs.tags, read_tag));
  PX_ASSIGN(cs.templates, dirty_templates(store));
  PX_ASSIGN(cs.saved_searches, dirty_saved_searches(store));
  return cs;
}

namespace {

// The dirty rows of `table` after `after_rowid`, each read with `read` and
// handed to `visit` with its rowid (the column after the record's).
template <class T, class Read>
StoreResult<bool> each_dirty(Store& store, const char* table, const char* columns, int rowid_col, Read read,
                             int64_t after_rowid, int64_t limit,
                             const std::function<StoreResult<bool>(T&&, int64_t)>& visit) {
  // The rowid is appended as the last selected column. That makes `rowid_col` the number of
  // columns in `columns`, and the callers pass 15 for notes and 11 for attachments.
  PX_ASSIGN(auto st, store.conn().prepare(std::string("SELECT ") + columns + ", rowid FROM " + table +
                                          " WHERE dirty = 1 AND rowid > ?1 ORDER BY rowid LIMIT ?2"));
  // The bound rowid is exclusive. For example, after_rowid 0 with limit 100 yields the first 100
  // dirty rows in rowid order, and the next call passes the last rowid handed to `visit`.
  st.bind(1, after_rowid).bind(2, limit);
  for (;;) {
    PX_ASSIGN(bool row, st.step());
    // False covers both a table with no more dirty rows and a page that ended at `limit`; `visit`
    // never asked to stop in either case.
    if (!row) return false;
    PX_ASSIGN(T record, read(st));
    PX_ASSIGN(int64_t rowid, st.int64(rowid_col));
    // An error from `visit` ends the walk and is returned as it is.
    PX_ASSIGN(bool stop, visit(std::move(record), rowid));
    if (stop) return true;
  }
}

}  // namespace

StoreResult<bool> each_dirty_note(Store& store, int64_t after_rowid, int64_t limit,
                                  const std::function<StoreResult<bool>(Note&&, int64_t rowid)>& visit) {
  // Index 15 must stay equal to the column count of kNoteColumns, or the rowid is read from the
  // wrong column.
  return each_dirty<Note>(
      store, "notes", kNoteColumns, 15, [](const db::Statement& r) { return read_note(r); }, after_rowid, limit,
      visit);
}

StoreResult<bool> each_dirty_attachment(Store& store, int64_t after_rowid, int64_t limit,
                                        const std::function<StoreResult<bool>(Attachment&&, int64_t rowid)>& visit) {
  // Index 11 must stay equal to the column count of kAttachmentColumns.
  return each_dirty<Attachment>(store, "attachments", kAttachmentColumns, 11, read_attachment, after_rowid, limit,
                                visit);
}

namespace {

// Clean and unknown ids give the same empty optional, because the query only matches rows with
// dirty = 1.
template <class T, class Read>
StoreResult<std::optional<T>> dirty_one(Store& store, const char* table, const char* columns, Read read,
                                        const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare(std::string("SELECT ") + columns + " FROM " + table +
                                          " WHERE id = ?1 AND dirty = 1"));
  st.bind(1, id);
  PX_ASSIGN(bool row, st.step());
  if (!row) return std::optional<T>();
  PX_ASSIGN(T record, read(st));
  return std::optional<T>(std::move(record));
}

}  // namespace

StoreResult<std::optional<Note>> dirty_note(Store& store, const std::string& id) {
  return dirty_one<Note>(store, "notes", kNoteColumns, [](const db::Statement& r) { return read_note(r); }, id);
}

StoreResult<std::optional<Attachment>> dirty_attachment(Store& store, const std::string& id) {
  return dirty_one<Attachment>(store, "attachments", kAttachmentColumns, read_attachment, id);
}

// With INSERT OR REPLACE, SQLite deletes a conflicting row and inserts a fresh one. Any local
// unsent edit to the row is therefore overwritten, and dirty = 0 keeps the received row from being
// pushed back.
StoreStatus write_pulled_stack(Store& store, const Stack& r) {
  PX_ASSIGN(auto st, store.conn().prepare("INSERT OR REPLACE INTO stacks(id, name, created_at, updated_at, deleted, "
                                          "dirty) VALUES (?1, ?2, ?3, ?4, ?5, 0)"));
  st.bind(1, r.id).bind(2, r.name).bind(3, r.created_at).bind(4, r.updated_at).bind(5, r.deleted);
  return st.run();
}

StoreStatus write_pulled_notebook(Store& store, const Notebook& r) {
  PX_ASSIGN(auto st, store.conn().prepare(
                         "INSERT OR REPLACE INTO notebooks(id, name, stack_id, is_default, space_id, created_at, "
                         "updated_at, deleted, dirty)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0)"));
  // For example, a pulled notebook with is_default true and a space_id is stored with is_default
  // 0.
  const bool is_default = r.is_default && !r.space_id;
  st.bind(1, r.id).bind(2, r.name).bind(3, r.stack_id).bind(4, is_default).bind(5, r.space_id)
      .bind(6, r.created_at).bind(7, r.updated_at).bind(8, r.deleted);
  return st.run();
}

namespace {

// The tags a pull brought that wait for clean_pulled_tags(), as ids
// separated by blanks.
constexpr std::string_view kTagsToClean = "sync_tags_to_clean";

// Pieces are split on single blanks, and empty pieces are skipped. This matters because the append
// below starts an empty list with a blank: " t1 t2" yields {"t1", "t2"}.
std::vector<std::string> split_ids(std::string_view text) {
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) ids.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

}  // namespace

// The row is written first, so the note below only decides whether the tag must be tidied later;
// it never blocks the write.
StoreStatus write_pulled_tag(Store& store, const Tag& r) {
  PX_ASSIGN(auto st, store.conn().prepare("INSERT OR REPLACE INTO tags(id, name, parent_id, created_at, updated_at, "
                                          "deleted, dirty) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)"));
  st.bind(1, r.id).bind(2, r.name).bind(3, r.parent_id).bind(4, r.created_at).bind(5, r.updated_at)
      .bind(6, r.deleted);
  PX_TRY(st.run());
  // Tombstones are never noted, since their names do not take part in the name rule.
  if (r.deleted) return {};
  // Taken as the server has it; a name that is not clean, or that another
  // live tag has, is brought to the name rule once the pull is in, when
  // the notes that name the tag are there too.
  if (clean_tag_name(r.name) == r.name) {
    // Counts other live tags whose name matches when both are lowercased. INDEXED BY makes SQLite
    // fail the prepare if that index does not exist.
    PX_ASSIGN(auto same, store.conn().prepare("SELECT count(*) FROM tags INDEXED BY tags_live_lower_name WHERE "
                                              "deleted = 0 AND lower(name) = lower(?1) AND id != ?2"));
    same.bind(1, r.name).bind(2, r.id);
    PX_ASSIGN(bool row, same.step());
    int64_t others = 0;
    if (row) {
      PX_ASSIGN(others, same.int64(0));
    }
    // Ends the count statement before the meta reads and writes that may follow.
    same.reset();
    // A clean name that no other live tag has needs no later work.
    if (others == 0) return {};
  }
  // The id is appended once. If "t1" is already noted, adding t2 gives "t1 t2", and seeing t1
  // again changes nothing.
  PX_ASSIGN(auto noted, store.meta_get(kTagsToClean));
  std::vector<std::string> ids = split_ids(noted.value_or(std::string()));
  if (std::find(ids.begin(), ids.end(), r.id) != ids.end()) return {};
  return store.meta_set(kTagsToClean, noted.value_or(std::string()) + " " + r.id);
}

// The first read avoids opening a transaction when nothing is noted. The key is read again inside,
// and it is deleted only after clean_pulled_tag_names succeeds, so an error leaves the ids noted.
StoreResult<TagCleaning> clean_pulled_tags(Store& store) {
  PX_ASSIGN(auto any, store.meta_get(kTagsToClean));
  if (!any) return TagCleaning{};
  return atomically(store, [&]() -> StoreResult<TagCleaning> {
    PX_ASSIGN(auto noted, store.meta_get(kTagsToClean));
    if (!noted) return TagCleaning{};
    PX_ASSIGN(TagCleaning changed, clean_pulled_tag_names(store, split_ids(*noted)));
    PX_TRY(store.meta_delete(kTagsToClean));
    return changed;
  });
}

// The COALESCE subquery is evaluated before the replace, so an existing row keeps its uploaded
// value. A new row gets ?9, which is 1 for a live attachment and 0 for a tombstone.
StoreStatus write_pulled_attachment(Store& store, const Attachment& r) {
  PX_ASSIGN(auto st, store.conn().prepare(
                         "INSERT OR REPLACE INTO attachments(id, note_id, name, mime, size, hash, recognition, "
                         "annotations, uploaded, created_at, updated_at, deleted, dirty)\nVALUES (?1, ?2, ?3, ?4, ?5, "
                         "?6, ?7, ?8, COALESCE((SELECT uploaded FROM attachments WHERE id = ?1), ?9), ?10, ?11, ?12, "
                         "0)"));
  // Names from the server are cleaned like every other name; a tombstone
  // keeps none.
  st.bind(1, r.id).bind(2, r.note_id).bind(3, r.deleted ? std::string() : attachment_name(r.name)).bind(4, r.mime)
      .bind(5, r.size).bind(6, r.hash).bind(7, r.recognition).bind(8, r.annotations).bind(9, !r.deleted)
      .bind(10, r.created_at).bind(11, r.updated_at).bind(12, r.deleted);
  return st.run();
}

// Pulled templates are always stored with builtin = 0.
StoreStatus write_pulled_template(Store& store, const Template& r) {
  PX_ASSIGN(auto st, store.conn().prepare("INSERT OR REPLACE INTO templates(id, name, content, builtin, created_at, "
                                          "updated_at, deleted, dirty) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, 0)"));
  st.bind(1, r.id).bind(2, r.name).bind(3, r.content).bind(4, r.created_at).bind(5, r.updated_at)
      .bind(6, r.deleted);
  return st.run();
}

StoreStatus write_pulled_saved_search(Store& store, const SavedSearch& r) {
  PX_ASSIGN(auto st, store.conn().prepare("INSERT OR REPLACE INTO saved_searches(id, name, query, created_at, "
                                          "updated_at, deleted, dirty) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)"));
  st.bind(1, r.id).bind(2, r.name).bind(3, r.query).bind(4, r.created_at).bind(5, r.updated_at).bind(6, r.deleted);
  return st.run();
}

// A note with deleted = 1 is reported the same as a missing one.
StoreResult<std::optional<LiveNoteText>> live_note_text(Store& store, const std::string& id) {
  PX_ASSIGN(auto local, store.conn().prepare("SELECT title, content, dirty FROM notes WHERE id = ?1 AND deleted = 0"));
  local.bind(1, id);
  PX_ASSIGN(bool found, local.step());
  if (!found) return std::optional<LiveNoteText>{};
  LiveNoteText text;
  PX_ASSIGN(text.title, local.text(0));
  PX_ASSIGN(text.content, local.text(1));
  PX_ASSIGN(text.dirty, local.boolean(2));
  local.reset();
  return std::optional<LiveNoteText>(std::move(text));
}

// Ids are collected before the update, so the answer lists exactly the rows the update then
// buries.
StoreResult<std::vector<std::string>> bury_note_attachments(Store& store, const std::string& note_id, int64_t now) {
  PX_ASSIGN(auto live, store.conn().prepare("SELECT id FROM attachments WHERE note_id = ?1 AND deleted = 0"));
  live.bind(1, note_id);
  PX_ASSIGN(auto ids, live.collect(db::Statement::first_text));
  if (!ids.empty()) {
    // The new stamp is at least one above the old one, or `now` if that is later, and never above
    // PX_LAST_STAMP_SQL. For example, updated_at 1000 with now 900 becomes 1001, and with now 5000
    // it becomes 5000.
    PX_ASSIGN(auto drop, store.conn().prepare(
                             std::string("UPDATE attachments SET deleted = 1, "
                                         "updated_at = MIN(MAX(updated_at + 1, ?2), "
                                         PX_LAST_STAMP_SQL "), "
                             "dirty = 1, ") +
                             kBlankAttachmentColumns + " WHERE note_id = ?1 AND deleted = 0"));
    drop.bind(1, note_id).bind(2, now);
    PX_TRY(drop.run());
  }
  return ids;
}

// The note condition limits burial to attachments whose note is already a tombstone, and the stamp
// follows the same clamp as bury_note_attachments.
StoreResult<bool> bury_orphan_attachment(Store& store, const std::string& id, int64_t now) {
  PX_ASSIGN(auto bury, store.conn().prepare(
                           std::string("UPDATE attachments SET deleted = 1, "
                                       "updated_at = MIN(MAX(updated_at + 1, ?2), "
                                       PX_LAST_STAMP_SQL "), "
                           "dirty = 1, ") +
                           kBlankAttachmentColumns +
                           " WHERE id = ?1 AND deleted = 0 AND note_id IN (SELECT id FROM notes WHERE deleted = 1)"));
  bury.bind(1, id).bind(2, now);
  PX_TRY(bury.run());
  // changes() reports the rows touched by this update, which can only be zero or one because it is
  // limited to a single id.
  return store.conn().changes() > 0;
}

// Candidates are ordered by created_at, then id, so ties in age are broken by id. With two or
// more, this call returns set_default_notebook's result and does not run the space step below.
StoreStatus repair_default_notebook(Store& store) {
  PX_ASSIGN(auto st, store.conn().prepare("SELECT id FROM notebooks WHERE deleted = 0 AND is_default = 1 AND "
                                          "space_id IS NULL ORDER BY created_at, id"));
  PX_ASSIGN(auto ids, st.collect(db::Statement::first_text));
  if (ids.size() >= 2) return set_default_notebook(store, ids.front());
  // Space notebooks that still carry the mark lose it. They become dirty with a raised stamp so
  // the change is pushed. When there are no private defaults at all, none is chosen here.
  PX_ASSIGN(auto space, store.conn().prepare("UPDATE notebooks SET is_default = 0, updated_at = "
                                             "MIN(MAX(updated_at + 1, ?1), " PX_LAST_STAMP_SQL "), dirty = 1 "
                                             "WHERE is_default = 1 AND space_id IS NOT NULL"));
  space.bind(1, now_ms());
  return space.run();
}

// Only the local flag changes: the row is neither marked dirty nor given a new stamp, so nothing
// is pushed for it.
StoreStatus mark_attachment_uploaded(Store& store, const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare("UPDATE attachments SET uploaded = 1 WHERE id = ?1"));
  st.bind(1, id);
  return st.run();
}

// Rows are read one at a time, and an error from `visit` stops the walk and is returned.
StoreStatus each_live_attachment(Store& store, const std::function<StoreStatus(LiveAttachmentFile&&)>& visit) {
  PX_ASSIGN(auto st, store.conn().prepare("SELECT id, name, size, hash FROM attachments WHERE deleted = 0"));
  for (;;) {
    PX_ASSIGN(bool row, st.step());
    if (!row) return {};
    LiveAttachmentFile a;
    PX_ASSIGN(a.id, st.text(0));
    PX_ASSIGN(a.name, st.text(1));
    PX_ASSIGN(a.size, st.int64(2));
    PX_ASSIGN(a.hash, st.text(3));
    PX_TRY(visit(std::move(a)));
  }
}

// Order matters here: attachment files are removed first, then each note's dependent rows, search
// rows and links, then the note, and finally the notebook. These are plain deletes, not
// tombstones.
StoreStatus remove_space_notebooks(Store& store, const std::string& space_id) {
  PX_ASSIGN(auto nbs, store.conn().prepare("SELECT id FROM notebooks WHERE space_id = ?1"));
  nbs.bind(1, space_id);
  PX_ASSIGN(auto notebook_ids, nbs.collect(db::Statement::first_text));
  for (const auto& nb : notebook_ids) {
    PX_ASSIGN(auto ns, store.conn().prepare("SELECT id FROM notes WHERE notebook_id = ?1"));
    ns.bind(1, nb);
    PX_ASSIGN(auto note_ids, ns.collect(db::Statement::first_text));
    for (const auto& note : note_ids) {
      PX_ASSIGN(auto atts, list_attachments(store, note));
      for (const auto& a : atts) {
        // If the blob path cannot be found, or the file cannot be removed, that attachment's file
        // is skipped; its row is still deleted below.
        auto file = blob_path(store, a.id);
        if (!file.ok()) continue;
        std::error_code ec;
        std::filesystem::remove(*file, ec);
      }
      for (const char* sql : {"DELETE FROM attachments WHERE note_id = ?1", "DELETE FROM note_versions WHERE note_id = ?1",
                              "DELETE FROM note_tags WHERE note_id = ?1"}) {
        PX_ASSIGN(auto st, store.conn().prepare(sql));
        st.bind(1, note);
        PX_TRY(st.run());
      }
      // The search rows (both full-text tables and their row map) and the
      // note's outgoing links.
      PX_TRY(remove_fts_row(store, note));
      PX_TRY(remove_note_links(store, note));
      PX_ASSIGN(auto del_note, store.conn().prepare("DELETE FROM notes WHERE id = ?1"));
      del_note.bind(1, note);
      PX_TRY(del_note.run());
    }
    PX_ASSIGN(auto del, store.conn().prepare("DELETE FROM notebooks WHERE id = ?1"));
    del.bind(1, nb);
    PX_TRY(del.run());
  }
  return {};
}

}  // namespace pelvarix
