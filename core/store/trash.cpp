/*
 * Moves notes into and out of the trash, purges them into sync tombstones, and keeps each note's
 * version history. Trashing only sets trashed_at. Purging, by delete_note_forever or empty_trash,
 * first turns the note and its attachment rows into deleted, dirty, blanked rows. It also drops
 * the note's tag links, note links, full-text row and versions, and only after that unlinks the
 * attachment blob files. Multi-step work runs inside atomically. Snapshots are pruned to the
 * newest 50 per note.
 */
#include "core/store/trash.h"

#include <unistd.h>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/links.h"
#include "core/store/notes.h"
#include "core/store/tombstones.h"
#include "core/util/clock.h"
#include "core/util/ids.h"

namespace pelvarix {

// ?2 is both the trash time and the stamp candidate; trashing also unpins the note.
StoreStatus trash_note(Store& store, const std::string& id) {
  PX_ASSIGN(auto stmt, store.conn().prepare(
                           "UPDATE notes SET trashed_at = ?2, pinned = 0, updated_at = MIN(MAX(updated_at + 1, ?2), "
                           PX_LAST_STAMP_SQL "), "
                           "dirty = 1 WHERE id = ?1"));
  stmt.bind(1, id).bind(2, now_ms());
  return stmt.run();
}

StoreStatus restore_note(Store& store, const std::string& id) {
  // The note returns to its own notebook when that notebook exists and is not deleted; otherwise
  // it goes to the default notebook.
  return atomically(store, [&]() -> StoreStatus {
    PX_ASSIGN(auto note, get_note(store, id));
    if (!note) return Err{StoreError::not_found(id)};
    PX_ASSIGN(auto nb, get_notebook(store, note->notebook_id));
    std::string target;
    if (nb && !nb->deleted) {
      target = note->notebook_id;
    } else {
      PX_ASSIGN(Notebook def, default_notebook(store));
      target = def.id;
    }
    PX_ASSIGN(auto stmt, store.conn().prepare(
                             "UPDATE notes SET trashed_at = NULL, notebook_id = ?2, "
                             "updated_at = MIN(MAX(updated_at + 1, ?3), "
                             PX_LAST_STAMP_SQL "), dirty = 1 WHERE id = ?1"));
    stmt.bind(1, id).bind(2, target).bind(3, now_ms());
    return stmt.run();
  });
}

namespace {

// The purge's database part; answers the attachment ids whose files must go.
StoreResult<std::vector<std::string>> purge_rows(Store& store, const std::string& id) {
  // One `now` serves every row of the purge, so the attachment and note stamps are computed from
  // the same time.
  return atomically(store, [&]() -> StoreResult<std::vector<std::string>> {
    const int64_t now = now_ms();
    PX_ASSIGN(auto attachments, list_attachments(store, id));
    std::vector<std::string> files;
    PX_ASSIGN(auto drop, store.conn().prepare(
                             std::string("UPDATE attachments SET deleted = 1, "
                                         "updated_at = MIN(MAX(updated_at + 1, ?2), "
                                         PX_LAST_STAMP_SQL "), "
                             "dirty = 1, ") +
                             kBlankAttachmentColumns + " WHERE id = ?1"));
    // The id of each listed attachment is returned for file removal.
    for (const auto& a : attachments) {
      drop.reset();
      drop.bind(1, a.id).bind(2, now);
      PX_TRY(drop.run());
      files.push_back(a.id);
    }
    drop.reset();
    // kBlankNoteColumns empties the note's text and other fields, so only the tombstone's identity
    // and stamps remain.
    PX_ASSIGN(auto empty, store.conn().prepare(std::string("UPDATE notes SET deleted = 1, ") + kBlankNoteColumns +
                                               ", updated_at = MIN(MAX(updated_at + 1, ?2), "
                                               PX_LAST_STAMP_SQL "), dirty = 1 WHERE id = ?1"));
    empty.bind(1, id).bind(2, now);
    PX_TRY(empty.run());
    // The tag links, note links, full-text row and versions go in the same transaction as the
    // tombstones.
    PX_ASSIGN(auto links, store.conn().prepare("DELETE FROM note_tags WHERE note_id = ?1"));
    links.bind(1, id);
    PX_TRY(links.run());
    PX_TRY(remove_note_links(store, id));
    PX_TRY(remove_fts_row(store, id));
    PX_TRY(remove_versions(store, id));
    return files;
  });
}

// Only trashed notes that are not yet tombstones are purged; the count returned is the number of
// those notes.
StoreResult<std::pair<uint64_t, std::vector<std::string>>> purge_trash(Store& store) {
  return atomically(store, [&]() -> StoreResult<std::pair<uint64_t, std::vector<std::string>>> {
    std::vector<std::string> ids;
    {
      PX_ASSIGN(auto stmt, store.conn().prepare(
                               "SELECT id FROM notes WHERE trashed_at IS NOT NULL AND deleted = 0"));
      // The scope ends the SELECT statement before any note is purged.
      PX_ASSIGN(ids, stmt.collect(db::Statement::first_text));
    }
    std::vector<std::string> files;
    for (const auto& id : ids) {
      PX_ASSIGN(auto f, purge_rows(store, id));
      files.insert(files.end(), f.begin(), f.end());
    }
    return std::make_pair(static_cast<uint64_t>(ids.size()), std::move(files));
  });
}

// Blob files go only once the rows that describe them are tombstones.
void remove_blob_files(Store& store, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto path = blob_path(store, id);
    if (path.ok()) ::unlink(path->c_str());
  }
}

}  // namespace

// Files are removed only once the rows are purged; if the purge fails, the error returns and no
// file is touched.
StoreStatus delete_note_forever(Store& store, const std::string& id) {
  PX_ASSIGN(auto files, purge_rows(store, id));
  remove_blob_files(store, files);
  return {};
}

StoreResult<uint64_t> empty_trash(Store& store) {
  PX_ASSIGN(auto purged, purge_trash(store));
  remove_blob_files(store, purged.second);
  return purged.first;
}

// Answers false when the note is missing, when it matches its newest version, or when that version
// is younger than gap_ms. Example: with gap_ms 60000 and the newest version 30 s old, nothing is
// saved.
StoreResult<bool> snapshot_note(Store& store, const std::string& id, int64_t gap_ms) {
  return atomically(store, [&]() -> StoreResult<bool> {
    PX_ASSIGN(auto note, get_note(store, id));
    if (!note) return false;
    {
      PX_ASSIGN(auto newest, store.conn().prepare(
                                 "SELECT title, content, saved_at FROM note_versions WHERE note_id = ?1 "
                                 "ORDER BY saved_at DESC LIMIT 1"));
      newest.bind(1, id);
      PX_ASSIGN(bool row, newest.step());
      if (row) {
        PX_ASSIGN(std::string title, newest.text(0));
        PX_ASSIGN(std::string content, newest.text(1));
        PX_ASSIGN(int64_t saved_at, newest.int64(2));
        if (title == note->title && content == note->content) return false;
        if (now_ms() - saved_at < gap_ms) return false;
      }
    }
    PX_ASSIGN(auto ins, store.conn().prepare(
                            "INSERT INTO note_versions(id, note_id, title, content, saved_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
    ins.bind(1, new_id()).bind(2, id).bind(3, note->title).bind(4, note->content).bind(5, now_ms());
    PX_TRY(ins.run());
    // Only the 50 newest versions by saved_at survive.
    PX_ASSIGN(auto prune, store.conn().prepare(
                              "DELETE FROM note_versions WHERE note_id = ?1 AND id NOT IN (SELECT id FROM note_versions "
                              "WHERE note_id = ?1 ORDER BY saved_at DESC LIMIT 50)"));
    prune.bind(1, id);
    PX_TRY(prune.run());
    return true;
  });
}

StoreResult<std::vector<NoteVersion>> list_versions(Store& store, const std::string& note_id) {
  PX_ASSIGN(auto stmt, store.conn().prepare(
                           "SELECT id, note_id, title, content, saved_at FROM note_versions WHERE note_id = ?1 "
                           "ORDER BY saved_at DESC"));
  stmt.bind(1, note_id);
  return stmt.collect([](const db::Statement& row) -> StoreResult<NoteVersion> {
    NoteVersion v;
    PX_ASSIGN(v.id, row.text(0));
    PX_ASSIGN(v.note_id, row.text(1));
    PX_ASSIGN(v.title, row.text(2));
    PX_ASSIGN(v.content, row.text(3));
    PX_ASSIGN(v.saved_at, row.int64(4));
    return v;
  });
}

// The current state is snapshotted first with gap 0, so the restore can itself be undone. The
// version's title and content then go through update_note.
StoreResult<Note> restore_version(Store& store, const std::string& version_id) {
  return atomically(store, [&]() -> StoreResult<Note> {
    std::string note_id;
    NotePatch patch;
    {
      PX_ASSIGN(auto stmt, store.conn().prepare("SELECT note_id, title, content FROM note_versions WHERE id = ?1"));
      stmt.bind(1, version_id);
      PX_ASSIGN(bool row, stmt.step());
      // An unknown version id ends with this database error.
      if (!row) return Err{StoreError::db("Query returned no rows")};
      PX_ASSIGN(note_id, stmt.text(0));
      PX_ASSIGN(patch.title, stmt.text(1));
      PX_ASSIGN(patch.content, stmt.text(2));
    }
    PX_TRY(snapshot_note(store, note_id, 0));
    return update_note(store, note_id, patch);
  });
}

StoreStatus remove_versions(Store& store, const std::string& note_id) {
  PX_ASSIGN(auto versions, store.conn().prepare("DELETE FROM note_versions WHERE note_id = ?1"));
  versions.bind(1, note_id);
  return versions.run();
}

}  // namespace pelvarix
