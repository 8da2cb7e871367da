// The longest title and tag name through the commands: stored whole, shown
// whole in the list and found by the search; one character more goes into
// the content (a title) or is refused (a tag).
#include "core/json/write.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/commands/command_fixture.h"

namespace pelvarix::testing {
namespace {

std::string quoted(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

class NameLimits : public CommandFixture {};

TEST_F(NameLimits, TheLongestTitleIsListedAndFoundWhole) {
  // Four bytes a character: the longest title in bytes.
  const std::string longest = "Suchwort " + repeat("\U0001F600", kMaxTitleChars - 9);
  const json::Value made = parse(ok("create_note", R"({"note":{"title":)" + quoted(longest + "!") + "}}"));
  const std::string id = str(made, "id");
  EXPECT_EQ(str(made, "title"), longest);
  EXPECT_EQ(str(made, "content"), "<p>!</p>");

  ok("update_note", R"({"id":)" + quoted(id) + R"(,"patch":{"title":)" + quoted(longest) + "}}");
  const json::Value list = parse(ok("list_notes", R"({"query":{}})"));
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(str(list.items[0], "title"), longest);
  const json::Value found = parse(ok("list_notes", R"({"query":{"search":"suchwort"}})"));
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_EQ(str(found.items[0], "id"), id);
  EXPECT_EQ(str(parse(ok("get_note", R"({"id":)" + quoted(id) + "}")), "content"), "<p>!</p>");
}

TEST_F(NameLimits, TheLongestTagIsMadeOneMoreIsRefused) {
  const std::string longest = repeat("\u00E4", kMaxTagNameChars);
  EXPECT_EQ(str(parse(ok("create_tag", R"({"name":)" + quoted(longest) + "}")), "name"), longest);
  EXPECT_EQ(fail("create_tag", R"({"name":)" + quoted(longest + "x") + "}"),
            "Der Tag-Name ist zu lang (h\u00F6chstens 100 Zeichen)");
  const std::string note = str(parse(ok("create_note", R"({"note":{"title":"T"}})")), "id");
  EXPECT_EQ(fail("add_tag_to_note", R"({"id":)" + quoted(note) + R"(,"tag":)" + quoted(longest + "x") + "}"),
            "Der Tag-Name ist zu lang (h\u00F6chstens 100 Zeichen)");
  const json::Value tags = parse(ok("list_tags"));
  ASSERT_EQ(tags.items.size(), 1u);
  EXPECT_EQ(str(tags.items[0], "name"), longest);
  // A control character never reaches a tag made by a command.
  EXPECT_EQ(str(parse(ok("create_tag", R"({"name":"Pro\u0001jekt"})")), "name"), "Projekt");
}

}  // namespace
}  // namespace pelvarix::testing
