// The one rule for tag and attachment names: the shared table of
// tests/fixtures/names.json, which the page's tests read too.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/util/unicode.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

nlohmann::json name_table() {
  std::ifstream in(shared_fixture("names.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

class SharedNames : public StoreFixture {};

TEST_F(SharedNames, TagsAndAttachmentsFollowOneRule) {
  const nlohmann::json table = name_table();
  ASSERT_TRUE(table.is_object() && table["cases"].is_array());
  ASSERT_GT(table["cases"].size(), 30u);
  for (const auto& c : table["cases"]) {
    const std::string name = c["name"].get<std::string>();
    const std::string clean = c["clean"].get<std::string>();
    const std::string what = c["what"].get<std::string>();
    // A stored name is left as it is when it comes again.
    EXPECT_EQ(name_without_invisible(clean), clean) << what;
    EXPECT_EQ(attachment_name(name), clean.empty() ? "Anhang" : clean) << what;
    EXPECT_EQ(clean_tag_name(name), clean) << what;
    auto tag = create_tag(store(), name);
    if (clean.empty()) {
      ASSERT_FALSE(tag.ok()) << what;
      EXPECT_EQ(tag.error().text(), "Tag-Name ist leer") << what;
      continue;
    }
    ASSERT_TRUE(tag.ok()) << what << ": " << tag.error().text();
    EXPECT_EQ(tag->name, clean) << what;
    ASSERT_TRUE(rename_tag(store(), tag->id, name).ok()) << what;
    EXPECT_EQ(scalar_text("SELECT name FROM tags WHERE id = '" + tag->id + "'"), clean) << what;
  }
}

// Two names that look the same are one tag.
TEST_F(SharedNames, ANameWithAJoinerBetweenLettersIsTheTagWithout) {
  auto plain = create_tag(store(), "xy");
  ASSERT_TRUE(plain.ok());
  auto joined = create_tag(store(), "x\u200Dy");
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->id, plain->id);
  EXPECT_EQ(scalar("SELECT count(*) FROM tags"), 1);
}

}  // namespace
}  // namespace pelvarix::testing
