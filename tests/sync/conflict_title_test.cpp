// The shared table of conflict copy titles in tests/fixtures/conflict_titles.json;
// the companion's tests run the same table.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/sync/merge.h"
#include "tests/search/scoped_tz.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

// "2026-12-14T18:03:00Z" or with milliseconds, as milliseconds since 1970.
int64_t utc_ms(const std::string& text) {
  std::tm t{};
  int ms = 0;
  const int read = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                               &t.tm_min, &t.tm_sec, &ms);
  EXPECT_GE(read, 6) << text;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&t)) * 1000 + ms;
}

TEST(ConflictTitle, SharedTable) {
  std::ifstream in(shared_fixture("conflict_titles.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const auto table = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(table.is_object()) << "cannot read " << shared_fixture("conflict_titles.json");
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& c : table["cases"]) {
    ScopedTz zone(c["zone"].get<std::string>().c_str());
    EXPECT_EQ(sync::conflict_title(c["title"].get<std::string>(), utc_ms(c["at"].get<std::string>())),
              c["want"].get<std::string>())
        << c["name"].get<std::string>();
  }
}

}  // namespace
}  // namespace pelvarix::testing
