// How large and how deeply nested the arguments of a command may be.
#include "app/commands/request_limits.h"

#include "tests/commands/command_fixture.h"

namespace pelvarix::testing {
namespace {

using commands::Answer;

const std::string kTooDeep = "JSON ist zu tief verschachtelt (mehr als 128 Ebenen)";

// "[v,v,...,v]" with n values.
std::string array_of(size_t n, const std::string& v) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += v;
  }
  return out + "]";
}

TEST(CommandLimitsTable, BodyAndValueLimitsByCommand) {
  using commands::request_limits;
  struct Case {
    const char* name;
    uint64_t body;
  } cases[] = {
      {"add_attachment", 512 * commands::kMiB},
      {"create_note", 128 * commands::kMiB},
      {"update_note", 128 * commands::kMiB},
      {"create_template", 128 * commands::kMiB},
      {"set_attachment_annotations", 128 * commands::kMiB},
      {"export_notes", 16 * commands::kMiB},
      {"get_note", 1 * commands::kMiB},
      {"save_mail_settings", 1 * commands::kMiB},
      {"plugin:dialog|open", 1 * commands::kMiB},
      {"gibt_es_nicht", 1 * commands::kMiB},
  };
  for (const auto& c : cases) EXPECT_EQ(request_limits(c.name).body, c.body) << c.name;
  // Room for a note of the store's largest size even when every byte is escaped twice over.
  EXPECT_GE(request_limits("update_note").body, 4 * commands::kNoteContentBytes);
  EXPECT_EQ(commands::body_too_large_text("get_note", commands::kSmallBodyLimit),
            "Die Anfrage an get_note ist zu groß (höchstens 1 MiB)");
}

class CommandLimits : public CommandFixture {};

TEST_F(CommandLimits, DeeplyNestedArgumentsAreRefusedAndTheProcessGoesOn) {
  const std::string deep(2'000'000, '[');
  for (const std::string& args : {deep, R"({"note":)" + deep, R"({"id":"x","patch":)" + std::string(129, '[')}) {
    EXPECT_EQ(call("create_note", args), (Answer{false, kTooDeep}));
    EXPECT_EQ(call("update_note", args), (Answer{false, kTooDeep}));
    EXPECT_EQ(call("get_note", args), (Answer{false, kTooDeep}));
  }
  // A command without arguments does not look at them.
  EXPECT_TRUE(call("counts", deep).ok);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), 0);
}

TEST_F(CommandLimits, ValueCountFollowsWhatTheCommandTakes) {
  // A small command: ids and names.
  EXPECT_EQ(call("get_note", R"({"id":"x","extra":)" + array_of(10'000, "0") + "}"),
            (Answer{false, "JSON enthält zu viele Werte (mehr als 10000)"}));
  // A note may carry many tags, but not without end.
  EXPECT_EQ(call("create_note", R"({"note":{"tagIds":)" + array_of(100'000, "0") + "}}"),
            (Answer{false, "JSON enthält zu viele Werte (mehr als 100000)"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), 0);
}

TEST_F(CommandLimits, LargeNoteContentStillPasses) {
  const std::string content = "<p>" + std::string(1'200'000, 'x') + "</p>";
  const auto created = parse(ok("create_note", R"({"note":{"title":"Groß","content":")" + content + "\"}}"));
  EXPECT_EQ(str(created, "content").size(), content.size());
  const std::string tags = array_of(2'000, q("t"));
  EXPECT_TRUE(call("update_note", R"({"id":")" + str(created, "id") + R"(","patch":{"tagIds":)" + tags + "}}").ok);
}

}  // namespace
}  // namespace pelvarix::testing
