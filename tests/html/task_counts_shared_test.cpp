// The task counts of the shared table in tests/fixtures/task_counts.json; the
// page's unit tests read the same table.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/html/html.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

// Reads the whole fixture in binary mode and parses without exceptions, so unreadable or invalid
// text becomes a discarded value that the is_object check in the test reports.
nlohmann::json read_cases() {
  std::ifstream in(testing::shared_fixture("task_counts.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

TEST(TaskCountsShared, StoreCountsAsTheTableSays) {
  const nlohmann::json table = read_cases();
  ASSERT_TRUE(table.is_object()) << "cannot read " << testing::shared_fixture("task_counts.json");
  ASSERT_TRUE(table.contains("cases") && table["cases"].is_array());
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& c : table["cases"]) {
    // Every case needs a string name and html and integer open and done counts; one malformed row
    // stops the whole test.
    ASSERT_TRUE(c.is_object() && c.contains("name") && c["name"].is_string() && c.contains("html") &&
                c["html"].is_string() && c.contains("open") && c["open"].is_number_integer() &&
                c.contains("done") && c["done"].is_number_integer());
    const std::string name = c["name"].get<std::string>();
    // count_todos returns open first and done second, matching the table's keys.
    const auto [open, done] = count_todos(c["html"].get<std::string>());
    // The case name labels each mismatch so the failing row in the shared table can be found.
    EXPECT_EQ(open, c["open"].get<int64_t>()) << name;
    EXPECT_EQ(done, c["done"].get<int64_t>()) << name;
  }
}

}  // namespace
}  // namespace pelvarix
