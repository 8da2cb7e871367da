/*
 * Keeps each record's sync bookkeeping: dirty flags on the synced tables, sync_bases (revision and
 * base form per kind and id), sync_sent (forms already pushed) and account_bases (bases saved per
 * account). table_name turns a SyncedTable into its table name, which also serves as the kind key
 * in those tables. On a push, dirty rows are collected and their forms kept with keep_sent, and
 * mark_clean clears a row only if it was not edited meanwhile. On a pull, local_state decides
 * whether the received record replaces the local row. The remaining functions act on the whole
 * store: forgetting or seeding bases, saving and restoring them per account, and clearing an
 * untouched first-run store.
 */
#include "core/store/sync_state.h"

#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "core/store/schema.h"
#include "core/store/sync_records.h"

namespace pelvarix {

// The name returned is used both in SQL table positions and as the kind value stored in sync_bases
// and sync_sent.
const char* table_name(SyncedTable t) {
  switch (t) {
    case SyncedTable::Stacks: return "stacks";
    case SyncedTable::Notebooks: return "notebooks";
    case SyncedTable::Tags: return "tags";
    case SyncedTable::Notes: return "notes";
    case SyncedTable::Attachments: return "attachments";
    case SyncedTable::Templates: return "templates";
    case SyncedTable::SavedSearches: return "saved_searches";
  }
  return "";
}

namespace {

template <class T, class Reader>
StoreStatus collect(Store& store, const std::string& sql, std::vector<T>& out, Reader read) {
  PX_ASSIGN(auto stmt, store.conn().prepare(sql));
  PX_ASSIGN(out, stmt.collect(read));
  return {};
}

// Returns 0 when the query yields no row.
StoreResult<int64_t> count(Store& store, const std::string& sql) {
  PX_ASSIGN(auto stmt, store.conn().prepare(sql));
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return int64_t{0};
  return stmt.int64(0);
}

}  // namespace

// Unlike the rowid-paged readers, this reads every dirty note in a single query.
StoreResult<ChangeSet> collect_dirty(Store& store) {
  PX_ASSIGN(ChangeSet cs, dirty_small_records(store));
  PX_TRY(collect(store, std::string("SELECT ") + kNoteColumns + " FROM notes WHERE dirty = 1", cs.notes,
                 [](const db::Statement& r) { return read_note(r); }));
  PX_ASSIGN(cs.attachments, dirty_attachments(store));
  return cs;
}

// Built-in templates are left out, as in dirty_small_records, so the count matches what a push
// would send.
StoreResult<int64_t> pending_count(Store& store) {
  return count(store,
               "SELECT (SELECT COUNT(*) FROM stacks WHERE dirty = 1) + (SELECT COUNT(*) FROM notebooks WHERE dirty = 1)"
               " + (SELECT COUNT(*) FROM tags WHERE dirty = 1) + (SELECT COUNT(*) FROM notes WHERE dirty = 1)"
               " + (SELECT COUNT(*) FROM attachments WHERE dirty = 1)"
               " + (SELECT COUNT(*) FROM templates WHERE dirty = 1 AND builtin = 0)"
               " + (SELECT COUNT(*) FROM saved_searches WHERE dirty = 1)");
}

// The row is cleared only while its stamp still equals the pushed one. For example, if it was
// pushed at 100 and edited to 101 meanwhile, 0 is returned and it stays dirty for the next push.
StoreResult<int64_t> mark_clean(Store& store, SyncedTable table, const std::string& id, int64_t pushed_updated_at) {
  PX_ASSIGN(auto stmt, store.conn().prepare(std::string("UPDATE ") + table_name(table) +
                                            " SET dirty = 0 WHERE id = ?1 AND updated_at = ?2"));
  stmt.bind(1, id).bind(2, pushed_updated_at);
  PX_TRY(stmt.run());
  return store.conn().changes();
}

// True means the pulled record should replace the local row. A missing local row gives true. The
// LEFT JOIN yields a null rev when the row has no base.
StoreResult<bool> local_state(Store& store, SyncedTable table, const std::string& id, int64_t pulled_updated_at,
                              int64_t pulled_rev) {
  PX_ASSIGN(auto stmt, store.conn().prepare(std::string("SELECT r.updated_at, r.dirty, b.rev FROM ") +
                                            table_name(table) +
                                            " r LEFT JOIN sync_bases b ON b.kind = ?2 AND b.id = r.id "
                                            "WHERE r.id = ?1"));
  stmt.bind(1, id).bind(2, std::string(table_name(table)));
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return true;
  PX_ASSIGN(int64_t local, stmt.int64(0));
  PX_ASSIGN(bool dirty, stmt.boolean(1));
  // The server has decided: a row with nothing unsent follows it.
  if (!dirty && pulled_rev > 0) {
    if (stmt.is_null(2)) return true;
    PX_ASSIGN(int64_t kept, stmt.int64(2));
    if (pulled_rev > kept) return true;
  }
  // An older local stamp loses. An equal stamp takes the pulled record only if the row is clean,
  // and a newer one keeps the local row: for example, local 200 dirty against pulled 150 gives
  // false.
  if (local < pulled_updated_at) return true;
  if (local == pulled_updated_at) return !dirty;
  return false;
}

StoreResult<std::optional<SyncBase>> sync_base(Store& store, SyncedTable table, const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare("SELECT rev, base FROM sync_bases WHERE kind = ?1 AND id = ?2"));
  st.bind(1, std::string(table_name(table))).bind(2, id);
  PX_ASSIGN(bool row, st.step());
  if (!row) return std::optional<SyncBase>{};
  SyncBase b;
  PX_ASSIGN(b.rev, st.int64(0));
  // A null base leaves `base` empty, while the revision is still returned.
  if (!st.is_null(1)) {
    PX_ASSIGN(std::string base, st.text(1));
    b.base = std::move(base);
  }
  st.reset();
  return std::optional<SyncBase>(std::move(b));
}

// OR REPLACE overwrites any existing row that conflicts with this kind and id.
StoreStatus set_sync_base(Store& store, SyncedTable table, const std::string& id, const SyncBase& base) {
  PX_ASSIGN(auto st,
            store.conn().prepare("INSERT OR REPLACE INTO sync_bases(kind, id, rev, base) VALUES (?1, ?2, ?3, ?4)"));
  st.bind(1, std::string(table_name(table))).bind(2, id).bind(3, base.rev).bind(4, base.base);
  return st.run();
}

StoreStatus forget_sync_base(Store& store, SyncedTable table, const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare("DELETE FROM sync_bases WHERE kind = ?1 AND id = ?2"));
  st.bind(1, std::string(table_name(table))).bind(2, id);
  return st.run();
}

// Gives none unless the record is dirty and has a non-null base; a clean record's base is never
// returned here.
StoreResult<std::optional<std::string>> dirty_base(Store& store, SyncedTable table, const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare(std::string("SELECT b.base FROM sync_bases b JOIN ") + table_name(table) +
                                          " r ON r.id = b.id WHERE b.kind = ?1 AND b.id = ?2 AND r.dirty != 0 AND "
                                          "b.base IS NOT NULL"));
  st.bind(1, std::string(table_name(table))).bind(2, id);
  PX_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  PX_ASSIGN(std::string base, st.text(0));
  st.reset();
  return std::optional<std::string>(std::move(base));
}

// OR IGNORE skips a row that conflicts with an existing one. The answer is true when nothing was
// inserted, that is, when this row was already kept.
StoreResult<bool> keep_sent(Store& store, SyncedTable table, const std::string& id, int64_t updated_at,
                            const std::string& form) {
  PX_ASSIGN(auto st, store.conn().prepare(
                         "INSERT OR IGNORE INTO sync_sent(kind, id, updated_at, form) VALUES (?1, ?2, ?3, ?4)"));
  st.bind(1, std::string(table_name(table))).bind(2, id).bind(3, updated_at).bind(4, form);
  PX_TRY(st.run());
  return store.conn().changes() == 0;
}

// Forms come newest first, ordered by the updated_at each one was kept with.
StoreResult<std::vector<std::string>> sent_forms(Store& store, SyncedTable table, const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare(
                         "SELECT form FROM sync_sent WHERE kind = ?1 AND id = ?2 ORDER BY updated_at DESC"));
  st.bind(1, std::string(table_name(table))).bind(2, id);
  return st.collect(db::Statement::first_text);
}

StoreStatus forget_sent(Store& store, SyncedTable table, const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare("DELETE FROM sync_sent WHERE kind = ?1 AND id = ?2"));
  st.bind(1, std::string(table_name(table))).bind(2, id);
  return st.run();
}

// The query for this table comes from wire_forms with the alias "r"; if several forms name the
// table, the last one wins.
StoreResult<std::optional<std::string>> local_wire(Store& store, SyncedTable table, const std::string& id) {
  const std::string name = table_name(table);
  std::string sql;
  for (const auto& form : wire_forms("r")) {
    if (name == form.table) sql = "SELECT " + form.json + " FROM " + name + " r WHERE r.id = ?1";
  }
  PX_ASSIGN(auto st, store.conn().prepare(sql));
  st.bind(1, id);
  PX_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  PX_ASSIGN(std::string wire, st.text(0));
  st.reset();
  return std::optional<std::string>(std::move(wire));
}

// Only the flag is set, and updated_at is left unchanged.
StoreStatus mark_dirty(Store& store, SyncedTable table, const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare(std::string("UPDATE ") + table_name(table) + " SET dirty = 1 WHERE id = ?1"));
  st.bind(1, id);
  return st.run();
}

// Everything is forgotten and resent: bases and sent forms are dropped, every row except built-in
// templates becomes dirty, upload marks are cleared so every file is sent again, and upload
// refusals are emptied.
StoreStatus mark_all_dirty(Store& store) {
  return atomically(store, [&]() -> StoreStatus {
    return store.conn().exec(
        "DELETE FROM sync_bases; DELETE FROM sync_sent; UPDATE stacks SET dirty = 1; UPDATE notebooks SET dirty = 1; UPDATE tags SET dirty = 1; "
        "UPDATE notes SET dirty = 1; UPDATE attachments SET dirty = 1; UPDATE saved_searches SET dirty = 1; "
        "UPDATE templates SET dirty = 1 WHERE builtin = 0; UPDATE attachments SET uploaded = 0; "
        "DELETE FROM upload_refusals;");
  });
}

// Gives every record, tombstones included, a revision-0 base with no form. Records that already
// have a base keep it because of OR IGNORE, and built-in templates are skipped.
StoreStatus mark_held_elsewhere(Store& store) {
  std::string sql;
  for (const char* t : {"stacks", "notebooks", "tags", "notes", "attachments", "saved_searches"}) {
    sql += std::string("INSERT OR IGNORE INTO sync_bases(kind, id, rev, base) SELECT '") + t + "', id, 0, NULL FROM " +
           t + ";";
  }
  sql += "INSERT OR IGNORE INTO sync_bases(kind, id, rev, base) SELECT 'templates', id, 0, NULL FROM templates "
         "WHERE builtin = 0;";
  return atomically(store, [&]() -> StoreStatus { return store.conn().exec(sql); });
}

// Replaces the account's saved set. Only bases with a revision above 0 are kept: a clean row saves
// its current wire form, and a dirty row keeps the base it already had, which may be null.
StoreStatus keep_account_bases(Store& store, const std::string& account) {
  return atomically(store, [&]() -> StoreStatus {
    PX_ASSIGN(auto drop, store.conn().prepare("DELETE FROM account_bases WHERE account = ?1"));
    drop.bind(1, account);
    PX_TRY(drop.run());
    for (const auto& form : wire_forms("r")) {
      const std::string t = form.table;
      // A clean row is what the server holds at its revision; a dirty one
      // keeps that form as its base (none when it has no base).
      PX_ASSIGN(auto keep, store.conn().prepare(
                               "INSERT INTO account_bases(account, kind, id, rev, base) SELECT ?1, b.kind, b.id, "
                               "b.rev, CASE WHEN r.dirty = 0 THEN " + form.json + " ELSE b.base END FROM sync_bases b "
                               "JOIN " + t + " r ON r.id = b.id WHERE b.kind = '" + t + "' AND b.rev > 0"));
      keep.bind(1, account);
      PX_TRY(keep.run());
    }
    return {};
  });
}

// Only records still present locally get their base back, because of the join. The account's saved
// rows are then dropped, so this can be applied once per keep.
StoreStatus restore_account_bases(Store& store, const std::string& account) {
  return atomically(store, [&]() -> StoreStatus {
    for (const auto& form : wire_forms("r")) {
      const std::string t = form.table;
      PX_ASSIGN(auto back, store.conn().prepare(
                               "INSERT OR REPLACE INTO sync_bases(kind, id, rev, base) SELECT a.kind, a.id, a.rev, "
                               "a.base FROM account_bases a JOIN " + t + " r ON r.id = a.id WHERE a.account = ?1 "
                               "AND a.kind = '" + t + "'"));
      back.bind(1, account);
      PX_TRY(back.run());
    }
    PX_ASSIGN(auto drop, store.conn().prepare("DELETE FROM account_bases WHERE account = ?1"));
    drop.bind(1, account);
    return drop.run();
  });
}

// Clears the store only when it is untouched. There must be at most one live note, and it must
// carry one of the two welcome titles and be unedited (created_at = updated_at); zero live notes
// also passes. There must be at most one live notebook and no stacks, tags, attachments, saved
// searches or user templates, tombstones included.
StoreResult<bool> clear_if_pristine(Store& store) {
  return atomically(store, [&]() -> StoreResult<bool> {
    PX_ASSIGN(int64_t live, count(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0"));
    PX_ASSIGN(int64_t welcome,
              count(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND created_at = updated_at AND title IN "
                           "('Willkommen bei Pelvarix', 'Willkommen bei Tarvellon')"));
    if (live >= 2 || welcome != live) return false;
    PX_ASSIGN(int64_t notebooks, count(store, "SELECT COUNT(*) FROM notebooks WHERE deleted = 0"));
    if (notebooks > 1) return false;
    for (const char* sql : {"SELECT COUNT(*) FROM stacks", "SELECT COUNT(*) FROM tags",
                            "SELECT COUNT(*) FROM attachments", "SELECT COUNT(*) FROM saved_searches",
                            "SELECT COUNT(*) FROM templates WHERE builtin = 0"}) {
      PX_ASSIGN(int64_t n, count(store, sql));
      if (n != 0) return false;
    }
    // The 'delete-all' insert is the full-text command that empties notes_fts_prefix. The notes
    // and notebooks are deleted outright, so nothing goes out as a change.
    PX_TRY(store.conn().exec(
        "DELETE FROM notes; DELETE FROM notes_fts; DELETE FROM notes_fts_rows; DELETE FROM note_tags; "
        "DELETE FROM note_links; INSERT INTO notes_fts_prefix(notes_fts_prefix) VALUES ('delete-all'); "
        "DELETE FROM note_versions; DELETE FROM notebooks;"));
    return true;
  });
}

}  // namespace pelvarix
