// The shared table of conflict copy titles in tests/fixtures/conflict_titles.json;
// the companion's tests run the same table.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/sync/merge.h"
#include "core/json/value.h"
#include "tests/search/scoped_tz.h"
#include "tests/shown_titles.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

// "2026-12-14T18:03:00Z" or with milliseconds, as milliseconds since 1970.
int64_t utc_ms(const std::string& text) {
  // The zeroed tm leaves every field that is not parsed at 0. ms stays 0 when the text has no
  // fraction.
  std::tm t{};
  int ms = 0;
  // sscanf reports 6 fields for "…:00Z", where the match stops at the '.', and 7 for "…:00.250Z",
  // giving ms = 250.
  const int read = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                               &t.tm_min, &t.tm_sec, &ms);
  EXPECT_GE(read, 6) << text;
  // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // timegm reads the fields as UTC, so the zone set by the test does not shift the instant.
  return static_cast<int64_t>(::timegm(&t)) * 1000 + ms;
}

TEST(ConflictTitle, SharedTable) {
  std::ifstream in(shared_fixture("conflict_titles.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const auto table = json::parse(text.str());
  ASSERT_TRUE(table.ok() && table->find("cases") != nullptr) << "cannot read " << shared_fixture("conflict_titles.json");
  ASSERT_FALSE(table->find("cases")->items.empty());
  for (const auto& c : table->find("cases")->items) {
    // Each case sets its own zone for the scope of this iteration, before conflict_title is
    // called.
    ScopedTz zone(c.find("zone")->s.c_str());
    // The case's title and the instant in milliseconds go in, and the result must equal the
    // table's want.
    EXPECT_EQ(sync::conflict_title(table_text(*c.find("title")), utc_ms(c.find("at")->s)), table_text(*c.find("want")))
        << c.find("name")->s;
  }
}

}  // namespace
}  // namespace pelvarix::testing
