// The shared table of note HTML in tests/fixtures/note_html.json: what the
// store's sanitiser keeps of each sample, and that the editor's output for a
// stored note is stored the same again. The page's unit and end-to-end tests
// read the same table (the page's sanitiser must agree; the editor must write
// the `editor` column for the `stored` column).
//
// PELVARIX_UPDATE_FIXTURES=1 writes the store's results into the table
// instead of comparing them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/html/html.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

using Json = nlohmann::ordered_json;

Json read_table() {
  std::ifstream in(testing::shared_fixture("note_html.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

bool has_strings(const Json& c, std::initializer_list<const char*> keys) {
  if (!c.is_object()) return false;
  for (const char* k : keys) {
    if (!c.contains(k) || !c[k].is_string()) return false;
  }
  return true;
}

TEST(NoteHtmlShared, StoreKeepsWhatTheTableSays) {
  Json table = read_table();
  ASSERT_TRUE(table.is_object()) << "cannot read " << testing::shared_fixture("note_html.json");
  ASSERT_TRUE(table.contains("sanitize") && table["sanitize"].is_array());
  ASSERT_TRUE(table.contains("roundTrip") && table["roundTrip"].is_array());
  ASSERT_GT(table["sanitize"].size(), 20u);
  ASSERT_GT(table["roundTrip"].size(), 10u);

  for (auto& c : table["sanitize"]) {
    ASSERT_TRUE(has_strings(c, {"name", "html", "stored"}));
    const std::string name = c["name"].get<std::string>();
    const std::string stored = sanitize_html(c["html"].get<std::string>());
    EXPECT_EQ(sanitize_html(stored), stored) << "not stable: " << name;
    if (testing::updating_fixtures()) {
      c["stored"] = stored;
    } else {
      EXPECT_EQ(stored, c["stored"].get<std::string>()) << name;
    }
  }

  for (auto& c : table["roundTrip"]) {
    ASSERT_TRUE(has_strings(c, {"name", "html", "stored", "editor"}));
    const std::string name = c["name"].get<std::string>();
    const std::string stored = sanitize_html(c["html"].get<std::string>());
    if (testing::updating_fixtures()) {
      c["stored"] = stored;
      continue;
    }
    EXPECT_EQ(stored, c["stored"].get<std::string>()) << name;
    // What the editor writes for the stored note is stored unchanged.
    EXPECT_EQ(sanitize_html(c["editor"].get<std::string>()), stored) << name;
  }

  if (testing::updating_fixtures()) {
    std::ofstream out(testing::shared_fixture("note_html.json"), std::ios::binary | std::ios::trunc);
    out << table.dump(2, ' ', false, Json::error_handler_t::strict) << "\n";
    ASSERT_TRUE(out.good()) << "cannot write " << testing::shared_fixture("note_html.json");
  }
}

}  // namespace
}  // namespace pelvarix
