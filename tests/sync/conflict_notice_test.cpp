// Every round that makes a conflict copy tells the page so, whoever
// started it: the sync command, sharing, a move into a space, the
// background loop.
#include <functional>
#include <thread>

#include "app/background/background_loop.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

// Fixture that holds the shared body of EveryRoundNamesItsCopies, so the same cases can run under
// this fixture and under the two-server one below.
class ConflictNotice : public SyncWorld {
 protected:
  void every_round_names_its_copies();
};

class ConflictNoticeTwoServers : public ConflictNotice {
 protected:
  // The flag is set in the constructor, before any test body runs, so every desk made later in the
  // test sees it.
  ConflictNoticeTwoServers() { two_processes_ = true; }
};

void ConflictNotice::every_round_names_its_copies() {
  struct Case {
    const char* label;
    // Runs the round on the desk whose edit is the later one.
    std::function<void(ConflictNotice&, Desk&, const std::string& note, const std::string& notebook)> run;
  };
  // Each case starts a round through a different entry point. The same check follows every one:
  // exactly one sync-conflicts event, naming the copy.
  const Case cases[] = {
      {"the sync command",
       [](ConflictNotice& w, Desk& d, const std::string&, const std::string&) {
         EXPECT_TRUE(w.call(d, "sync_now").ok);
       }},
      {"sharing the note",
       [](ConflictNotice& w, Desk& d, const std::string& note, const std::string&) {
         auto a = w.call(d, "share_note", R"({"id":")" + note + "\"}");
         EXPECT_TRUE(a.ok) << a.body;
       }},
      {"ending the share",
       [](ConflictNotice& w, Desk& d, const std::string& note, const std::string&) {
         auto a = w.call(d, "unshare_note", R"({"id":")" + note + "\"}");
         EXPECT_TRUE(a.ok) << a.body;
       }},
      {"moving the notebook into a space",
       [](ConflictNotice& w, Desk& d, const std::string&, const std::string& notebook) {
         // The move needs a target space, so one is created on the server first. An ASSERT inside
         // this void lambda returns only from the lambda, not from the loop over cases.
         auto made = w.call(d, "server_request", R"({"method":"POST","path":"/api/spaces","body":{"name":"Reise"}})");
         ASSERT_TRUE(made.ok) << made.body;
         auto space = json::parse(made.body);
         ASSERT_TRUE(space.ok() && space->find("id") != nullptr);
         auto a = w.call(d, "move_notebook_to_space",
                         R"({"id":")" + notebook + R"(","spaceId":")" + space->find("id")->s + "\"}");
         EXPECT_TRUE(a.ok) << a.body;
       }},
      {"the background loop",
       [](ConflictNotice&, Desk& d, const std::string&, const std::string&) {
         // The background round runs directly on the desk's shell and state, not through a
         // command.
         background::ServerSyncRound round(*d.shell);
         auto r = round.run(*d.state);
         EXPECT_TRUE(r.ok()) << r.error();
       }},
  };
  int n = 0;
  for (const auto& tc : cases) {
    Desk& earlier = new_desk();
    Desk& later = new_desk();
    const std::string email = "hinweis" + std::to_string(++n) + "@example.org";
    login(earlier, email, true);
    login(later, email, false);
    std::string note, notebook;
    // The notebook and note are made on the earlier desk. Their ids are captured here for the
    // case's run function.
    ASSERT_TRUE(earlier.with_store([&](Store& s) -> StoreStatus {
      PX_ASSIGN(auto nb, create_notebook(s, "Listen", std::nullopt, std::nullopt));
      notebook = nb.id;
      NewNote draft;
      draft.title = "Einkauf";
      draft.content = "<p>Milch</p>";
      draft.notebook_id = notebook;
      PX_ASSIGN(auto made, create_note(s, draft));
      note = made.id;
      return {};
    }).ok());
    // One round on each desk, so both hold the same note before their texts diverge.
    round(earlier);
    round(later);
    // The earlier desk edits first and the later desk second. The 3 ms pause keeps the two edit
    // times apart, so the later desk's edit is the later one.
    for (auto [d, text] : {std::pair<Desk*, const char*>{&earlier, "<p>Milch, Brot</p>"}, {&later, "<p>Milch, Eier</p>"}}) {
      NotePatch p;
      p.content = std::string(text);
      ASSERT_TRUE(d->with_store([&](Store& s) { return update_note(s, note, p); }).ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // The earlier desk reaches the server first and gets no conflict. Clearing the later desk's
    // events afterwards means only the events from tc.run are counted below.
    EXPECT_TRUE(round(earlier).conflicts.empty()) << tc.label;
    later.shell->events.clear();

    tc.run(*this, later, note, notebook);

    std::vector<std::string> told;
    for (const auto& [event, payload] : later.shell->events) {
      if (event == "sync-conflicts") told.push_back(payload);
    }
    // Exactly one notice per round, even though the round may pass through several steps.
    ASSERT_EQ(told.size(), 1u) << tc.label;
    // The copy by id and title, beside the note it was made for.
    auto copies = json::parse(told[0]);
    ASSERT_TRUE(copies.ok()) << told[0];
    ASSERT_EQ(copies->items.size(), 1u) << told[0];
    const json::Value& copy = copies->items[0];
    ASSERT_TRUE(copy.find("id") != nullptr && copy.find("title") != nullptr && copy.find("noteTitle") != nullptr)
        << told[0];
    // rfind with position 0 is a starts-with test. The title goes on after this prefix with the
    // conflict's time.
    EXPECT_EQ(copy.find("title")->s.rfind("Einkauf (Konflikt vom ", 0), 0u) << tc.label << ": " << told[0];
    EXPECT_EQ(copy.find("noteTitle")->s, "Einkauf") << tc.label;
    EXPECT_NE(copy.find("id")->s, note) << tc.label;
    // The copy is stored on the later desk, undeleted, under the notice's id and title. It holds
    // the earlier desk's text, because the later desk's own text stays in the note.
    EXPECT_EQ(later.scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND content = '<p>Milch, Brot</p>' AND "
                           "id = '" + copy.find("id")->s + "' AND title = '" + copy.find("title")->s + "'"),
              1)
        << tc.label;
  }
}

// The notice says whose text the copy holds: this desk's when the other
// desk's edit is the later one or it deleted the note, the other's when this
// desk's edit is the later one.
TEST_F(ConflictNotice, SaysWhoseTextTheCopyHolds) {
  struct Case {
    const char* label;
    // This desk edits after the other desk; the other deletes the note.
    bool here_later, deleted_there;
    const char* side;
    bool note_deleted;
    // The text the copy holds and the note's after the round (none: gone).
    const char* copy;
    const char* note;
  };
  // In the first case the other desk's edit is the later one, so the copy holds this desk's own
  // text. In the second case this desk's edit is the later one, so the copy holds the other desk's
  // text. In the third case the other desk deletes the note, so the copy keeps this desk's text
  // and the note is gone.
  const Case cases[] = {
      {"a task ticked here, an item added there later", false, false, "own", false,
       "<ul><li>[x] Milch</li></ul>", "<ul><li>[ ] Milch</li><li>[ ] Brot</li></ul>"},
      {"an item added there, a task ticked here later", true, false, "other", false,
       "<ul><li>[ ] Milch</li><li>[ ] Brot</li></ul>", "<ul><li>[x] Milch</li></ul>"},
      {"a task ticked here, the note deleted there", false, true, "own", true, "<ul><li>[x] Milch</li></ul>", nullptr},
  };
  int n = 0;
  for (const auto& tc : cases) {
    Desk& there = new_desk();
    Desk& here = new_desk();
    const std::string email = "seite" + std::to_string(++n) + "@example.org";
    login(there, email, true);
    login(here, email, false);
    std::string note;
    ASSERT_TRUE(there.with_store([&](Store& s) -> StoreStatus {
      NewNote draft;
      draft.title = "Einkauf";
      draft.content = "<ul><li>[ ] Milch</li></ul>";
      PX_ASSIGN(auto made, create_note(s, draft));
      note = made.id;
      return {};
    }).ok());
    // Both desks sync once so each holds the note before either edits it.
    round(there);
    round(here);
    auto edit_here = [&] {
      NotePatch p;
      p.content = std::string("<ul><li>[x] Milch</li></ul>");
      ASSERT_TRUE(here.with_store([&](Store& s) { return update_note(s, note, p); }).ok());
    };
    auto edit_there = [&] {
      if (tc.deleted_there) {
        ASSERT_TRUE(there.with_store([&](Store& s) { return delete_note_forever(s, note); }).ok());
        return;
      }
      NotePatch p;
      p.content = std::string("<ul><li>[ ] Milch</li><li>[ ] Brot</li></ul>");
      ASSERT_TRUE(there.with_store([&](Store& s) { return update_note(s, note, p); }).ok());
    };
    // here_later decides the order of the two edits. The 3 ms pause keeps their times distinct.
    if (tc.here_later) {
      edit_there();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      edit_here();
    } else {
      edit_here();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      edit_there();
    }
    // The other desk syncs first and meets no conflict. The events are cleared, then this desk's
    // round makes the single copy.
    EXPECT_TRUE(round(there).conflicts.empty()) << tc.label;
    here.shell->events.clear();
    EXPECT_EQ(round(here).conflicts.size(), 1u) << tc.label;

    std::vector<std::string> told;
    for (const auto& [event, payload] : here.shell->events) {
      if (event == "sync-conflicts") told.push_back(payload);
    }
    ASSERT_EQ(told.size(), 1u) << tc.label;
    auto copies = json::parse(told[0]);
    ASSERT_TRUE(copies.ok() && copies->items.size() == 1u) << told[0];
    const json::Value& c = copies->items[0];
    ASSERT_TRUE(c.find("id") != nullptr && c.find("side") != nullptr) << tc.label << ": " << told[0];
    EXPECT_EQ(c.find("side")->s, tc.side) << tc.label << ": " << told[0];
    // A missing noteDeleted field counts as false.
    const json::Value* gone = c.find("noteDeleted");
    EXPECT_EQ(gone != nullptr && gone->b, tc.note_deleted) << tc.label << ": " << told[0];
    EXPECT_EQ(here.text("SELECT content FROM notes WHERE id = '" + c.find("id")->s + "'"), tc.copy) << tc.label;
    // A null note means the note must have no undeleted row left after the round.
    if (tc.note != nullptr) {
      EXPECT_EQ(here.text("SELECT content FROM notes WHERE id = '" + note + "' AND deleted = 0"), tc.note) << tc.label;
    } else {
      EXPECT_EQ(here.scalar("SELECT COUNT(*) FROM notes WHERE id = '" + note + "' AND deleted = 0"), 0) << tc.label;
    }
  }
}

// The same body runs once for each fixture, so both server setups must produce the same notices.
TEST_F(ConflictNotice, EveryRoundNamesItsCopies) { every_round_names_its_copies(); }
TEST_F(ConflictNoticeTwoServers, EveryRoundNamesItsCopies) { every_round_names_its_copies(); }

}  // namespace
}  // namespace pelvarix::testing
