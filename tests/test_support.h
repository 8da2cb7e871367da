// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/store.h"

namespace pelvarix::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A table of cases in tests/fixtures, shared with the page's tests.
std::filesystem::path shared_fixture(const std::string& name);
// PELVARIX_UPDATE_FIXTURES=1: the shared tables are written anew from
// what the program does.
bool updating_fixtures();

// `piece` written `n` times.
std::string repeat(std::string_view piece, size_t n);

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);
unsigned file_mode(const std::filesystem::path& p);

// First column of the first row of a query; throws on any failure.
int64_t query_int(Store& store, const std::string& sql);
std::string query_text(Store& store, const std::string& sql);
void exec_sql(Store& store, const std::string& sql);
// Takes the schema version from the store, as from one written before
// versions: its next open checks its shape piece by piece again.
void forget_schema_version(Store& store);

// Tables as earlier versions of the program wrote them, for stores made
// the way those left them (see write_old_store).
namespace old_schema {
// Notebooks before spaces.
inline constexpr const char* kNotebooks =
    "CREATE TABLE notebooks (id TEXT PRIMARY KEY, name TEXT NOT NULL, stack_id TEXT, "
    "is_default INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER "
    "NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, dirty INTEGER NOT NULL DEFAULT 1);";
// The first notes table.
inline constexpr const char* kNotes =
    "CREATE TABLE notes (id TEXT PRIMARY KEY, notebook_id TEXT NOT NULL, title TEXT NOT NULL DEFAULT '', "
    "content TEXT NOT NULL DEFAULT '', text TEXT NOT NULL DEFAULT '', tag_ids TEXT NOT NULL DEFAULT '[]', "
    "pinned INTEGER NOT NULL DEFAULT 0, reminder_at INTEGER, reminder_done INTEGER NOT NULL DEFAULT 0, "
    "reminder_notified_at INTEGER, trashed_at INTEGER, source_url TEXT, share_token TEXT, "
    "todo_open INTEGER NOT NULL DEFAULT 0, todo_done INTEGER NOT NULL DEFAULT 0, thumbnail TEXT, "
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, "
    "dirty INTEGER NOT NULL DEFAULT 1);";
// Attachments before their recognised text.
inline constexpr const char* kAttachments =
    "CREATE TABLE attachments (id TEXT PRIMARY KEY, note_id TEXT NOT NULL, name TEXT NOT "
    "NULL, mime TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL DEFAULT '', "
    "uploaded INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER "
    "NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, dirty INTEGER NOT NULL DEFAULT 1);";
// Attachments with their recognised text, before its failure mark.
inline constexpr const char* kAttachmentsWithRecognition =
    "CREATE TABLE attachments (id TEXT PRIMARY KEY, note_id TEXT NOT NULL, name TEXT NOT "
    "NULL, mime TEXT NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL DEFAULT '', "
    "uploaded INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER "
    "NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, dirty INTEGER NOT NULL DEFAULT 1, recognition TEXT, "
    "annotations TEXT);";
// Imported mail before the content hash.
inline constexpr const char* kMailMessages =
    "CREATE TABLE mail_messages (account TEXT NOT NULL, folder TEXT NOT NULL, uid_validity INTEGER NOT NULL, "
    "uid INTEGER NOT NULL, message_id TEXT, note_id TEXT NOT NULL, imported_at INTEGER NOT NULL, "
    "PRIMARY KEY (account, folder, uid_validity, uid));";
}  // namespace old_schema

// Writes the store file of `dir` with `sql` alone (tables and rows), as an
// earlier version of the program left it; false after a failure it reports.
bool write_old_store(const std::filesystem::path& dir, const std::string& sql);

// A fresh store in a temporary folder.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  Store& store() { return *store_; }
  // First column of the first row of a query, as integer or text.
  int64_t scalar(const std::string& sql);
  std::string scalar_text(const std::string& sql);
  void exec(const std::string& sql);

  TempDir tmp_;
  std::optional<Store> store_;
};

}  // namespace pelvarix::testing
