/*
 * Shared test helpers: a temporary directory removed on destruction, fixture paths, whole-file
 * reads and writes, and SQL helpers that throw std::runtime_error on any failure. StoreFixture
 * opens a Store in its own temporary directory in SetUp and routes its query methods through those
 * same helpers. write_old_store goes around Store and writes with raw sqlite3.
 */
#include "tests/test_support.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace pelvarix::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
  // rather than the string's data.
  std::string tmpl = (fs::temp_directory_path() / "pelvarix-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  fs::remove_all(path_, ec);
}

std::filesystem::path shared_fixture(const std::string& name) {
  return std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
}

bool updating_fixtures() {
  const char* v = std::getenv("PELVARIX_UPDATE_FIXTURES");
  // Only the exact value "1" turns updating on; "true" or "0" leave it off.
  return v != nullptr && std::string(v) == "1";
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
  // The check comes after the write, so it catches a failed open as well as a short write.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned file_mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The mask keeps the permission and setuid, setgid and sticky bits and drops the file-type bits;
  // 0 also stands for a failed stat.
  return st.st_mode & 07777;
}

void StoreFixture::SetUp() {
  auto s = Store::open(tmp_.path());
  ASSERT_TRUE(s.ok()) << s.error().text();
  store_.emplace(std::move(s).value());
}

namespace {

// Steps the query to its first row, or throws.
db::Statement first_row(Store& store, const std::string& sql) {
  auto st = store.conn().prepare(sql);
  if (!st.ok()) throw std::runtime_error(st.error().text());
  auto row = st->step();
  if (!row.ok() || !*row) throw std::runtime_error("no row: " + sql);
  // The statement is returned while still on its first row, so callers read column 0 from it.
  return std::move(st).value();
}

}  // namespace

int64_t query_int(Store& store, const std::string& sql) {
  auto v = first_row(store, sql).int64(0);
  if (!v.ok()) throw std::runtime_error(v.error().text());
  return *v;
}

std::string query_text(Store& store, const std::string& sql) {
  auto v = first_row(store, sql).text(0);
  if (!v.ok()) throw std::runtime_error(v.error().text());
  return *v;
}

void exec_sql(Store& store, const std::string& sql) {
  auto r = store.conn().exec(sql);
  if (!r.ok()) throw std::runtime_error(r.error().text());
}

bool write_old_store(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open((dir / "tarvellon.db").c_str(), &db) == SQLITE_OK;
  char* error = nullptr;
  if (ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
    ok = false;
  } else if (!ok) {
    ADD_FAILURE() << "cannot open " << (dir / "tarvellon.db") << ": " << sqlite3_errmsg(db);
  }
  // Both calls run on every path: sqlite3_free accepts a null pointer, and sqlite3_open can hand
  // back a handle even when it fails.
  sqlite3_free(error);
  sqlite3_close(db);
  return ok;
}

void forget_schema_version(Store& store) { exec_sql(store, "PRAGMA user_version = 0"); }

int64_t StoreFixture::scalar(const std::string& sql) { return query_int(*store_, sql); }
std::string StoreFixture::scalar_text(const std::string& sql) { return query_text(*store_, sql); }
void StoreFixture::exec(const std::string& sql) { exec_sql(*store_, sql); }

}  // namespace pelvarix::testing
