// The round's "sync-progress" events: their payload, their sequence through
// the real server, and how often they go out.
#include "app/sync/progress.h"
#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

using sync::ProgressReporter;
using sync::SyncProgress;

// Keeps the payloads of the "sync-progress" events in the order the shell got them, and drops
// every other event, such as "data-changed".
std::vector<std::string> progress_events(Desk& d) {
  std::vector<std::string> out;
  for (const auto& e : d.shell->events) {
    if (e.first == "sync-progress") out.push_back(e.second);
  }
  return out;
}

// With nothing set, the phase is "records", the counters are zero, receivedTotal is null and both
// flags are false. Setting files_phase switches the phase to "files", and a received_total
// replaces the null with its number.
TEST(SyncProgressJson, WritesEveryField) {
  SyncProgress p;
  EXPECT_EQ(sync::progress_json(p),
            R"({"phase":"records","sent":0,"received":0,"receivedTotal":null,"file":0,"files":0,"done":false,"firstPull":false})");
  p.files_phase = true;
  p.sent = 3;
  p.received = 1200;
  p.received_total = 100000;
  p.file = 3;
  p.files = 12;
  p.done = true;
  p.first_pull = true;
  EXPECT_EQ(sync::progress_json(p),
            R"({"phase":"files","sent":3,"received":1200,"receivedTotal":100000,"file":3,"files":12,"done":true,"firstPull":true})");
}

// The reporter here holds back reports that come less than 250 ms after the last one sent. Traced:
// 1000 goes out; 1100 and 1249 are held; 1250 is exactly 250 later and goes out, so the bound is
// inclusive; finish at 1310 goes out only 60 ms after the last event; a second finish and a later
// report add nothing.
TEST(SyncProgressThrottle, AtMostOneEventPerIntervalAndTheFinalStateAlways) {
  TempDir tmp;
  FakeShell shell(tmp.path() / "cache");
  int64_t clock = 1000;
  ScopedClockOverride fixed([&] { return clock; });
  struct Case {
    int64_t at;
    bool finish;
    size_t events_after;
  };
  const Case cases[] = {
      {1000, false, 1},  // the first report goes out at once
      {1100, false, 1},  // too soon
      {1249, false, 1},  // still too soon
      {1250, false, 2},  // one interval later
      {1300, false, 2},  //
      {1310, true, 3},   // the final state is never held back
      {1320, true, 3},   // and goes out once
      {2000, false, 3},  // nothing after it
  };
  {
    ProgressReporter reporter(&shell, 250);
    for (const auto& c : cases) {
      clock = c.at;
      // The received count copies the clock, so the last payload shows which call sent it: 1310,
      // the first finish.
      reporter.state().received = static_cast<uint64_t>(c.at);
      if (c.finish) {
        reporter.finish();
      } else {
        reporter.report();
      }
      EXPECT_EQ(shell.events.size(), c.events_after) << "at " << c.at;
    }
  }
  // Leaving the reporter's scope adds no event here, because finish has already sent the final
  // state.
  ASSERT_EQ(shell.events.size(), 3u);
  EXPECT_NE(shell.events.back().second.find(R"("received":1310,)"), std::string::npos);
  EXPECT_NE(shell.events.back().second.find(R"("done":true)"), std::string::npos);
}

// The clock stays at 0, so the second report falls inside the interval. Destroying the reporter
// must still send the held state, with sent 7 and done true.
TEST(SyncProgressThrottle, AReporterLeftEarlySendsItsFinalState) {
  TempDir tmp;
  FakeShell shell(tmp.path() / "cache");
  int64_t clock = 0;
  ScopedClockOverride fixed([&] { return clock; });
  {
    ProgressReporter reporter(&shell);
    reporter.report();
    reporter.state().sent = 7;
    reporter.report();  // held back
  }
  ASSERT_EQ(shell.events.size(), 2u);
  EXPECT_EQ(shell.events[1].first, "sync-progress");
  EXPECT_EQ(shell.events[1].second,
            R"({"phase":"records","sent":7,"received":0,"receivedTotal":null,"file":0,"files":0,"done":true,"firstPull":false})");
}

class SyncProgressRound : public SyncWorld {};

TEST_F(SyncProgressRound, ReportsRecordsThenFilesAndEndsDone) {
  Desk& a = new_desk();
  Desk& b = new_desk();
  login(a, "fortschritt@example.org", true);
  login(b, "fortschritt@example.org", false);
  for (const char* title : {"Eins", "Zwei"}) {
    auto n = a.with_store([&](Store& s) {
      NewNote draft;
      draft.title = title;
      draft.content = "<p>x</p>";
      return create_note(s, draft);
    });
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(a.with_store([&](Store& s) { return add_attachment(s, n->id, "a.txt", "", "hallo"); }).ok());
  }
  // A clock that moves a second per reading lets every event through.
  int64_t clock = 1'000'000;
  // The clock moves before each reading is returned, so the first reading is 1'001'000 and no two
  // readings are equal.
  ScopedClockOverride ticking([&] { return clock += 1000; });
  a.shell->events.clear();
  b.shell->events.clear();

  sync::RoundOptions small;
  small.batch_records = 2;
  // Batches of two records make the records phase report several times.
  auto up = round(a, small);
  ASSERT_EQ(up.uploaded, 2u);
  // The total pushed is the "sent" value of the last records event and of every files event.
  const std::string sent_all = std::to_string(up.pushed);
  std::vector<std::string> expected_a = {
      R"({"phase":"records","sent":0,"received":0,"receivedTotal":null,"file":0,"files":0,"done":false,"firstPull":true})"};
  EXPECT_EQ(progress_events(a).front(), expected_a.front());
  const auto ea = progress_events(a);
  // At least six events: the opening one, at least one records batch, then the four events of the
  // files phase.
  ASSERT_GE(ea.size(), 6u);
  // Two files after the records: announced, then one by one, then done.
  const std::string records_end = R"({"phase":"files","sent":)" + sent_all;
  // The fourth event from the end opens the files phase. It carries the full sent count and file 0
  // of 2.
  EXPECT_EQ(ea[ea.size() - 4].rfind(records_end, 0), 0u) << ea[ea.size() - 4];
  EXPECT_NE(ea[ea.size() - 4].find(R"("file":0,"files":2,"done":false)"), std::string::npos) << ea[ea.size() - 4];
  EXPECT_NE(ea[ea.size() - 3].find(R"("file":1,"files":2,"done":false)"), std::string::npos) << ea[ea.size() - 3];
  EXPECT_NE(ea[ea.size() - 2].find(R"("file":2,"files":2,"done":false)"), std::string::npos) << ea[ea.size() - 2];
  EXPECT_NE(ea.back().find(R"("file":2,"files":2,"done":true,"firstPull":true)"), std::string::npos) << ea.back();
  // The records phase counts up batch by batch.
  uint64_t last_sent = 0;
  size_t batches = 0;
  // The events between the opening one and the four files events must all be in the records phase,
  // with "sent" rising strictly. The last of them must equal the total pushed.
  for (size_t i = 1; i + 4 < ea.size(); ++i) {
    EXPECT_EQ(ea[i].rfind(R"({"phase":"records")", 0), 0u) << ea[i];
    // The marker "sent": is seven characters long; stoull stops at the comma that follows the
    // number.
    const auto at = ea[i].find(R"("sent":)") + 7;
    const uint64_t sent = std::stoull(ea[i].substr(at));
    EXPECT_GT(sent, last_sent) << ea[i];
    last_sent = sent;
    ++batches;
  }
  EXPECT_EQ(std::to_string(last_sent), sent_all);
  EXPECT_GE(batches, 2u);

  // The other desk receives them; the total is known at the end.
  auto down = round(b);
  ASSERT_EQ(down.downloaded, 2u);
  const auto eb = progress_events(b);
  ASSERT_FALSE(eb.empty());
  const std::string got = std::to_string(down.pulled);
  // B pushed nothing, so sent is 0. At the end, received and receivedTotal both equal the number
  // of records pulled.
  EXPECT_EQ(eb.back(), R"({"phase":"files","sent":0,"received":)" + got + R"(,"receivedTotal":)" + got +
                           R"(,"file":2,"files":2,"done":true,"firstPull":true})");
  // Progress goes before the change notice.
  EXPECT_EQ(b.shell->events.back().first, "data-changed");

  // Each later round starts from what the first one pulled.
  for (Desk* d : {&a, &b}) {
    d->shell->events.clear();
    round(*d);
    const auto later = progress_events(*d);
    ASSERT_FALSE(later.empty());
    for (const auto& e : later) EXPECT_NE(e.find(R"("firstPull":false})"), std::string::npos) << e;
  }
}

TEST_F(SyncProgressRound, AFailedRoundStillEndsItsProgress) {
  Desk& a = new_desk();
  login(a, "abbruch@example.org", true);
  a.shell->events.clear();
  // Stopping the server makes the round fail. It should send only its opening event and a final
  // event with done true.
  server_.reset();
  auto r = sync::sync_round(*a.state, a.shell.get());
  ASSERT_FALSE(r.ok());
  const auto ea = progress_events(a);
  ASSERT_EQ(ea.size(), 2u);
  EXPECT_NE(ea.back().find(R"("done":true)"), std::string::npos);
}

}  // namespace
}  // namespace pelvarix::testing
