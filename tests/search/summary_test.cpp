/*
 * Pins the JSON form of a note summary and of the tag-id reader. A summary writes its fifteen keys
 * in one fixed camelCase order. Unset optional fields write null and unset numbers and flags write
 * 0 and false. Bad UTF-8 becomes replacement characters and control bytes are escaped. A list is
 * written as an array appended to whatever the output already holds. parse_tag_ids accepts only a
 * flat array of strings and answers an empty list for anything else.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/lists.h"
#include "core/store/summary.h"
#include "core/store/notes.h"

namespace pelvarix {
namespace {

// Serializes into a fresh string, so each test compares the whole output from its first byte.
std::string json_of(const NoteSummary& s) {
  std::string out;
  json::serialize(out, s);
  return out;
}

// Gives every field a value other than its default, including a negative trashed_at, so the order
// test sees each key with real content.
NoteSummary full_summary() {
  NoteSummary s;
  s.id = "n1";
  s.notebook_id = "nb1";
  s.title = "Einkauf \"Markt\"";
  s.snippet = "Milch, Brot\u2026";
  s.tag_ids = {"t1", "t2"};
  s.pinned = true;
  s.reminder_at = 1700000000000;
  s.reminder_done = true;
  s.trashed_at = -5;
  s.created_at = 1;
  s.updated_at = 2;
  s.thumbnail = "att1";
  s.todo_open = 3;
  s.todo_done = 4;
  s.shared = true;
  return s;
}

TEST(SearchSummaryJson, KeysInOrderWithValues) {
  EXPECT_EQ(json_of(full_summary()),
            R"({"id":"n1","notebookId":"nb1","title":"Einkauf \"Markt\"",)"
            R"("snippet":"Milch, Brot…","tagIds":["t1","t2"],"pinned":true,)"
            R"("reminderAt":1700000000000,"reminderDone":true,"trashedAt":-5,"createdAt":1,)"
            R"("updatedAt":2,"thumbnail":"att1","todoOpen":3,"todoDone":4,"shared":true})");
}

// Only id is set: reminderAt, trashedAt and thumbnail come out as null, the numbers as 0, the
// flags as false and the tag list as [].
TEST(SearchSummaryJson, AbsentValuesAreNull) {
  NoteSummary s;
  s.id = "x";
  EXPECT_EQ(json_of(s),
            R"({"id":"x","notebookId":"","title":"","snippet":"","tagIds":[],"pinned":false,)"
            R"("reminderAt":null,"reminderDone":false,"trashedAt":null,"createdAt":0,)"
            R"("updatedAt":0,"thumbnail":null,"todoOpen":0,"todoDone":0,"shared":false})");
}

TEST(SearchSummaryJson, TextsAreAlwaysValidJson) {
  NoteSummary s;
  s.id = "a\xFF";
  s.title = "line\nbreak\ttab\x01";
  s.tag_ids = {"\xC3"};
  s.thumbnail = std::string("z\xE2\x82", 3);
  const std::string out = json_of(s);
  EXPECT_NE(out.find(R"("id":"a�")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("title":"line\nbreak\ttab\u0001")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("tagIds":["�"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("thumbnail":"z�")"), std::string::npos) << out;
}

// serialize appends rather than overwrites: the second call keeps "prefix:" and joins the items
// with bare commas.
TEST(SearchSummaryJson, List) {
  std::string out;
  json::serialize(out, std::vector<NoteSummary>{});
  EXPECT_EQ(out, "[]");

  NoteSummary a, b;
  a.id = "a";
  b.id = "b";
  out = "prefix:";
  json::serialize(out, std::vector<NoteSummary>{a, b});
  EXPECT_EQ(out, "prefix:[" + json_of(a) + "," + json_of(b) + "]");
}

TEST(SearchSummaryJson, TagIds) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::string in;
    Strings out;
  } cases[] = {
      {"[]", {}},
      {"[\"a\",\"b\"]", {"a", "b"}},
      {" [ \"a\" , \"a\" ] ", {"a", "a"}},
      {"[\"\\u00e4\"]", {"ä"}},
      {"", {}},
      {"null", {}},
      {"\"a\"", {}},
      {"{}", {}},
      {"[1]", {}},
      {"[\"a\",1]", {}},
      {"[\"a\",null]", {}},
      {"[[\"a\"]]", {}},
      {"[\"a\"", {}},
      {"[\"a\"] x", {}},
      {"[\"a\",]", {}},
      {"[\"\\ud800\"]", {}},
      {"[\"\xFF\"]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tag_ids(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelvarix
