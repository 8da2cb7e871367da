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
