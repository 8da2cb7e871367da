// Desks and a real server whose stamps disagree: a desk whose clock runs
// two hours fast keeps the stamp the server gave its edit and shows the
// later edits of other devices; a desk holding records stamped at the last
// millisecond (pulled from an older server) takes the server's newer ones,
// and its own edits of them go through with the rest of its round.
#include <chrono>

#include "core/store/notes.h"
#include "core/util/clock.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

constexpr int64_t kTwoHours = int64_t{2} * 60 * 60 * 1000;
constexpr const char* kEmail = "anna@example.org";
// Written on the other device.
constexpr const char* kOtherText = "<p>שלום · سلام دنیا · नमस्ते · 東京で会議</p>";

int64_t real_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class StampsAhead : public SyncWorld {
 protected:
  void a_fast_clock_shows_later_edits();
  void records_at_the_last_time_follow_the_server();

  std::string make_note(Desk& d, const std::string& title) {
    NewNote draft;
    draft.title = title;
    draft.content = "<p>" + title + "</p>";
    auto n = d.with_store([&](Store& s) { return create_note(s, draft); });
    EXPECT_TRUE(n.ok()) << n.error().text();
    return n.ok() ? n->id : std::string();
  }
  Note edit(Desk& d, const std::string& id, const std::string& content) {
    NotePatch patch;
    patch.content = content;
    auto n = d.with_store([&](Store& s) { return update_note(s, id, patch); });
    EXPECT_TRUE(n.ok()) << n.error().text();
    return n.ok() ? *n : Note{};
  }
  static std::string content(Desk& d, const std::string& id) {
    return d.text("SELECT content FROM notes WHERE id = '" + id + "'");
  }
  static int64_t stamp(Desk& d, const std::string& id) {
    return d.scalar("SELECT updated_at FROM notes WHERE id = '" + id + "'");
  }
};

// The same with the desks on two server processes behind one PostgreSQL
// database.
class StampsAheadTwoServers : public StampsAhead {
 protected:
  StampsAheadTwoServers() { two_processes_ = true; }
};

void StampsAhead::a_fast_clock_shows_later_edits() {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, kEmail, true);
  login(b, kEmail, false);
  const std::string id = make_note(a, "Plan");
  settle({&a, &b});
  const int64_t notes = a.scalar("SELECT COUNT(*) FROM notes");

  // Desk A's clock runs two hours fast: its edit is stamped so far ahead,
  // and the server stores it with its own time, which A keeps. (The clock
  // is this process's, which the server on SQLite shares: fast only while
  // A stamps.)
  {
    ScopedClockOverride fast([] { return real_ms() + kTwoHours; });
    EXPECT_GT(edit(a, id, "<p>Rechner</p>").updated_at, real_ms() + kTwoHours / 2);
  }
  const int64_t before = real_ms();
  EXPECT_EQ(round(a).pushed, 1u);
  const int64_t after = real_ms();
  EXPECT_GE(stamp(a, id), before);
  EXPECT_LE(stamp(a, id), after);
  EXPECT_EQ(a.scalar("SELECT dirty FROM notes WHERE id = '" + id + "'"), 0);

  // Device B, whose clock is right, edits it later on the current revision.
  round(b);
  ASSERT_EQ(content(b, id), "<p>Rechner</p>");
  edit(b, id, kOtherText);
  EXPECT_EQ(round(b).pushed, 1u);

  // A's next round shows B's text, and makes no conflict copy.
  const auto summary = round(a);
  EXPECT_EQ(summary.pulled, 1u);
  EXPECT_TRUE(summary.conflicts.empty());
  EXPECT_EQ(content(a, id), kOtherText);
  EXPECT_EQ(stamp(a, id), stamp(b, id));
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes"), notes);
  EXPECT_EQ(a.scalar("SELECT dirty FROM notes WHERE id = '" + id + "'"), 0);
}

void StampsAhead::records_at_the_last_time_follow_the_server() {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, kEmail, true);
  login(b, kEmail, false);
  const std::string pulled = make_note(a, "Gezogen");
  const std::string edited = make_note(a, "Bearbeitet");
  settle({&a, &b});
  // As pulled from an older server: stamped at the last millisecond, clean.
  a.exec("UPDATE notes SET updated_at = " + std::to_string(kLastStamp) + " WHERE id IN ('" + pulled + "', '" +
         edited + "')");

  // The server's record moves on; A takes it.
  edit(b, pulled, kOtherText);
  round(b);
  // A edits the other one, stamped no later than the last millisecond, and
  // makes a new note: one round takes all three.
  EXPECT_EQ(edit(a, edited, "<p>Hier geändert</p>").updated_at, kLastStamp);
  const std::string made = make_note(a, "Neu");
  const int64_t before = real_ms();
  const auto summary = round(a);
  const int64_t after = real_ms();
  EXPECT_TRUE(summary.errors.empty());
  EXPECT_TRUE(summary.conflicts.empty());
  EXPECT_EQ(content(a, pulled), kOtherText);
  EXPECT_EQ(stamp(a, pulled), stamp(b, pulled));
  // The edit is stored with the server's time, which A keeps.
  EXPECT_GE(stamp(a, edited), before);
  EXPECT_LE(stamp(a, edited), after);
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes WHERE dirty != 0"), 0);

  round(b);
  EXPECT_EQ(content(b, edited), "<p>Hier geändert</p>");
  EXPECT_EQ(stamp(b, edited), stamp(a, edited));
  EXPECT_EQ(content(b, made), "<p>Neu</p>");
}

TEST_F(StampsAhead, AFastClockShowsTheLaterEditsOfOtherDevices) { a_fast_clock_shows_later_edits(); }
TEST_F(StampsAheadTwoServers, AFastClockShowsTheLaterEditsOfOtherDevices) { a_fast_clock_shows_later_edits(); }
TEST_F(StampsAhead, RecordsAtTheLastTimeFollowTheServer) { records_at_the_last_time_follow_the_server(); }
TEST_F(StampsAheadTwoServers, RecordsAtTheLastTimeFollowTheServer) { records_at_the_last_time_follow_the_server(); }

}  // namespace
}  // namespace pelvarix::testing
