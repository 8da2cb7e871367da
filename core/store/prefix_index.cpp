#include "core/store/prefix_index.h"

namespace pelvarix {

StoreStatus prefix_index_add(Store& store, int64_t fts_rowid, std::string_view note_id, std::string_view title,
                             std::string_view body, std::string_view tags) {
  PX_ASSIGN(auto ins, store.conn().prepare(
                          "INSERT INTO notes_fts_prefix(rowid, note_id, title, body, tags) VALUES (?1, ?2, ?3, ?4, ?5)"));
  ins.bind(1, fts_rowid).bind(2, note_id).bind(3, title).bind(4, body).bind(5, tags);
  return ins.run();
}

StoreStatus prefix_index_remove(Store& store, int64_t fts_rowid) {
  // Removing a row the table does not hold would damage its index.
  PX_ASSIGN(auto del, store.conn().prepare(
                          "INSERT INTO notes_fts_prefix(notes_fts_prefix, rowid, note_id, title, body, tags) "
                          "SELECT 'delete', rowid, note_id, title, body, tags FROM notes_fts WHERE rowid = ?1 "
                          "AND EXISTS (SELECT 1 FROM notes_fts_prefix_docsize WHERE id = ?1)"));
  del.bind(1, fts_rowid);
  return del.run();
}

StoreStatus prefix_index_clear(Store& store) {
  return store.conn().exec("INSERT INTO notes_fts_prefix(notes_fts_prefix) VALUES ('delete-all')");
}

namespace {

// Same rows and same token totals as notes_fts: the highest rowid and the
// record of column totals, which starts with the row count, agree. Reads
// no table in full.
StoreResult<bool> prefix_index_in_step(Store& store) {
  PX_ASSIGN(auto check, store.conn().prepare_uncached(
                            "SELECT (SELECT max(id) FROM notes_fts_docsize) IS (SELECT max(id) FROM "
                            "notes_fts_prefix_docsize) AND (SELECT block FROM notes_fts_data WHERE id = 1) IS "
                            "(SELECT block FROM notes_fts_prefix_data WHERE id = 1)"));
  PX_ASSIGN(bool row, check.step());
  if (!row) return false;
  PX_ASSIGN(int64_t same, check.int64(0));
  return same != 0;
}

}  // namespace

StoreStatus add_prefix_index(Store& store) {
  PX_ASSIGN(bool in_step, prefix_index_in_step(store));
  if (in_step) return {};
  return atomically(store, [&]() -> StoreStatus {
    PX_TRY(prefix_index_clear(store));
    return store.conn().exec(
        "INSERT INTO notes_fts_prefix(rowid, note_id, title, body, tags) "
        "SELECT rowid, note_id, title, body, tags FROM notes_fts");
  });
}

}  // namespace pelvarix
