#include "core/store/schema.h"

#include "core/store/hierarchy.h"

#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "core/store/held_writes.h"
#include "core/store/hierarchy.h"
#include "core/store/links.h"
#include "core/store/notes.h"
#include "core/store/prefix_index.h"
#include "core/store/tombstones.h"
#include "core/util/texts.h"

namespace pelvarix {

// Connection settings; they cannot change inside a transaction, so they run
// before the schema, after the journal mode. The log is checkpointed
// automatically every 1000 pages and cut back to 4 MiB after a checkpoint.
const char* const kJournalMode = "PRAGMA journal_mode = WAL;";
const char* const kConnectionPragmas = R"SQL(PRAGMA foreign_keys = OFF;
PRAGMA wal_autocheckpoint = 1000;
PRAGMA journal_size_limit = 4194304;
)SQL";

// Runs when a store without a schema version opens, in the transaction that
// gives it the first one; every statement is idempotent.
const char* const kSchemaBatch = R"SQL(CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS stacks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS notebooks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  stack_id TEXT,
  is_default INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  parent_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  notebook_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  tag_ids TEXT NOT NULL DEFAULT '[]',
  pinned INTEGER NOT NULL DEFAULT 0,
  reminder_at INTEGER,
  reminder_done INTEGER NOT NULL DEFAULT 0,
  reminder_notified_at INTEGER,
  trashed_at INTEGER,
  source_url TEXT,
  share_token TEXT,
  todo_open INTEGER NOT NULL DEFAULT 0,
  todo_done INTEGER NOT NULL DEFAULT 0,
  thumbnail TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS notes_notebook ON notes(notebook_id);
CREATE INDEX IF NOT EXISTS notes_updated ON notes(updated_at);
CREATE INDEX IF NOT EXISTS notes_reminder ON notes(reminder_at);

CREATE TABLE IF NOT EXISTS note_tags (
  note_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  PRIMARY KEY (note_id, tag_id)
);
CREATE INDEX IF NOT EXISTS note_tags_tag ON note_tags(tag_id);

CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  note_id TEXT NOT NULL,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  hash TEXT NOT NULL DEFAULT '',
  uploaded INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS attachments_note ON attachments(note_id);

-- Files the sync server refused for good, with the hash and size they had
-- then; kept on this device only, never synced.
CREATE TABLE IF NOT EXISTS upload_refusals (
  id TEXT PRIMARY KEY,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  content TEXT NOT NULL,
  builtin INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS saved_searches (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  query TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS note_versions (
  id TEXT PRIMARY KEY,
  note_id TEXT NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  saved_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS note_versions_note ON note_versions(note_id, saved_at);

-- The mail messages that became notes: where each was found (the account
-- as user and host, the folder, UIDVALIDITY and UID), its Message-ID when it
-- has one, and the note (content_hash is added by a column step). A later
-- mail check imports none of them again.
CREATE TABLE IF NOT EXISTS mail_messages (
  account TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid_validity INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  message_id TEXT,
  note_id TEXT NOT NULL,
  imported_at INTEGER NOT NULL,
  PRIMARY KEY (account, folder, uid_validity, uid)
);
CREATE INDEX IF NOT EXISTS mail_messages_message_id ON mail_messages(account, folder, message_id)
  WHERE message_id IS NOT NULL;

CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(
  note_id UNINDEXED, title, body, tags, tokenize = 'unicode61 remove_diacritics 2');
)SQL";

// Per synced record: the server revision this desk last saw it at, and
// while it is dirty its wire form at that revision (kept by triggers).
const char* const kSyncBaseTable =
    "CREATE TABLE IF NOT EXISTS sync_bases (kind TEXT NOT NULL, id TEXT NOT NULL, rev INTEGER NOT NULL, base TEXT, "
    "PRIMARY KEY (kind, id)) WITHOUT ROWID;";

// The revisions and bases of sync_bases of an account left for another
// (`account`: its server and address), until a sign-in to it again.
const char* const kAccountBaseTable =
    "CREATE TABLE IF NOT EXISTS account_bases (account TEXT NOT NULL, kind TEXT NOT NULL, id TEXT NOT NULL, "
    "rev INTEGER NOT NULL, base TEXT, PRIMARY KEY (account, kind, id)) WITHOUT ROWID;";

// The mail messages that the parser could not read, by where they were
// found and the size the server named, so that later checks leave them be.
const char* const kMailUnreadableTable =
    "CREATE TABLE IF NOT EXISTS mail_unreadable (account TEXT NOT NULL, folder TEXT NOT NULL, "
    "uid_validity INTEGER NOT NULL, uid INTEGER NOT NULL, size INTEGER NOT NULL, "
    "PRIMARY KEY (account, folder, uid_validity, uid)) WITHOUT ROWID";

const char* const kFullTextTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5("
    "note_id UNINDEXED, title, body, tags, tokenize = 'unicode61 remove_diacritics 2')";

const char* const kFullTextMapTable =
    "CREATE TABLE IF NOT EXISTS notes_fts_rows (fts_rowid INTEGER PRIMARY KEY, note_id TEXT NOT NULL UNIQUE)";

const char* const kFullTextState =
    "CREATE TABLE notes_fts_state (id INTEGER PRIMARY KEY CHECK (id = 1), map_rows INTEGER NOT NULL, "
    "rebuilding INTEGER NOT NULL DEFAULT 0);"
    "CREATE TRIGGER notes_fts_rows_added AFTER INSERT ON notes_fts_rows BEGIN "
    "UPDATE notes_fts_state SET map_rows = map_rows + 1; END;"
    "CREATE TRIGGER notes_fts_rows_removed AFTER DELETE ON notes_fts_rows BEGIN "
    "UPDATE notes_fts_state SET map_rows = map_rows - 1; END;";

// A text edit changes none of what a note's row decides.
const ListingWatch kListingWatch[6] = {
    {"notes", "note",
     "OLD.id IS NOT NEW.id OR OLD.notebook_id IS NOT NEW.notebook_id "
     "OR (OLD.deleted = 0) IS NOT (NEW.deleted = 0) OR (OLD.trashed_at IS NULL) IS NOT (NEW.trashed_at IS NULL) "
     "OR (OLD.pinned = 0) IS NOT (NEW.pinned = 0)"},
    {"note_tags", "link", nullptr},
    {"notebooks", "notebook",
     "OLD.id IS NOT NEW.id OR OLD.name IS NOT NEW.name OR OLD.stack_id IS NOT NEW.stack_id "
     "OR OLD.deleted IS NOT NEW.deleted"},
    {"stacks", "stack", "OLD.id IS NOT NEW.id OR OLD.name IS NOT NEW.name OR OLD.deleted IS NOT NEW.deleted"},
    // Searches name tags by their ids.
    {"tags", "tag", "OLD.id IS NOT NEW.id OR OLD.parent_id IS NOT NEW.parent_id OR OLD.deleted IS NOT NEW.deleted"},
    {"notes_fts_rows", "map", nullptr},
};

std::span<const ListingWatch> listing_watch_list() { return kListingWatch; }

std::string listing_trigger_name(const ListingWatch& w, ListingTrigger on) {
  static const char* const kSuffix[] = {"_added", "_gone", "_changed"};
  return std::string("listing_") + w.name + kSuffix[static_cast<int>(on)];
}

const std::string& listing_generation_sql() {
  static const std::string sql = [] {
    std::string out =
        "CREATE TABLE IF NOT EXISTS listing_generation (id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER NOT NULL);"
        "INSERT OR IGNORE INTO listing_generation(id, n) VALUES (1, 0);";
    const std::string next = " BEGIN UPDATE listing_generation SET n = n + 1 WHERE id = 1; END;";
    for (const ListingWatch& w : kListingWatch) {
      const std::string head = "CREATE TRIGGER IF NOT EXISTS ";
      out += head + listing_trigger_name(w, ListingTrigger::Added) + " AFTER INSERT ON " + w.table + next;
      out += head + listing_trigger_name(w, ListingTrigger::Gone) + " AFTER DELETE ON " + w.table + next;
      out += head + listing_trigger_name(w, ListingTrigger::Changed) + " AFTER UPDATE ON " + w.table +
             (w.changed != nullptr ? std::string(" WHEN ") + w.changed : std::string()) + next;
    }
    return out;
  }();
  return sql;
}

const ColumnMigration kColumnMigrations[5] = {
    {"notebooks", "space_id", "TEXT"},
    {"attachments", "recognition", "TEXT"},
    {"attachments", "annotations", "TEXT"},
    // Why this device could not read the file for its text; kept here only,
    // never synced.
    {"attachments", "recognition_failure", "TEXT"},
    // The SHA-256 of a mail message's bytes: it names the message again
    // under a new UIDVALIDITY. Rows from before it have none until their
    // message is seen again.
    {"mail_messages", "content_hash", "TEXT"},
};

const char* const kSpeedIndexes =
    "CREATE INDEX IF NOT EXISTS notes_live_order ON notes(deleted, trashed_at, pinned, updated_at, id);"
    "CREATE INDEX IF NOT EXISTS notes_by_id_state ON notes(id, deleted, trashed_at, pinned, updated_at, created_at);"
    "CREATE INDEX IF NOT EXISTS notes_notebook_order ON notes(notebook_id, deleted, trashed_at, pinned, updated_at, id);"
    "CREATE INDEX IF NOT EXISTS notes_live_flags ON notes(deleted, trashed_at, notebook_id, reminder_at, "
    "reminder_done, share_token, todo_open, todo_done, created_at, pinned, updated_at);"
    "CREATE INDEX IF NOT EXISTS notes_reminder_state ON notes(deleted, trashed_at, reminder_done, reminder_at) "
    "WHERE reminder_at IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS notes_shared_state ON notes(deleted, trashed_at, share_token) "
    "WHERE share_token IS NOT NULL;"
    // A tag's note ids without reading the table rows.
    "CREATE INDEX IF NOT EXISTS note_tags_tag_note ON note_tags(tag_id, note_id);"
    // A live tag by its name as create_tag compares it (lower() folds ASCII
    // letters only); the index uses the same function, so matches are the same.
    "CREATE INDEX IF NOT EXISTS tags_live_lower_name ON tags(lower(name)) WHERE deleted = 0;"
    "CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts_prefix USING fts5(note_id UNINDEXED, title, body, tags, "
    "tokenize = 'unicode61 remove_diacritics 2', content = '', prefix = '1 2');"
    // The rows waiting for upload, found without reading the others.
    "CREATE INDEX IF NOT EXISTS stacks_dirty ON stacks(dirty) WHERE dirty = 1;"
    "CREATE INDEX IF NOT EXISTS notebooks_dirty ON notebooks(dirty) WHERE dirty = 1;"
    "CREATE INDEX IF NOT EXISTS tags_dirty ON tags(dirty) WHERE dirty = 1;"
    "CREATE INDEX IF NOT EXISTS notes_dirty ON notes(dirty) WHERE dirty = 1;"
    "CREATE INDEX IF NOT EXISTS attachments_dirty ON attachments(dirty) WHERE dirty = 1;"
    "CREATE INDEX IF NOT EXISTS templates_dirty ON templates(dirty) WHERE dirty = 1;"
    "CREATE INDEX IF NOT EXISTS saved_searches_dirty ON saved_searches(dirty) WHERE dirty = 1;";

const char* const kDropFullTextState =
    "DROP TRIGGER IF EXISTS notes_fts_rows_added; DROP TRIGGER IF EXISTS notes_fts_rows_removed; "
    "DROP TABLE IF EXISTS notes_fts_state;";

const char* const kDropFullTextTables = "DROP TABLE IF EXISTS notes_fts; DROP TABLE IF EXISTS notes_fts_rows;";

namespace {

// The sidebar figures are kept in note_counts by triggers, so that every
// write path (edits, trash, sync, import, other code on the database) keeps
// them, in the transaction that changes the notes. A row counts as:
//   all, nb/<notebook id>, tag/<tag id>: live and outside the trash
//   trash: live and in the trash
//   reminders, pinned, shared: live, outside the trash, with that flag
// A note's figures leave before its row changes or goes (its tag links are
// still there then) and come back after the change; a tag link counts while
// its note is live and outside the trash.
constexpr const char* kCountTriggers[] = {
    "note_counts_note_added", "note_counts_note_leaves", "note_counts_note_changed",
    "note_counts_note_gone",  "note_counts_link_added", "note_counts_link_gone",
    "note_counts_link_changed"};

// An INSERT adding `sign` to each figure that the note row `r` (OLD or NEW)
// counts in.
std::string note_figures(const char* r, const char* sign) {
  const std::string row(r);
  const std::string listed = row + ".deleted = 0 AND " + row + ".trashed_at IS NULL";
  const std::string s(sign);
  return "INSERT INTO note_counts(kind, key, n) "
         "SELECT 'all', '', " + s + " WHERE " + listed +
         " UNION ALL SELECT 'nb', " + row + ".notebook_id, " + s + " WHERE " + listed +
         " UNION ALL SELECT 'trash', '', " + s + " WHERE " + row + ".deleted = 0 AND " + row +
         ".trashed_at IS NOT NULL"
         " UNION ALL SELECT 'reminders', '', " + s + " WHERE " + listed + " AND " + row +
         ".reminder_at IS NOT NULL AND " + row + ".reminder_done = 0"
         " UNION ALL SELECT 'pinned', '', " + s + " WHERE " + listed + " AND " + row + ".pinned = 1"
         " UNION ALL SELECT 'shared', '', " + s + " WHERE " + listed + " AND " + row + ".share_token IS NOT NULL"
         " UNION ALL SELECT 'tag', tag_id, " + s + " FROM note_tags WHERE note_id = " + row + ".id AND " + listed +
         " ON CONFLICT(kind, key) DO UPDATE SET n = n + excluded.n;";
}

// An INSERT adding `sign` to the figure of the tag link `r` when its note
// counts. The note's state comes from an index: the row itself may hold a
// long tag list before those columns, read again for each link.
std::string link_figure(const char* r, const char* sign) {
  const std::string row(r);
  return std::string("INSERT INTO note_counts(kind, key, n) SELECT 'tag', ") + row + ".tag_id, " + sign +
         " FROM notes INDEXED BY notes_by_id_state WHERE id = " + row +
         ".note_id AND deleted = 0 AND trashed_at IS NULL"
         " ON CONFLICT(kind, key) DO UPDATE SET n = n + excluded.n;";
}

// The triggers, after the figures were counted afresh.
std::string count_triggers_sql() {
  // An update that changes none of what the figures read leaves them.
  const std::string changed =
      "(OLD.deleted = 0) IS NOT (NEW.deleted = 0) OR (OLD.trashed_at IS NULL) IS NOT (NEW.trashed_at IS NULL) "
      "OR OLD.notebook_id IS NOT NEW.notebook_id OR OLD.id IS NOT NEW.id "
      "OR (OLD.reminder_at IS NULL) IS NOT (NEW.reminder_at IS NULL) "
      "OR (OLD.reminder_done = 0) IS NOT (NEW.reminder_done = 0) OR (OLD.pinned = 1) IS NOT (NEW.pinned = 1) "
      "OR (OLD.share_token IS NULL) IS NOT (NEW.share_token IS NULL)";
  std::string sql;
  sql += "CREATE TRIGGER note_counts_note_added AFTER INSERT ON notes BEGIN " + note_figures("NEW", "1") + " END;";
  sql += "CREATE TRIGGER note_counts_note_leaves BEFORE UPDATE ON notes WHEN " + changed + " BEGIN " +
         note_figures("OLD", "-1") + " END;";
  sql += "CREATE TRIGGER note_counts_note_changed AFTER UPDATE ON notes WHEN " + changed + " BEGIN " +
         note_figures("NEW", "1") + " END;";
  sql += "CREATE TRIGGER note_counts_note_gone BEFORE DELETE ON notes BEGIN " + note_figures("OLD", "-1") + " END;";
  sql += "CREATE TRIGGER note_counts_link_added AFTER INSERT ON note_tags BEGIN " + link_figure("NEW", "1") + " END;";
  sql += "CREATE TRIGGER note_counts_link_gone AFTER DELETE ON note_tags BEGIN " + link_figure("OLD", "-1") + " END;";
  sql += "CREATE TRIGGER note_counts_link_changed AFTER UPDATE ON note_tags BEGIN " + link_figure("OLD", "-1") +
         link_figure("NEW", "1") + " END;";
  return sql;
}

constexpr const char* kCountAfresh =
    "DELETE FROM note_counts;"
    "INSERT INTO note_counts(kind, key, n) VALUES ('all', '', 0), ('trash', '', 0), ('reminders', '', 0), "
    "('pinned', '', 0), ('shared', '', 0);"
    "INSERT INTO note_counts(kind, key, n) SELECT 'nb', notebook_id, count(*) FROM notes "
    "WHERE deleted = 0 AND trashed_at IS NULL GROUP BY notebook_id "
    "ON CONFLICT(kind, key) DO UPDATE SET n = n + excluded.n;"
    "INSERT INTO note_counts(kind, key, n) SELECT 'tag', nt.tag_id, count(*) FROM note_tags nt "
    "JOIN notes n ON n.id = nt.note_id WHERE n.deleted = 0 AND n.trashed_at IS NULL GROUP BY nt.tag_id "
    "ON CONFLICT(kind, key) DO UPDATE SET n = n + excluded.n;"
    "UPDATE note_counts SET n = (SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL) "
    "WHERE kind = 'all';"
    "UPDATE note_counts SET n = (SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NOT NULL) "
    "WHERE kind = 'trash';"
    "UPDATE note_counts SET n = (SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL "
    "AND reminder_at IS NOT NULL AND reminder_done = 0) WHERE kind = 'reminders';"
    "UPDATE note_counts SET n = (SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL "
    "AND pinned = 1) WHERE kind = 'pinned';"
    "UPDATE note_counts SET n = (SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL "
    "AND share_token IS NOT NULL) WHERE kind = 'shared';";

StoreStatus run_migrations(db::Connection& conn) {
  for (const auto& m : kColumnMigrations) {
    PX_ASSIGN(auto stmt, conn.prepare(std::string("PRAGMA table_info(") + m.table + ")"));
    bool present = false;
    for (;;) {
      PX_ASSIGN(bool row, stmt.step());
      if (!row) break;
      PX_ASSIGN(std::string name, stmt.text(1));
      if (name == m.column) present = true;
    }
    if (!present) {
      PX_TRY(conn.exec(std::string("ALTER TABLE ") + m.table + " ADD COLUMN " + m.column + " " +
                       m.type));
    }
  }
  return {};
}

// Counts the figures afresh and adds their triggers anew.
StoreStatus count_figures_afresh(Store& store) {
  return atomically(store, [&]() -> StoreStatus {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS note_counts (kind TEXT NOT NULL, key TEXT NOT NULL, n INTEGER NOT NULL, "
        "PRIMARY KEY (kind, key)) WITHOUT ROWID;";
    for (const char* name : kCountTriggers) sql += std::string("DROP TRIGGER IF EXISTS ") + name + ";";
    sql += kCountAfresh;
    sql += count_triggers_sql();
    return store.conn().exec(sql);
  });
}

// Checks the figures at every open: one below zero or a missing one was not
// kept by the triggers, and all are counted afresh.
StoreStatus check_kept_counts(Store& store) {
  PX_ASSIGN(auto sane, store.conn().prepare(
                           "SELECT NOT EXISTS (SELECT 1 FROM note_counts WHERE n < 0) AND (SELECT count(*) FROM "
                           "note_counts WHERE key = '' AND kind IN ('all', 'trash', 'reminders', 'pinned', "
                           "'shared')) = 5"));
  PX_ASSIGN(bool got, sane.step());
  PX_ASSIGN(bool ok, sane.boolean(0));
  sane.reset();
  if (got && ok) return {};
  return count_figures_afresh(store);
}

}  // namespace

StoreStatus add_kept_counts(Store& store) {
  PX_ASSIGN(auto present, store.conn().prepare_uncached(
                              "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                              "'note_counts'), (SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                              "('note_counts_note_added', 'note_counts_note_leaves', 'note_counts_note_changed', "
                              "'note_counts_note_gone', 'note_counts_link_added', 'note_counts_link_gone', "
                              "'note_counts_link_changed'))"));
  PX_ASSIGN(bool row, present.step());
  PX_ASSIGN(int64_t table, present.int64(0));
  PX_ASSIGN(int64_t triggers, present.int64(1));
  present.reset();
  if (row && table == 1 && triggers == static_cast<int64_t>(std::size(kCountTriggers))) return {};
  return count_figures_afresh(store);
}

StoreStatus add_tag_link_cleanup(Store& store) {
  PX_ASSIGN(auto exists, store.conn().prepare_uncached(
                             "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                             "('notes_drop_tag_links', 'notes_deleted_drop_tag_links')"));
  PX_ASSIGN(bool row, exists.step());
  PX_ASSIGN(int64_t present, exists.int64(0));
  exists.reset();
  if (row && present == 2) return {};
  return atomically(store, [&]() -> StoreStatus {
    return store.conn().exec(
        "DELETE FROM note_tags WHERE NOT EXISTS (SELECT 1 FROM notes WHERE notes.id = note_tags.note_id "
        "AND notes.deleted = 0);"
        "DROP TRIGGER IF EXISTS notes_drop_tag_links;"
        "DROP TRIGGER IF EXISTS notes_deleted_drop_tag_links;"
        "CREATE TRIGGER notes_drop_tag_links AFTER DELETE ON notes BEGIN "
        "DELETE FROM note_tags WHERE note_id = OLD.id; END;"
        "CREATE TRIGGER notes_deleted_drop_tag_links AFTER UPDATE OF deleted ON notes WHEN NEW.deleted != 0 BEGIN "
        "DELETE FROM note_tags WHERE note_id = NEW.id; END;");
  });
}

StoreStatus add_note_links(Store& store) {
  PX_ASSIGN(auto exists, store.conn().prepare_uncached(
                             "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'note_links'"));
  PX_ASSIGN(bool present, exists.step());
  exists.reset();
  if (present) return {};
  return atomically(store, [&]() -> StoreStatus {
    PX_TRY(store.conn().exec(
        "CREATE TABLE note_links (source_id TEXT NOT NULL, target BLOB NOT NULL, PRIMARY KEY (source_id, target)) "
        "WITHOUT ROWID;"
        "CREATE INDEX note_links_target ON note_links(target);"));
    PX_ASSIGN(auto notes, store.conn().prepare_uncached(
                              "SELECT id, content FROM notes WHERE deleted = 0 AND instr(content, 'note:') > 0"));
    for (;;) {
      PX_ASSIGN(bool row, notes.step());
      if (!row) break;
      if (notes.is_null(0)) continue;
      PX_ASSIGN(std::string id, notes.blob(0));
      PX_ASSIGN(std::string content, notes.blob(1));
      PX_TRY(write_note_links(store, id, content, false));
    }
    return {};
  });
}

namespace {

std::string flag(const std::string& column) {
  return "json(CASE WHEN " + column + " THEN 'true' ELSE 'false' END)";
}

}  // namespace

std::vector<WireForm> wire_forms(const std::string& r) {
  const std::string times =
      "'createdAt', " + r + ".created_at, 'updatedAt', " + r + ".updated_at, 'deleted', " + flag(r + ".deleted");
  return {
      {"stacks", "json_object('id', " + r + ".id, 'name', " + r + ".name, " + times + ")"},
      {"notebooks", "json_object('id', " + r + ".id, 'name', " + r + ".name, 'stackId', " + r +
                        ".stack_id, 'isDefault', " + flag(r + ".is_default") + ", 'spaceId', " + r +
                        ".space_id, " + times + ")"},
      {"tags", "json_object('id', " + r + ".id, 'name', " + r + ".name, 'parentId', " + r + ".parent_id, " +
                   times + ")"},
      {"notes", "json_object('id', " + r + ".id, 'notebookId', " + r + ".notebook_id, 'title', " + r +
                    ".title, 'content', " + r + ".content, 'text', " + r + ".text, 'tagIds', CASE WHEN json_valid(" +
                    r + ".tag_ids) THEN json(" + r + ".tag_ids) ELSE json('[]') END, 'pinned', " +
                    flag(r + ".pinned") + ", 'reminderAt', " + r + ".reminder_at, 'reminderDone', " +
                    flag(r + ".reminder_done") + ", 'trashedAt', " + r + ".trashed_at, 'sourceUrl', " + r +
                    ".source_url, 'shareToken', " + r + ".share_token, " + times + ")"},
      {"attachments", "json_object('id', " + r + ".id, 'noteId', " + r + ".note_id, 'name', " + r +
                          ".name, 'mime', " + r + ".mime, 'size', " + r + ".size, 'hash', " + r +
                          ".hash, 'recognition', " + r + ".recognition, 'annotations', " + r + ".annotations, " +
                          times + ")"},
      {"templates", "json_object('id', " + r + ".id, 'name', " + r + ".name, 'content', " + r +
                        ".content, 'builtin', " + flag(r + ".builtin") + ", " + times + ")"},
      {"saved_searches", "json_object('id', " + r + ".id, 'name', " + r + ".name, 'query', " + r + ".query, " +
                             times + ")"},
  };
}

StoreStatus add_sync_bases(Store& store) {
  std::string sql = kSyncBaseTable;
  for (const auto& form : wire_forms("OLD")) {
    const std::string t = form.table;
    // The first local change of a record the server gave a revision keeps
    // the record as it was, as long as the change is not pushed.
    sql += "CREATE TRIGGER IF NOT EXISTS " + t + "_keep_sync_base AFTER UPDATE OF dirty ON " + t +
           " WHEN OLD.dirty = 0 AND NEW.dirty != 0 BEGIN UPDATE sync_bases SET base = " + form.json +
           " WHERE kind = '" + t + "' AND id = OLD.id AND base IS NULL; END;";
    sql += "CREATE TRIGGER IF NOT EXISTS " + t + "_clear_sync_base AFTER UPDATE OF dirty ON " + t +
           " WHEN OLD.dirty != 0 AND NEW.dirty = 0 BEGIN UPDATE sync_bases SET base = NULL WHERE kind = '" + t +
           "' AND id = OLD.id; END;";
    sql += "CREATE TRIGGER IF NOT EXISTS " + t + "_drop_sync_base AFTER DELETE ON " + t +
           " BEGIN DELETE FROM sync_bases WHERE kind = '" + t + "' AND id = OLD.id; END;";
  }
  return store.conn().exec(sql);
}

StoreStatus add_sync_sent(Store& store) {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS sync_sent (kind TEXT NOT NULL, id TEXT NOT NULL, updated_at INTEGER NOT NULL, "
      "form TEXT NOT NULL, PRIMARY KEY (kind, id, updated_at)) WITHOUT ROWID;";
  for (const auto& form : wire_forms("OLD")) {
    const std::string t = form.table;
    sql += "CREATE TRIGGER IF NOT EXISTS " + t + "_drop_sync_sent AFTER DELETE ON " + t +
           " BEGIN DELETE FROM sync_sent WHERE kind = '" + t + "' AND id = OLD.id; END;";
  }
  return store.conn().exec(sql);
}

namespace {

StoreStatus set_schema_version(db::Connection& conn, int64_t version) {
  return conn.exec("PRAGMA user_version = " + std::to_string(version));
}

// What a store without a version has is checked piece by piece; every
// statement is idempotent.
StoreStatus add_first_version(Store& store) {
  PX_TRY(store.conn().exec(kSchemaBatch));
  PX_TRY(run_migrations(store.conn()));
  PX_TRY(store.conn().exec(kSpeedIndexes));
  // The map between full-text rowids and note ids lets a note's full-text
  // row be replaced without scanning the table, and lets searches join
  // matches to notes without reading the stored note id of every match.
  PX_TRY(add_fulltext_map(store));
  PX_TRY(add_note_links(store));
  PX_TRY(add_tag_link_cleanup(store));
  PX_TRY(add_kept_counts(store));
  return add_sync_bases(store);
}

// Runs `step` to `version` in a write transaction of its own, unless the
// store (read again inside it: another process may have been first) is
// there already.
StoreStatus run_step(Store& store, int64_t version, int64_t last, const std::function<StoreStatus(Store&)>& step) {
  return atomically(store, [&]() -> StoreStatus {
    PX_ASSIGN(int64_t now, schema_version(store.conn()));
    if (now > last) return Err{newer_store_error()};
    if (now >= version) return {};
    PX_TRY(step(store));
    return set_schema_version(store.conn(), version);
  });
}

// The notebook index with the note id, so that a notebook's notes are
// read from the index alone; built again only where it lacks the id.
StoreStatus add_id_to_notebook_order(Store& store) {
  int64_t with_id = 0;
  {
    PX_ASSIGN(auto has_id, store.conn().prepare_uncached(
                               "SELECT count(*) FROM pragma_index_info('notes_notebook_order') WHERE name = 'id'"));
    PX_ASSIGN(bool row, has_id.step());
    if (row) {
      PX_ASSIGN(with_id, has_id.int64(0));
    }
  }
  if (with_id > 0) return {};
  return store.conn().exec(
      "DROP INDEX IF EXISTS notes_notebook_order;"
      "CREATE INDEX notes_notebook_order ON notes(notebook_id, deleted, trashed_at, pinned, updated_at, id);");
}

// Tombstones of notes and attachments that an older build stored whole
// keep none of their text; so do the versions of deleted notes.
StoreStatus blank_stored_tombstones(Store& store) {
  return store.conn().exec(std::string("UPDATE notes SET ") + kBlankNoteColumns + " WHERE deleted != 0;" +
                           "UPDATE attachments SET " + kBlankAttachmentColumns + " WHERE deleted != 0;" +
                           "DELETE FROM note_versions WHERE note_id IN (SELECT id FROM notes WHERE deleted != 0);");
}

}  // namespace

const std::vector<SchemaStep>& schema_steps() {
  // 4: tag names brought to the name rule once (control characters of
  // older stores were lost on the way through an ENEX file); 7: again, to
  // the rule as it stands (it keeps the joiners some scripts need, and
  // names equal in NFC are one). 6: the listing generation the kept search
  // sets follow. 8: the revisions kept of an account signed out of by a
  // switch to another. 9: tag names to the rule once more (line and
  // paragraph separators become blanks; more joiners and signs are kept).
  // 10: and again: a leading "#" is no part of a tag's name. 11: deleted
  // notes and attachments keep no text.
  static const std::vector<SchemaStep> steps = {
      {2, [](Store& store) { return store.conn().exec(kMailUnreadableTable); }},
      {3, add_sync_sent},
      {4, clean_stored_tag_names},
      {5, add_id_to_notebook_order},
      {6, [](Store& store) { return store.conn().exec(listing_generation_sql()); }},
      {7, clean_stored_tag_names},
      {8, [](Store& store) { return store.conn().exec(kAccountBaseTable); }},
      {9, clean_stored_tag_names},
      {10, clean_stored_tag_names},
      {11, blank_stored_tombstones},
  };
  return steps;
}

int64_t last_schema_version(const std::vector<SchemaStep>& steps) {
  return steps.empty() ? kFirstSchemaVersion : steps.back().version;
}

StoreResult<int64_t> schema_version(db::Connection& conn) {
  PX_ASSIGN(auto stmt, conn.prepare_uncached("PRAGMA user_version"));
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return int64_t{0};
  return stmt.int64(0);
}

StoreError newer_store_error() { return StoreError::db(kNewerStoreText); }

StoreStatus upgrade_schema(Store& store, const std::vector<SchemaStep>& steps) {
  const int64_t last = last_schema_version(steps);
  PX_ASSIGN(int64_t version, schema_version(store.conn()));
  if (version > last) return Err{newer_store_error()};
  if (version == last) return {};
  if (version == 0) {
    // A store from before versions (or a new one).
    PX_TRY(run_step(store, kFirstSchemaVersion, last, add_first_version));
  }
  for (const SchemaStep& step : steps) PX_TRY(run_step(store, step.version, last, step.run));
  return {};
}

StoreResult<bool> run_open_checks(Store& store, const RebuildProgress& progress, bool held_later) {
  PX_ASSIGN(bool rebuild, prepare_fulltext(store, progress));
  if (!rebuild) {
    PX_TRY(add_prefix_index(store));
  }
  // Links to a deleted tag left by an earlier version or an ended sync go
  // with the held moves.
  PX_TRY(add_held_tables(store));
  PX_ASSIGN(size_t gone, hold_gone_tag_moves(store));
  (void)gone;
  PX_TRY(write_held_at_open(store, rebuild, held_later));
  PX_TRY(check_kept_counts(store));
  return rebuild;
}

}  // namespace pelvarix
