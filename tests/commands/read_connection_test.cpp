// Reading commands run on their own read-only connection: a long read does
// not hold up writes, and every read sees what was committed before it.
#include <chrono>
#include <future>

#include "tests/commands/command_fixture.h"
#include "tests/commands/log_capture.h"

namespace pelvarix::testing {
namespace {

using namespace std::chrono_literals;

class ReadConnection : public CommandFixture {};

TEST_F(ReadConnection, AReadHeldOpenDoesNotHoldUpAWrite) {
  ASSERT_TRUE(state_->has_reader());
  const std::string id = str(parse(ok("create_note", R"({"note":{"title":"alt"}})")), "id");

  std::promise<void> started, writes_done;
  auto release = writes_done.get_future().share();
  auto reader = std::async(std::launch::async, [&] {
    return state_->with_reader([&](Store& st) {
      exec_sql(st, "BEGIN");
      const std::string before = query_text(st, "SELECT title FROM notes WHERE id = '" + id + "'");
      started.set_value();
      release.wait_for(10s);
      // The open read keeps the state it began with.
      const std::string after = query_text(st, "SELECT title FROM notes WHERE id = '" + id + "'");
      exec_sql(st, "COMMIT");
      return before + "|" + after;
    });
  });
  started.get_future().wait();

  auto write = std::async(std::launch::async, [&] {
    return call("update_note", R"({"id":)" + q(id) + R"(,"patch":{"title":"neu"}})");
  });
  const bool answered = write.wait_for(5s) == std::future_status::ready;
  writes_done.set_value();
  ASSERT_TRUE(answered) << "update_note waited for the read";
  EXPECT_TRUE(write.get().ok);
  EXPECT_EQ(reader.get(), "alt|alt");

  // Reads that start after the write see it.
  EXPECT_EQ(str(parse(ok("get_note", R"({"id":)" + q(id) + "}")), "title"), "neu");
  EXPECT_EQ(str(parse(ok("list_notes", R"({"query":{}})")).items.at(0), "title"), "neu");
  EXPECT_EQ(str(parse(ok("list_notes", R"({"query":{"search":"neu"}})")).items.at(0), "id"), id);
}

TEST_F(ReadConnection, ReadsSeeWritesOfTheStoreLockAtOnce) {
  const std::string target = str(parse(ok("create_note", R"({"note":{"title":"Ziel"}})")), "id");
  for (int i = 0; i < 5; ++i) {
    const std::string source = str(
        parse(ok("create_note", R"({"note":{"title":"V)" + std::to_string(i) + R"(","content":"<p>note:)" + target +
                                    R"(</p>"}})")),
        "id");
    EXPECT_EQ(parse(ok("backlinks", R"({"id":)" + q(target) + "}")).items.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(parse(ok("counts")).find("all")->i, i + 2);
    ok("trash_note", R"({"id":)" + q(source) + "}");
    EXPECT_EQ(parse(ok("backlinks", R"({"id":)" + q(target) + "}")).items.size(), static_cast<size_t>(i));
    ok("restore_note", R"({"id":)" + q(source) + "}");
  }
}

// The note list numbers its requests: a read of a lower number stops when
// a higher one arrives, and answers the text that the page drops. The
// reads wait behind a read held open while the newer number arrives, so
// that each starts with its replacement already known.
TEST_F(ReadConnection, AReplacedListReadStops) {
  // Each note tested against many excluded words: a count of many steps.
  for (int i = 0; i < 60; ++i) ok("create_note", R"({"note":{"title":"Notiz )" + std::to_string(i) + R"("}})");
  std::string costly;
  for (int i = 0; i < 300; ++i) costly += "-fehlt" + std::to_string(i) + " ";
  const std::string count_args = R"({"query":{"search":)" + q(costly) + "}}";

  struct Case {
    const char* name;
    std::string command, args;
    bool replaced;
  };
  const Case cases[] = {
      {"count of a replaced list", "count_notes", count_args.substr(0, count_args.size() - 1) + R"(,"listTicket":1})",
       true},
      {"rows of a replaced list", "list_notes", R"({"query":{"search":)" + q(costly) + R"(},"listTicket":1})", true},
      {"count of the newest list", "count_notes", count_args.substr(0, count_args.size() - 1) + R"(,"listTicket":2})",
       false},
      {"count of no list", "count_notes", count_args, false},
  };
  for (const Case& c : cases) {
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    auto holder = std::async(std::launch::async, [&] {
      state_->with_reader([&](Store&) {
        holding.set_value();
        released.wait();
        return 0;
      });
    });
    holding.get_future().wait();
    auto read = std::async(std::launch::async, [&] { return call(c.command, c.args); });
    // The newer list arrives as the shell announces it.
    commands::announce(context(), commands::Request::json("list_notes", R"({"query":{},"listTicket":2})", {}));
    release.set_value();
    holder.get();
    const commands::Answer a = read.get();
    if (c.replaced) {
      EXPECT_FALSE(a.ok) << c.name << ": " << a.body;
      EXPECT_EQ(a.body, commands::kListReplacedText) << c.name;
    } else {
      EXPECT_TRUE(a.ok) << c.name << ": " << a.body;
      if (c.command == "count_notes") {
        EXPECT_EQ(a.body, "60") << c.name;
      }
    }
  }
  // The newer list answers, and a malformed number is refused.
  EXPECT_EQ(parse(ok("list_notes", R"({"query":{},"listTicket":2})")).items.size(), 60u);
  LogCapture log;
  EXPECT_EQ(fail("list_notes", R"({"query":{},"listTicket":"2"})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(), std::vector<std::string>{"command `list_notes`: invalid args `listTicket`: invalid type: "
                                                 "string \"2\", expected i64"});
}

}  // namespace
}  // namespace pelvarix::testing
