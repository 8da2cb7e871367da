// Reading commands run on their own read-only connection: a long read does
// not hold up writes, and every read sees what was committed before it.
#include <chrono>
#include <future>

#include "tests/commands/command_fixture.h"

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

}  // namespace
}  // namespace pelvarix::testing
