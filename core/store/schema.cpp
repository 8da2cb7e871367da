#include "core/store/schema.h"

namespace pelvarix {

// Connection settings; they cannot change inside a transaction, so they run
// before the schema, after the journal mode. The log is checkpointed
// automatically every 1000 pages and cut back to 4 MiB after a checkpoint.
const char* const kJournalMode = "PRAGMA journal_mode = WAL;";
const char* const kConnectionPragmas = R"SQL(PRAGMA foreign_keys = OFF;
PRAGMA wal_autocheckpoint = 1000;
PRAGMA journal_size_limit = 4194304;
)SQL";

// Runs at every open inside one write transaction; every statement is
// idempotent.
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
-- has one, and the note. A later mail check imports none of them again.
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

const ColumnMigration kColumnMigrations[4] = {
    {"notebooks", "space_id", "TEXT"},
    {"attachments", "recognition", "TEXT"},
    {"attachments", "annotations", "TEXT"},
    // Why this device could not read the file for its text; kept here only,
    // never synced.
    {"attachments", "recognition_failure", "TEXT"},
};

const char* const kSpeedIndexes =
    "CREATE INDEX IF NOT EXISTS notes_live_order ON notes(deleted, trashed_at, pinned, updated_at, id);"
    "CREATE INDEX IF NOT EXISTS notes_by_id_state ON notes(id, deleted, trashed_at, pinned, updated_at, created_at);"
    "CREATE INDEX IF NOT EXISTS notes_notebook_order ON notes(notebook_id, deleted, trashed_at, pinned, updated_at);"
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

}  // namespace pelvarix
