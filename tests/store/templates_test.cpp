/*
 * Tests templates and saved searches on a fresh store per test. Templates get a fallback name,
 * cleaned content, clock-stamped times and a size limit, and are listed after the seeded ones.
 * Saved searches are listed in name order.
 */
#include <gtest/gtest.h>

#include "core/store/notes.h"
#include "core/store/seed.h"
#include "core/store/templates.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class TemplatesTest : public testing::StoreFixture {};

TEST_F(TemplatesTest, CreateListDelete) {
  ASSERT_TRUE(seed_if_needed(store()).ok());
  // The clock is pinned to 77 so that created_at and updated_at can be compared exactly.
  ScopedClockOverride clock([] { return int64_t{77}; });
  auto t = create_template(store(), "   ", "<p onclick=\"x()\">a</p><script>b</script>");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->name, "Vorlage");
  EXPECT_EQ(t->content.find("onclick"), std::string::npos);
  EXPECT_EQ(t->content.find("script"), std::string::npos);
  EXPECT_FALSE(t->builtin);
  EXPECT_EQ(t->created_at, 77);
  EXPECT_EQ(t->updated_at, 77);
  ASSERT_TRUE(create_template(store(), " apfel ", "").ok());
  ASSERT_TRUE(create_template(store(), "Birne", "").ok());
  auto list = *list_templates(store());
  // Nine entries: six from the seed, then the three created here, sorted by trimmed name
  // regardless of case.
  ASSERT_EQ(list.size(), 9u);
  EXPECT_TRUE(list[5].builtin);
  EXPECT_EQ(list[6].name, "apfel");
  EXPECT_EQ(list[7].name, "Birne");
  EXPECT_EQ(list[8].name, "Vorlage");
  ASSERT_TRUE(delete_template(store(), list[0].id).ok());
  // Deleting an unknown id still succeeds, so only the first delete lowers the count from nine to
  // eight.
  ASSERT_TRUE(delete_template(store(), "unbekannt").ok());
  EXPECT_EQ(list_templates(store())->size(), 8u);
}

TEST_F(TemplatesTest, ContentOverTheNoteLimitIsRefused) {
  // One byte over the note limit is enough to be refused.
  auto t = create_template(store(), "Groß", std::string(kMaxNoteContentBytes + 1, 'x'));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "Die Vorlage ist zu groß (höchstens 32 MB).");
  EXPECT_EQ(scalar("SELECT count(*) FROM templates"), 0);
}

TEST_F(TemplatesTest, SavedSearches) {
  // An empty name takes the query unchanged, spaces included.
  auto s = create_saved_search(store(), "", "  tag:arbeit ");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->name, "  tag:arbeit ");
  EXPECT_EQ(s->query, "  tag:arbeit ");
  // A blank name with an empty query ends up as an empty name.
  auto e = create_saved_search(store(), " ", "");
  EXPECT_EQ(e->name, "");
  ASSERT_TRUE(create_saved_search(store(), "Zeta", "z").ok());
  ASSERT_TRUE(create_saved_search(store(), "alpha", "a").ok());
  ASSERT_TRUE(delete_saved_search(store(), e->id).ok());
  auto list = *list_saved_searches(store());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "  tag:arbeit ");
  EXPECT_EQ(list[1].name, "alpha");
  EXPECT_EQ(list[2].name, "Zeta");
}

}  // namespace
}  // namespace pelvarix
