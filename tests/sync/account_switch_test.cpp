// A desk that signs in to another account and back, against the real
// server: the records it held go to the new account without overwriting
// what that account holds under their ids, and coming back to an account
// makes no conflict copy of the desk's own earlier text.
#include <thread>

#include "core/store/notes.h"
#include "tests/sync/cutting_proxy.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

constexpr const char* kCopyTitle = " (Konflikt vom ";

class AccountSwitch : public SyncWorld {
 protected:
  void back_to_an_account_makes_no_copy_of_the_desks_own_text();
  void a_held_id_keeps_both_texts_after_a_lost_reply();

  static std::string make_note(Desk& d, const std::string& title, const std::string& content) {
    auto made = d.with_store([&](Store& s) {
      NewNote draft;
      draft.title = title;
      draft.content = content;
      return create_note(s, draft);
    });
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->id : std::string();
  }
  static void change(Desk& d, const std::string& id, const NotePatch& patch) {
    auto r = d.with_store([&](Store& s) { return update_note(s, id, patch); });
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Distinct change times keep "later" well defined.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  static void write_content(Desk& d, const std::string& id, const std::string& content) {
    NotePatch p;
    p.content = content;
    change(d, id, p);
  }
  static void write_title(Desk& d, const std::string& id, const std::string& title) {
    NotePatch p;
    p.title = title;
    change(d, id, p);
  }
  static std::string column(Desk& d, const std::string& id, const std::string& name) {
    return d.text("SELECT " + name + " FROM notes WHERE id = '" + id + "'");
  }
  // The live notes as "title: content", sorted.
  static std::vector<std::string> notes(Desk& d) {
    std::vector<std::string> out;
    auto g = d.state->lock();
    auto st = g.store().conn().prepare(
        "SELECT title || ': ' || content FROM notes WHERE deleted = 0 AND trashed_at IS NULL ORDER BY 1");
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return out;
    auto all = st->collect(db::Statement::first_text);
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : out;
  }
  static int64_t copies(Desk& d) {
    return d.scalar(std::string("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND instr(title, '") + kCopyTitle +
                    "') > 0");
  }
  // Signs in to another account (or back) and runs rounds until nothing
  // is left to push; answers the conflict copies those rounds made.
  std::vector<std::string> switch_to(Desk& d, const std::string& email, bool register_account) {
    auto r = sync::account_login(*d.state, {base_of(d.server), email, "geheim1234", register_account});
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> made;
    for (int pass = 0; pass < 4; ++pass) {
      const auto s = round(d);
      made.insert(made.end(), s.conflicts.begin(), s.conflicts.end());
      if (s.pushed == 0) break;
    }
    return made;
  }
};

class AccountSwitchTwoServers : public AccountSwitch {
 protected:
  AccountSwitchTwoServers() { two_processes_ = true; }
};

// Away to another account and back, with changes made while away, here and
// on another desk of the first account: the desk's own earlier text is no
// conflict copy, a note changed on one side only takes that side's change,
// and only a text changed on both sides is kept as a copy, once.
void AccountSwitch::back_to_an_account_makes_no_copy_of_the_desks_own_text() {
  Desk& d = new_desk();
  Desk& other = new_desk();
  login(d, "anna@example.org", true);
  const std::string kept = make_note(d, "Bleibt", "<p>bleibt</p>");
  const std::string here = make_note(d, "Hier", "<p>vorher</p>");
  const std::string titled = make_note(d, "Alter Titel", "<p>titel</p>");
  const std::string there = make_note(d, "Dort", "<p>vorher</p>");
  const std::string both = make_note(d, "Beide", "<p>vorher</p>");
  round(d);
  login(other, "anna@example.org", false);

  EXPECT_EQ(switch_to(d, "bert@example.org", true), std::vector<std::string>{});
  // Changed here while signed in to the other account, twice for one note.
  write_content(d, here, "<p>unterwegs</p>");
  write_title(d, titled, "Neuer Titel");
  round(d);
  write_content(d, here, "<p>unterwegs, nochmals</p>");
  round(d);
  // Changed on the first account's other desk meanwhile.
  write_content(other, there, "<p>vom anderen</p>");
  write_content(d, both, "<p>hier geändert</p>");
  write_content(other, both, "<p>dort geändert</p>");
  round(other);

  const auto back = switch_to(d, "anna@example.org", false);
  ASSERT_EQ(back.size(), 1u) << ::testing::PrintToString(back);
  EXPECT_EQ(back[0].rfind(std::string("Beide") + kCopyTitle, 0), 0u) << back[0];
  settle({&d, &other});
  for (Desk* x : {&d, &other}) {
    SCOPED_TRACE(x == &d ? "the desk that came back" : "the other desk");
    EXPECT_EQ(column(*x, kept, "content"), "<p>bleibt</p>");
    EXPECT_EQ(column(*x, here, "content"), "<p>unterwegs, nochmals</p>");
    EXPECT_EQ(column(*x, titled, "title"), "Neuer Titel");
    EXPECT_EQ(column(*x, there, "content"), "<p>vom anderen</p>");
    EXPECT_EQ(column(*x, both, "content"), "<p>dort geändert</p>");
    EXPECT_EQ(copies(*x), 1);
    EXPECT_EQ(notes(*x).size(), 6u);
  }
  EXPECT_EQ(snapshot(d), snapshot(other));

  // Away and back once more, with nothing changed: no copy at all.
  EXPECT_EQ(switch_to(d, "bert@example.org", false), std::vector<std::string>{});
  EXPECT_EQ(switch_to(d, "anna@example.org", false), std::vector<std::string>{});
  EXPECT_EQ(copies(d), 1);
  settle({&d, &other});
  EXPECT_EQ(snapshot(d), snapshot(other));
}

// The first switch to an account that holds a note under the same id, in a
// form this desk never sent (another desk took it there and changed it):
// with the reply to the desk's first push lost, the next round still keeps
// both texts, the account's in the note and the desk's as a copy.
void AccountSwitch::a_held_id_keeps_both_texts_after_a_lost_reply() {
  Desk& d = new_desk();
  Desk& moved = new_desk();
  login(d, "clara@example.org", true);
  login(moved, "clara@example.org", false);
  const std::string id = make_note(d, "Plan", "<p>Anfang</p>");
  settle({&d, &moved});
  ASSERT_EQ(column(moved, id, "content"), "<p>Anfang</p>");

  // The other desk takes the note to its own account and changes it there.
  EXPECT_EQ(switch_to(moved, "dora@example.org", true), std::vector<std::string>{});
  write_content(moved, id, "<p>von Dora</p>");
  round(moved);
  // This desk changes it later, then signs in to that account too.
  write_content(d, id, "<p>von Clara</p>");
  round(d);
  CuttingProxy proxy(port_of(d.server));
  auto in = sync::account_login(*d.state, {proxy.base(), "dora@example.org", "geheim1234", false});
  ASSERT_TRUE(in.ok()) << in.error();
  proxy.cut_next_sync();
  auto lost = sync::sync_round(*d.state, d.shell.get());
  ASSERT_FALSE(lost.ok()) << "the reply was not lost";
  ASSERT_EQ(proxy.cuts(), 1);
  const auto merged = round(d);
  ASSERT_EQ(merged.conflicts.size(), 1u);
  settle({&d, &moved});
  for (Desk* x : {&d, &moved}) {
    EXPECT_EQ(column(*x, id, "content"), "<p>von Clara</p>");
    const std::vector<std::string> both{merged.conflicts[0] + ": <p>von Dora</p>", "Plan: <p>von Clara</p>"};
    EXPECT_EQ(notes(*x), both);
  }
}

// A sign-in whose switch fails at a later step leaves the store as it was:
// tried again, it still finds the revisions kept of the account it comes
// back to, and the note changed while away goes there without a copy.
TEST_F(AccountSwitch, AFailedSwitchKeepsTheKeptRevisionsForTheNextSignIn) {
  const struct {
    const char* step;
    const char* trigger;  // makes that step fail
  } cases[] = {
      {"records the new server may hold",
       "CREATE TRIGGER fail BEFORE INSERT ON sync_bases WHEN NEW.rev = 0 BEGIN SELECT RAISE(ABORT, 'voll'); END"},
      {"the account's token",
       "CREATE TRIGGER fail BEFORE UPDATE ON meta WHEN NEW.key = 'sync_token' BEGIN SELECT RAISE(ABORT, 'voll'); END"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string first = "emil" + std::to_string(++n) + "@example.org";
    const std::string second = "frida" + std::to_string(n) + "@example.org";
    Desk& d = new_desk();
    login(d, first, true);
    const std::string id = make_note(d, "Notiz", "<p>vorher</p>");
    round(d);
    const std::string rev_sql = "SELECT rev FROM sync_bases WHERE kind = 'notes' AND id = '" + id + "'";
    const int64_t rev = d.scalar(rev_sql);
    ASSERT_GT(rev, 0);
    EXPECT_EQ(switch_to(d, second, true), std::vector<std::string>{});
    write_content(d, id, "<p>unterwegs</p>");
    // Made while away: the first account has no revision of it.
    const std::string made = make_note(d, "Neu", "<p>neu</p>");
    round(d);
    const auto kept = [&] {
      return d.text("SELECT group_concat(account || ' ' || kind || ' ' || id || ' ' || rev, ';') FROM account_bases");
    };
    const std::string kept_before = kept();
    ASSERT_NE(kept_before.find(first), std::string::npos) << kept_before;

    d.exec(c.trigger);
    auto failed = sync::account_login(*d.state, {base_of(d.server), first, "geheim1234", false});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(d.text("SELECT value FROM meta WHERE key = 'sync_email'"), second);
    EXPECT_EQ(kept(), kept_before);
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), 0);

    d.exec("DROP TRIGGER fail");
    EXPECT_EQ(switch_to(d, first, false), std::vector<std::string>{});
    EXPECT_EQ(column(d, id, "content"), "<p>unterwegs</p>");
    EXPECT_EQ(column(d, made, "content"), "<p>neu</p>");
    EXPECT_EQ(copies(d), 0);
    EXPECT_GT(d.scalar(rev_sql), rev);
  }
}

TEST_F(AccountSwitch, BackToAnAccountMakesNoCopyOfTheDesksOwnText) {
  back_to_an_account_makes_no_copy_of_the_desks_own_text();
}
TEST_F(AccountSwitchTwoServers, BackToAnAccountMakesNoCopyOfTheDesksOwnText) {
  back_to_an_account_makes_no_copy_of_the_desks_own_text();
}
TEST_F(AccountSwitch, AHeldIdKeepsBothTextsAfterALostReply) { a_held_id_keeps_both_texts_after_a_lost_reply(); }
TEST_F(AccountSwitchTwoServers, AHeldIdKeepsBothTextsAfterALostReply) { a_held_id_keeps_both_texts_after_a_lost_reply(); }

}  // namespace
}  // namespace pelvarix::testing
