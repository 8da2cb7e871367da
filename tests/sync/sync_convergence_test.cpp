// Three desks make random changes between interleaved rounds; in the end
// they and the server hold the same records and files, and the last change
// of every note stays: as it was made, merged with changes made meanwhile
// elsewhere, or, where a purge or a later text won, its text kept.
#include <map>
#include <random>
#include <thread>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

class SyncConvergence : public SyncWorld {
 protected:
  void three_desks_agree_after_random_changes();
  void the_losing_edit_is_kept();
};

// The same with the desks on two server processes behind one PostgreSQL
// database.
class SyncConvergenceTwoServers : public SyncConvergence {
 protected:
  SyncConvergenceTwoServers() { two_processes_ = true; }
};

// The note as the desk holds it: content, trashed, deleted; "gone" when absent.
std::string note_state(Desk& d, const std::string& id) {
  auto g = d.state->lock();
  auto st = g.store().conn().prepare(
      "SELECT content || '|' || (trashed_at IS NOT NULL) || '|' || deleted FROM notes WHERE id = ?1");
  if (!st.ok()) return "error";
  st->bind(1, id);
  auto row = st->step();
  if (!row.ok() || !*row) return "gone";
  return *st->text(0);
}

// Whether the content is that of a live note or of a note's version.
bool text_kept(Desk& d, const std::string& content) {
  auto g = d.state->lock();
  auto st = g.store().conn().prepare(
      "SELECT (SELECT COUNT(*) FROM notes WHERE deleted = 0 AND content = ?1) + "
      "(SELECT COUNT(*) FROM note_versions WHERE content = ?1)");
  if (!st.ok()) return false;
  st->bind(1, content);
  auto row = st->step();
  return row.ok() && *row && *st->int64(0) > 0;
}

std::vector<std::string> ids(Desk& d, const std::string& sql) {
  auto g = d.state->lock();
  auto st = g.store().conn().prepare(sql);
  if (!st.ok()) return {};
  auto r = st->collect(db::Statement::first_text);
  return r.ok() ? *r : std::vector<std::string>{};
}

void SyncConvergence::three_desks_agree_after_random_changes() {
  std::mt19937 rng(20261213);
  auto pick = [&](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  std::vector<Desk*> desks;
  for (int i = 0; i < 3; ++i) {
    desks.push_back(&new_desk());
    login(*desks.back(), "konvergenz@example.org", i == 0);
  }
  std::map<std::string, std::string> expected;  // note id -> state after its last change
  std::map<std::string, bool> wrote;             // note id -> its last change wrote its text
  int ops = 0;
  for (int step = 0; step < 300; ++step) {
    Desk& d = *desks[pick(3)];
    const auto live = ids(d, "SELECT id FROM notes WHERE deleted = 0 ORDER BY id");
    const size_t kind = pick(10);
    std::string touched;
    if (kind <= 2 || live.empty()) {
      auto n = d.with_store([&](Store& s) {
        NewNote draft;
        draft.title = "N" + std::to_string(step);
        draft.content = "<p>neu " + std::to_string(step) + "</p>";
        return create_note(s, draft);
      });
      ASSERT_TRUE(n.ok()) << n.error().text();
      touched = n->id;
    } else if (kind <= 5) {
      touched = live[pick(live.size())];
      auto r = d.with_store([&](Store& s) {
        NotePatch p;
        p.content = "<p>edit " + std::to_string(step) + "</p>";
        return update_note(s, touched, p);
      });
      ASSERT_TRUE(r.ok()) << r.error().text();
    } else if (kind == 6) {
      touched = live[pick(live.size())];
      ASSERT_TRUE(d.with_store([&](Store& s) { return trash_note(s, touched); }).ok());
    } else if (kind == 7) {
      touched = live[pick(live.size())];
      ASSERT_TRUE(d.with_store([&](Store& s) { return delete_note_forever(s, touched); }).ok());
    } else if (kind == 8) {
      const std::string note = live[pick(live.size())];
      auto a = d.with_store([&](Store& s) {
        return add_attachment(s, note, "f" + std::to_string(step) + ".txt", "", "Datei " + std::to_string(step));
      });
      ASSERT_TRUE(a.ok()) << a.error().text();
    } else {
      const auto atts = ids(d, "SELECT id FROM attachments WHERE deleted = 0 ORDER BY id");
      if (!atts.empty()) {
        const std::string att = atts[pick(atts.size())];
        ASSERT_TRUE(d.with_store([&](Store& s) { return remove_attachment(s, att); }).ok());
      }
    }
    ++ops;
    if (!touched.empty()) {
      expected[touched] = note_state(d, touched);
      wrote[touched] = kind <= 5 || live.empty();
    }
    // Distinct change times keep "last" well defined.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (pick(3) == 0) round(*desks[pick(3)]);
  }
  settle(desks);
  Desk& fresh = new_desk();
  login(fresh, "konvergenz@example.org", false);
  const std::string want = snapshot(*desks[0]);
  for (Desk* d : {desks[1], desks[2], &fresh}) EXPECT_EQ(snapshot(*d), want);
  for (const auto& [id, state] : expected) {
    for (Desk* d : {desks[0], desks[1], desks[2], &fresh}) {
      const std::string got = note_state(*d, id);
      const bool gone = got == "gone" || got.substr(got.size() - 2) == "|1";
      if (state == "gone" || state.size() < 2 || state.substr(state.size() - 2) == "|1") {
        EXPECT_TRUE(gone) << id << ": " << got;
      } else if (got != state && !gone) {
        // Merged with a change made meanwhile elsewhere: a trashing stays,
        // and a text written last that lost to a later one is kept.
        const std::string content = state.substr(0, state.size() - 4);
        if (state.substr(state.size() - 4) == "|1|0") {
          EXPECT_EQ(got.substr(got.size() - 4), "|1|0") << id;
        }
        if (wrote[id]) {
          EXPECT_TRUE(got.rfind(content + "|", 0) == 0 || text_kept(*d, content)) << id << ": " << got;
        }
      }
    }
  }
  // Every live attachment has its file everywhere.
  for (Desk* d : {desks[0], &fresh}) {
    for (const auto& id : ids(*d, "SELECT id FROM attachments WHERE deleted = 0")) {
      EXPECT_TRUE(std::filesystem::exists(d->dir / "data" / "attachments" / id)) << id;
    }
  }
  EXPECT_EQ(ops, 300);
  EXPECT_GT(expected.size(), 20u);
}

TEST_F(SyncConvergence, ThreeDesksAgreeAfterRandomChanges) { three_desks_agree_after_random_changes(); }
TEST_F(SyncConvergenceTwoServers, ThreeDesksAgreeAfterRandomChanges) { three_desks_agree_after_random_changes(); }

void SyncConvergence::the_losing_edit_is_kept() {
  Desk& loser = new_desk();
  Desk& winner = new_desk();
  login(loser, "versionen@example.org", true);
  login(winner, "versionen@example.org", false);
  const struct {
    const char* label;
    const char* loser_text;  // null: the losing desk leaves the note alone
    const char* winner_text;
    bool kept;
  } cases[] = {
      {"different texts", "<p>von hier</p>", "<p>von dort</p>", true},
      {"the same text on both", "<p>gleich</p>", "<p>gleich</p>", false},
      {"only the other desk edits", nullptr, "<p>nur dort</p>", false},
  };
  for (const auto& tc : cases) {
    auto made = loser.with_store([&](Store& s) {
      NewNote draft;
      draft.title = tc.label;
      draft.content = "<p>Anfang</p>";
      return create_note(s, draft);
    });
    ASSERT_TRUE(made.ok());
    const std::string id = made->id;
    settle({&loser, &winner});
    auto edit = [&](Desk& d, const char* text) {
      ASSERT_TRUE(d.with_store([&](Store& s) {
                     NotePatch p;
                     p.content = text;
                     return update_note(s, id, p);
                   }).ok());
      // Distinct change times keep "last" well defined.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    if (tc.loser_text) edit(loser, tc.loser_text);
    edit(winner, tc.winner_text);
    const int64_t before = loser.scalar("SELECT COUNT(*) FROM note_versions WHERE note_id = '" + id + "'");
    settle({&winner, &loser});
    settle({&loser, &winner});
    for (Desk* d : {&loser, &winner}) {
      EXPECT_EQ(note_state(*d, id), std::string(tc.winner_text) + "|0|0") << tc.label;
      // The losing text is a conflict copy on every desk, titled after the
      // note; nothing else is copied.
      const std::string copies = d->text(
          "SELECT COALESCE(group_concat(content, ','), '') FROM notes WHERE deleted = 0 AND substr(title, 1, " +
          std::to_string(std::string(tc.label).size() + 15) + ") = '" + tc.label + " (Konflikt vom '");
      EXPECT_EQ(copies, tc.kept ? std::string(tc.loser_text) : std::string()) << tc.label;
    }
    EXPECT_EQ(loser.scalar("SELECT COUNT(*) FROM note_versions WHERE note_id = '" + id + "'"), before) << tc.label;
    EXPECT_EQ(winner.scalar("SELECT COUNT(*) FROM note_versions WHERE note_id = '" + id + "'"), 0) << tc.label;
  }
}

TEST_F(SyncConvergence, TheLosingEditIsKeptAsAConflictCopy) { the_losing_edit_is_kept(); }
TEST_F(SyncConvergenceTwoServers, TheLosingEditIsKeptAsAConflictCopy) { the_losing_edit_is_kept(); }

}  // namespace
}  // namespace pelvarix::testing
