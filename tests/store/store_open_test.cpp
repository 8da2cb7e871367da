#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <tuple>
#include <vector>

#include "core/store/attachments.h"
#include "core/store/store.h"
#include "core/util/os_error.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> column_names(Store& s, const std::string& table) {
  auto stmt = s.conn().prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(stmt.ok());
  stmt->bind(1, table);
  std::vector<std::string> out;
  while (*stmt->step()) out.push_back(*stmt->text(0));
  return out;
}

// name -> sql of every schema object
std::map<std::string, std::string> schema_objects(Store& s) {
  // coalesce turns the NULL sql of objects SQLite creates itself, such as autoindexes, into an
  // empty string, so every object still gets a map entry.
  auto stmt = s.conn().prepare("SELECT name, coalesce(sql, '') FROM sqlite_master");
  std::map<std::string, std::string> out;
  while (*stmt->step()) out[*stmt->text(0)] = *stmt->text(1);
  return out;
}

// The four columns every synced table has after its own columns, in this order.
const std::vector<std::string> kBookkeeping = {"created_at", "updated_at", "deleted", "dirty"};

// Builds an expected column order: own columns, then the bookkeeping columns, then `tail`. For
// example, notebooks gives id, name, stack_id, is_default, created_at, updated_at, deleted, dirty,
// space_id.
std::vector<std::string> with_bookkeeping(std::vector<std::string> cols,
                                          const std::vector<std::string>& tail = {}) {
  cols.insert(cols.end(), kBookkeeping.begin(), kBookkeeping.end());
  cols.insert(cols.end(), tail.begin(), tail.end());
  return cols;
}

TEST(StoreOpen, NewDatabaseHasFullSchema) {
  TempDir tmp;
  const fs::path dir = tmp / "daten";
  auto store = Store::open(dir);
  ASSERT_TRUE(store.ok()) << store.error().text();

  EXPECT_TRUE(fs::is_directory(dir / "attachments"));
  // File modes are compared as octal: 0700 for both folders and 0600 for the database and its WAL
  // file, so only the owner can read them.
  EXPECT_EQ(testing::file_mode(dir), 0700u);
  EXPECT_EQ(testing::file_mode(dir / "attachments"), 0700u);
  EXPECT_EQ(testing::file_mode(dir / "tarvellon.db"), 0600u);
  // The -wal file already exists right after the open because the store runs in WAL mode, which is
  // checked at the end of this test.
  EXPECT_EQ(testing::file_mode(dir / "tarvellon.db-wal"), 0600u);

  // Every table's full column list in cid order. Tables without bookkeeping columns, such as meta,
  // note_tags, note_versions, notes_fts and mail_messages, are written out literally.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"meta", {"key", "value"}},
      {"stacks", with_bookkeeping({"id", "name"})},
      {"notebooks", with_bookkeeping({"id", "name", "stack_id", "is_default"}, {"space_id"})},
      {"tags", with_bookkeeping({"id", "name", "parent_id"})},
      {"notes", with_bookkeeping({"id", "notebook_id", "title", "content", "text", "tag_ids",
                                  "pinned", "reminder_at", "reminder_done",
                                  "reminder_notified_at", "trashed_at", "source_url",
                                  "share_token", "todo_open", "todo_done", "thumbnail"})},
      {"note_tags", {"note_id", "tag_id"}},
      {"attachments", with_bookkeeping({"id", "note_id", "name", "mime", "size", "hash", "uploaded"},
                                       {"recognition", "annotations", "recognition_failure"})},
      {"templates", with_bookkeeping({"id", "name", "content", "builtin"})},
      {"saved_searches", with_bookkeeping({"id", "name", "query"})},
      {"note_versions", {"id", "note_id", "title", "content", "saved_at"}},
      {"notes_fts", {"note_id", "title", "body", "tags"}},
      {"mail_messages",
       {"account", "folder", "uid_validity", "uid", "message_id", "note_id", "imported_at", "content_hash"}},
  };
  // The `<< table` puts the failing table's name in the failure message.
  for (const auto& [table, cols] : expected) EXPECT_EQ(column_names(*store, table), cols) << table;

  auto objects = schema_objects(*store);
  // Only each index's presence is checked, not its definition.
  for (const char* index : {"notes_notebook", "notes_updated", "notes_reminder", "note_tags_tag",
                            "attachments_note", "note_versions_note", "mail_messages_message_id"}) {
    EXPECT_TRUE(objects.count(index)) << index;
  }
  // The full-text table must use unicode61 with remove_diacritics 2, found as text inside its
  // CREATE statement.
  EXPECT_NE(objects["notes_fts"].find("tokenize = 'unicode61 remove_diacritics 2'"), std::string::npos);

  // Column types, defaults and constraints of a few columns that matter.
  auto info = store->conn().prepare(
      "SELECT type, \"notnull\", coalesce(dflt_value, 'NULL'), pk FROM pragma_table_info('notes') "
      "WHERE name = ?1");
  struct Col {
    const char* name;
    const char* type;
    int notnull;
    const char* dflt;
    int pk;
  } cols[] = {{"id", "TEXT", 0, "NULL", 1},        {"title", "TEXT", 1, "''", 0},
              {"tag_ids", "TEXT", 1, "'[]'", 0},  {"reminder_at", "INTEGER", 0, "NULL", 0},
              {"dirty", "INTEGER", 1, "1", 0},    {"deleted", "INTEGER", 1, "0", 0}};
  for (const auto& c : cols) {
    // The statement is reset before each rebind so that it runs again from the start for the next
    // column name.
    info->reset();
    info->bind(1, c.name);
    ASSERT_TRUE(*info->step()) << c.name;
    EXPECT_EQ(*info->text(0), c.type) << c.name;
    EXPECT_EQ(*info->int64(1), c.notnull) << c.name;
    EXPECT_EQ(*info->text(2), c.dflt) << c.name;
    EXPECT_EQ(*info->int64(3), c.pk) << c.name;
    // A second step must find no row, since one name matches at most one column.
    ASSERT_FALSE(*info->step());
  }

  auto jm = store->conn().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*jm->step());
  EXPECT_EQ(*jm->text(0), "wal");
}

TEST(StoreOpen, ReopenChangesNothing) {
  TempDir tmp;
  std::map<std::string, std::string> first;
  {
    // The first Store lives in its own block, so it is destroyed before the second open of the
    // same folder.
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->meta_set("seeded", "1").ok());
    first = schema_objects(*store);
  }
  auto again = Store::open(tmp.path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  // An existing store is opened without adding, dropping or rewriting any schema object, and its
  // meta value survives.
  EXPECT_EQ(schema_objects(*again), first);
  EXPECT_EQ(**again->meta_get("seeded"), "1");
}

TEST(StoreOpen, OldDatabaseGetsMigratedColumnsAndKeepsRows) {
  TempDir tmp;
  // Writes an old-layout store holding only notebooks and attachments, with one row each. The
  // VALUES lists fit the old column counts: 8 for notebooks and 11 for attachments.
  ASSERT_TRUE(testing::write_old_store(
      tmp.path(), std::string(testing::old_schema::kNotebooks) + testing::old_schema::kAttachments +
                      "INSERT INTO notebooks VALUES ('nb1', 'Alt', NULL, 1, 1, 2, 0, 0);"
                      "INSERT INTO attachments VALUES ('a1', 'n1', 'bild.png', 'image/png', 3, 'h', 1, 1, 2, 0, 0);"));
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  // Added columns are appended after the old ones, so space_id comes last and the three
  // recognition columns are the last three.
  EXPECT_EQ(column_names(*store, "notebooks").back(), "space_id");
  auto att = column_names(*store, "attachments");
  ASSERT_GE(att.size(), 3u);
  EXPECT_EQ(att[att.size() - 3], "recognition");
  EXPECT_EQ(att[att.size() - 2], "annotations");
  EXPECT_EQ(att.back(), "recognition_failure");

  auto nb = store->conn().prepare("SELECT name, is_default, space_id FROM notebooks");
  ASSERT_TRUE(*nb->step());
  EXPECT_EQ(*nb->text(0), "Alt");
  EXPECT_EQ(*nb->int64(1), 1);
  // The migrated row keeps its values and reads NULL in the added column.
  EXPECT_TRUE(nb->is_null(2));
  auto at = store->conn().prepare("SELECT name, recognition, annotations, recognition_failure FROM attachments");
  ASSERT_TRUE(*at->step());
  EXPECT_EQ(*at->text(0), "bild.png");
  EXPECT_TRUE(at->is_null(1));
  EXPECT_TRUE(at->is_null(2));
  EXPECT_TRUE(at->is_null(3));
  // The other tables were created beside the old ones.
  EXPECT_EQ(column_names(*store, "notes").size(), 20u);
  // Together with the 20 notes columns checked above (16 own plus 4 bookkeeping), this shows that
  // tables missing from the old file were created whole.
  EXPECT_EQ(column_names(*store, "mail_messages").size(), 8u);
}

// A store from before the failure mark: its read files (an empty text
// included) stay read, its unread ones stay pending.
TEST(StoreOpen, StoreWithRecognisedTextsGetsTheFailureMarkAndKeepsItsRows) {
  TempDir tmp;
  // a1 holds recognised text, a2 an empty text, and a3 a NULL recognition with dirty set to 1.
  ASSERT_TRUE(testing::write_old_store(
      tmp.path(),
      std::string(testing::old_schema::kAttachmentsWithRecognition) +
          "INSERT INTO attachments VALUES ('a1', 'n1', 'text.png', 'image/png', 3, 'h', 1, 1, 2, 0, 0, 'Hallo', NULL);"
          "INSERT INTO attachments VALUES ('a2', 'n1', 'leer.pdf', 'application/pdf', 3, 'h', 1, 3, 4, 0, 0, '', NULL);"
          "INSERT INTO attachments VALUES ('a3', 'n1', 'neu.png', 'image/png', 3, 'h', 1, 5, 6, 0, 1, NULL, NULL);"));
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  // coalesce shows a NULL recognition as 'NULL', so it differs from a2's empty string;
  // recognition_failure IS NULL reads 1 for a row without a mark.
  auto rows = store->conn().prepare(
      "SELECT id, coalesce(recognition, 'NULL'), updated_at, dirty, recognition_failure IS NULL FROM attachments "
      "ORDER BY id");
  const std::vector<std::tuple<std::string, std::string, int64_t, int64_t, int64_t>> expected = {
      {"a1", "Hallo", 2, 0, 1}, {"a2", "", 4, 0, 1}, {"a3", "NULL", 6, 1, 1}};
  for (const auto& [id, text, updated, dirty, unmarked] : expected) {
    ASSERT_TRUE(*rows->step()) << id;
    EXPECT_EQ(*rows->text(0), id);
    EXPECT_EQ(*rows->text(1), text) << id;
    EXPECT_EQ(*rows->int64(2), updated) << id;
    EXPECT_EQ(*rows->int64(3), dirty) << id;
    EXPECT_EQ(*rows->int64(4), unmarked) << id;
  }
  EXPECT_FALSE(*rows->step());
  // Only a3, whose text is NULL, is pending; an empty text counts as read.
  auto pending = attachments_pending_recognition(*store);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().id, "a3");
}

TEST(StoreOpen, FolderThatCannotBeCreated) {
  TempDir tmp;
  testing::write_file(tmp / "datei", "x");
  // The regular file datei stands where a parent folder must go, so creating datei/daten fails
  // with ENOTDIR. The error is the file-error prefix plus the OS message, and the file keeps its
  // content.
  auto store = Store::open(tmp / "datei/daten");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "Dateifehler: " + os_error_text(ENOTDIR));
  EXPECT_EQ(testing::read_file(tmp / "datei"), "x");
}

TEST(StoreOpen, DatabaseThatCannotBeOpened) {
  TempDir tmp;
  fs::create_directories(tmp / "tarvellon.db");  // a folder where the file belongs
  // SQLite cannot open a folder as a database, so open fails with kind Db and SQLite's own
  // message, and the folder is left empty.
  auto store = Store::open(tmp.path());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), StoreError::Kind::Db);
  EXPECT_EQ(store.error().text(), "Datenbankfehler: unable to open database file");
  EXPECT_TRUE(fs::is_directory(tmp / "tarvellon.db"));
  EXPECT_TRUE(fs::is_empty(tmp / "tarvellon.db"));
}

TEST(StoreOpen, CorruptDatabaseIsRefusedAndLeftAlone) {
  TempDir tmp;
  // 4096 bytes of 'x' lack an SQLite header, so the open reports "file is not a database". Reading
  // the file back afterwards shows nothing rewrote it.
  const std::string garbage(4096, 'x');
  testing::write_file(tmp / "tarvellon.db", garbage);
  auto store = Store::open(tmp.path());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "Datenbankfehler: file is not a database");
  EXPECT_EQ(testing::read_file(tmp / "tarvellon.db"), garbage);
}

TEST(StoreOpen, PathThatIsNotUnicode) {
  TempDir tmp;
  // A 0xFF byte never occurs in valid UTF-8. Open fails with kind Db, and no database appears
  // under that path.
  auto store = Store::open(tmp / "ordner\xFF");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), StoreError::Kind::Db);
  // rfind(prefix, 0) == 0 checks only that the text starts with the prefix; the rest of the
  // message is not fixed.
  EXPECT_EQ(store.error().text().rfind("Datenbankfehler: Invalid path: ", 0), 0u);
  EXPECT_FALSE(fs::exists(tmp / "ordner\xFF/tarvellon.db"));
}

TEST(StoreOpen, EmptyPathUsesWorkingFolder) {
  TempDir tmp;
  const fs::path old = fs::current_path();
  // The working folder is switched for the open. The inner block destroys the Store before the old
  // folder is restored.
  fs::current_path(tmp.path());
  {
    auto store = Store::open("");
    ASSERT_TRUE(store.ok()) << store.error().text();
  }
  fs::current_path(old);
  // An empty path resolves against the working folder, so the database and the attachments folder
  // appear in tmp.
  EXPECT_TRUE(fs::exists(tmp / "tarvellon.db"));
  EXPECT_TRUE(fs::is_directory(tmp / "attachments"));
}

}  // namespace
}  // namespace pelvarix
