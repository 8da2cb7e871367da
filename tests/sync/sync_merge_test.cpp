// Desks of one account change the same note between their rounds against
// the real server: no text is lost. A text that lost to a later one on the
// same note is kept as a conflict copy; a change made to an old copy keeps
// the newer text.
#include <thread>

#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "tests/sync/cutting_proxy.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

constexpr const char* kCopyTitle = " (Konflikt vom ";

class SyncMerge : public SyncWorld {
 protected:
  void two_edits_in_both_orders();
  void a_change_to_an_old_copy_keeps_the_newer_text();
  void delete_against_edit();
  void three_desks();
  void a_change_in_the_feed_meets_a_local_one();
  void lost_replies();

  // The desks of a new account, the first registering it.
  std::vector<Desk*> desks(const std::string& email, int count, const sync::RoundOptions& options = {}) {
    std::vector<Desk*> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(&new_desk());
      login(*out.back(), email, i == 0, options);
    }
    return out;
  }

  static std::string make_note(Desk& d, const std::string& title, const std::string& content,
                               const std::optional<std::string>& notebook = std::nullopt) {
    auto made = d.with_store([&](Store& s) {
      NewNote draft;
      draft.title = title;
      draft.content = content;
      draft.notebook_id = notebook;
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

  static std::string column(Desk& d, const std::string& id, const std::string& name) {
    return d.text("SELECT " + name + " FROM notes WHERE id = '" + id + "'");
  }
  // The contents of the conflict copies made of the note's title, sorted.
  static std::vector<std::string> copies(Desk& d, const std::string& title) {
    std::vector<std::string> out;
    auto g = d.state->lock();
    auto st = g.store().conn().prepare(
        "SELECT content FROM notes WHERE deleted = 0 AND substr(title, 1, ?1) = ?2 ORDER BY content");
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return out;
    const std::string prefix = title + kCopyTitle;
    st->bind(1, static_cast<int64_t>(prefix.size())).bind(2, prefix);
    auto all = st->collect(db::Statement::first_text);
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : out;
  }
  // Whether the text is in a live note or among the versions of a note.
  static bool kept(Desk& d, const std::string& content) {
    return d.scalar("SELECT (SELECT COUNT(*) FROM notes WHERE deleted = 0 AND content = '" + content +
                    "') + (SELECT COUNT(*) FROM note_versions WHERE content = '" + content + "')") > 0;
  }
  void all_agree(const std::vector<Desk*>& all, const std::string& label) {
    const std::string want = snapshot(*all.front());
    for (Desk* d : all) EXPECT_EQ(snapshot(*d), want) << label;
  }
};

class SyncMergeTwoServers : public SyncMerge {
 protected:
  SyncMergeTwoServers() { two_processes_ = true; }
};

// One desk edits, another edits the same note later; whichever syncs first,
// the later text stays in the note and the earlier one becomes a copy.
void SyncMerge::two_edits_in_both_orders() {
  const struct {
    const char* label;
    bool earlier_syncs_first;
  } cases[] = {{"the earlier edit syncs first", true}, {"the later edit syncs first", false}};
  int n = 0;
  for (const auto& tc : cases) {
    auto d = desks("zwei" + std::to_string(++n) + "@example.org", 2);
    Desk& earlier = *d[0];
    Desk& later = *d[1];
    const std::string id = make_note(earlier, "Einkauf", "<p>Milch</p>");
    settle(d);
    write_content(earlier, id, "<p>Milch, Brot</p>");
    write_content(later, id, "<p>Milch, Eier</p>");
    Desk& first = tc.earlier_syncs_first ? earlier : later;
    Desk& second = tc.earlier_syncs_first ? later : earlier;
    EXPECT_TRUE(round(first).conflicts.empty()) << tc.label;
    const auto merged = round(second);
    ASSERT_EQ(merged.conflicts.size(), 1u) << tc.label;
    EXPECT_EQ(merged.conflicts[0].rfind(std::string("Einkauf") + kCopyTitle, 0), 0u) << merged.conflicts[0];
    settle(d);
    for (Desk* x : d) {
      EXPECT_EQ(column(*x, id, "content"), "<p>Milch, Eier</p>") << tc.label;
      EXPECT_EQ(copies(*x, "Einkauf"), std::vector<std::string>{"<p>Milch, Brot</p>"}) << tc.label;
    }
    all_agree(d, tc.label);
  }
}

// A desk holding the note from before another desk's edit changes only its
// title, a tag or its notebook: the newer text stays, the change too.
void SyncMerge::a_change_to_an_old_copy_keeps_the_newer_text() {
  const struct {
    const char* label;
    const char* column;  // where the change shows
  } cases[] = {{"title", "title"}, {"tag", "tag_ids"}, {"note into another notebook", "notebook_id"},
               {"notebook into a space", "(SELECT space_id FROM notebooks WHERE id = notes.notebook_id)"}};
  int n = 0;
  for (const auto& tc : cases) {
    auto d = desks("alt" + std::to_string(++n) + "@example.org", 2);
    Desk& editor = *d[0];
    Desk& old = *d[1];
    auto nb = editor.with_store(
        [](Store& s) { return create_notebook(s, "Reise", std::nullopt, std::nullopt); });
    ASSERT_TRUE(nb.ok());
    auto other = editor.with_store(
        [](Store& s) { return create_notebook(s, "Archiv", std::nullopt, std::nullopt); });
    ASSERT_TRUE(other.ok());
    const std::string id = make_note(editor, "Packliste", "<p>Zelt</p>", nb->id);
    std::string space;
    if (std::string(tc.label) == "notebook into a space") {
      auto made = call(editor, "server_request", R"({"method":"POST","path":"/api/spaces","body":{"name":"Familie"}})");
      ASSERT_TRUE(made.ok) << made.body;
      auto v = json::parse(made.body);
      ASSERT_TRUE(v.ok());
      space = v->find("id")->s;
    }
    settle(d);
    write_content(editor, id, "<p>Zelt, Schlafsack</p>");
    round(editor);
    const std::string label = tc.label;
    if (label == "title") {
      NotePatch p;
      p.title = "Packliste Sommer";
      change(old, id, p);
    } else if (label == "tag") {
      auto tag = old.with_store([](Store& s) { return create_tag(s, "urlaub"); });
      ASSERT_TRUE(tag.ok());
      NotePatch p;
      p.tag_ids = std::vector<std::string>{tag->id};
      change(old, id, p);
    } else if (label == "note into another notebook") {
      NotePatch p;
      p.notebook_id = other->id;
      change(old, id, p);
    } else {
      EXPECT_EQ(call(old, "move_notebook_to_space", R"({"id":")" + nb->id + R"(","spaceId":")" + space + "\"}"),
                (commands::Answer{true, "null"}));
    }
    const std::string changed = old.text("SELECT " + std::string(tc.column) + " FROM notes WHERE id = '" + id + "'");
    EXPECT_TRUE(round(old).conflicts.empty()) << label;
    settle(d);
    for (Desk* x : d) {
      EXPECT_EQ(column(*x, id, "content"), "<p>Zelt, Schlafsack</p>") << label;
      EXPECT_EQ(x->text("SELECT " + std::string(tc.column) + " FROM notes WHERE id = '" + id + "'"), changed)
          << label;
      EXPECT_EQ(x->scalar("SELECT COUNT(*) FROM notes WHERE instr(title, ' (Konflikt vom ') > 0"), 0) << label;
    }
    all_agree(d, label);
  }
}

// One desk purges the note, another edits it: the note is gone everywhere
// and the edited text lives on as a copy, whichever came first.
void SyncMerge::delete_against_edit() {
  const struct {
    const char* label;
    bool delete_first;
  } cases[] = {{"purged, then edited on an old copy", true}, {"edited, then purged on an old copy", false}};
  int n = 0;
  for (const auto& tc : cases) {
    auto d = desks("weg" + std::to_string(++n) + "@example.org", 2);
    Desk& purger = *d[0];
    Desk& editor = *d[1];
    const std::string id = make_note(purger, "Rezept", "<p>Mehl</p>");
    settle(d);
    auto purge = [&] {
      ASSERT_TRUE(purger.with_store([&](Store& s) { return delete_note_forever(s, id); }).ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    if (tc.delete_first) {
      purge();
      round(purger);
      write_content(editor, id, "<p>Mehl, Zucker</p>");
      EXPECT_EQ(round(editor).conflicts.size(), 1u) << tc.label;
    } else {
      write_content(editor, id, "<p>Mehl, Zucker</p>");
      round(editor);
      purge();
      EXPECT_EQ(round(purger).conflicts.size(), 1u) << tc.label;
    }
    settle(d);
    for (Desk* x : d) {
      EXPECT_EQ(x->scalar("SELECT COUNT(*) FROM notes WHERE id = '" + id + "' AND deleted = 0"), 0) << tc.label;
      EXPECT_EQ(copies(*x, "Rezept"), std::vector<std::string>{"<p>Mehl, Zucker</p>"}) << tc.label;
    }
    all_agree(d, tc.label);
  }
}

// Three desks change one note: two its content, one its title and tags.
// The later content stays, the earlier becomes a copy, the title and tags
// join them.
void SyncMerge::three_desks() {
  auto d = desks("drei@example.org", 3);
  Desk& a = *d[0];
  Desk& b = *d[1];
  Desk& c = *d[2];
  const std::string id = make_note(a, "Plan", "<p>Montag</p>");
  settle(d);
  write_content(a, id, "<p>Montag, Dienstag</p>");
  write_content(b, id, "<p>Montag, Mittwoch</p>");
  auto tag = c.with_store([](Store& s) { return create_tag(s, "woche"); });
  ASSERT_TRUE(tag.ok());
  NotePatch p;
  p.title = "Wochenplan";
  p.tag_ids = std::vector<std::string>{tag->id};
  change(c, id, p);
  round(a);
  round(b);
  round(c);
  settle(d);
  for (Desk* x : d) {
    EXPECT_EQ(column(*x, id, "content"), "<p>Montag, Mittwoch</p>");
    EXPECT_EQ(column(*x, id, "title"), "Wochenplan");
    EXPECT_EQ(column(*x, id, "tag_ids"), "[\"" + tag->id + "\"]");
    for (const char* text : {"<p>Montag, Dienstag</p>", "<p>Montag, Mittwoch</p>"}) EXPECT_TRUE(kept(*x, text));
  }
  EXPECT_EQ(copies(a, "Plan"), std::vector<std::string>{"<p>Montag, Dienstag</p>"});
  all_agree(d, "three desks");
}

// A desk that pushes one record per request receives the other desk's
// edit of a note in the feed before it pushes its own: the two are merged
// there, and both texts stay.
void SyncMerge::a_change_in_the_feed_meets_a_local_one() {
  sync::RoundOptions one;
  one.batch_records = 1;
  auto d = desks("feed@example.org", 2, one);
  Desk& a = *d[0];
  Desk& b = *d[1];
  const std::string id = make_note(a, "Liste", "<p>eins</p>");
  settle(d, one);
  write_content(a, id, "<p>eins, zwei</p>");
  round(a, one);
  // b's notebook goes out first; the reply brings a's note, which b changed.
  auto nb = b.with_store([](Store& s) { return create_notebook(s, "Neu", std::nullopt, std::nullopt); });
  ASSERT_TRUE(nb.ok());
  write_content(b, id, "<p>eins, drei</p>");
  const auto merged = round(b, one);
  EXPECT_EQ(merged.conflicts.size(), 1u);
  settle(d, one);
  for (Desk* x : d) {
    EXPECT_EQ(column(*x, id, "content"), "<p>eins, drei</p>");
    EXPECT_EQ(copies(*x, "Liste"), std::vector<std::string>{"<p>eins, zwei</p>"});
  }
  all_agree(d, "feed");
}

// A desk whose push the server stored but whose reply was lost: a note it
// made, changed elsewhere and then by it; and a change it made and then
// made again. Every text the other desk wrote stays, a conflict is
// reported, and the desk's own earlier text is never a conflict copy.
void SyncMerge::lost_replies() {
  const struct {
    const char* label;
    bool made_here;        // the lost push made the note; else changed it
    bool changed_elsewhere;
  } cases[] = {
      {"a new note, changed elsewhere and then here", true, true},
      {"a new note, changed again here", true, false},
      {"a change, changed again here", false, false},
      {"a change, changed elsewhere and then here", false, true},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto d = desks("verloren" + std::to_string(++n) + "@example.org", 2);
    Desk& a = *d[0];
    Desk& b = *d[1];
    CuttingProxy proxy(port_of(a.server));
    a.exec("UPDATE meta SET value = '" + proxy.base() + "' WHERE key = 'sync_server'");
    std::string id;
    if (tc.made_here) {
      id = make_note(a, "Einkauf", "<p>A-EINS</p>");
    } else {
      id = make_note(a, "Einkauf", "<p>Anfang</p>");
      settle(d);
      write_content(a, id, "<p>A-EINS</p>");
    }
    proxy.cut_next_sync();
    auto lost = sync::sync_round(*a.state, a.shell.get());
    ASSERT_FALSE(lost.ok()) << "the reply was not lost";
    ASSERT_EQ(proxy.cuts(), 1);
    if (tc.changed_elsewhere) {
      round(b);
      ASSERT_EQ(column(b, id, "content"), "<p>A-EINS</p>") << "the server stored the push";
      write_content(b, id, "<p>B-TEXT</p>");
      round(b);
    }
    write_content(a, id, "<p>A-ZWEI</p>");
    const auto merged = round(a);
    EXPECT_EQ(merged.conflicts.size(), tc.changed_elsewhere ? 1u : 0u);
    settle(d);
    for (Desk* x : d) {
      EXPECT_EQ(column(*x, id, "content"), "<p>A-ZWEI</p>");
      EXPECT_EQ(copies(*x, "Einkauf"),
                tc.changed_elsewhere ? std::vector<std::string>{"<p>B-TEXT</p>"} : std::vector<std::string>{});
    }
    all_agree(d, tc.label);
  }
}

TEST_F(SyncMerge, TwoEditsInBothOrders) { two_edits_in_both_orders(); }
TEST_F(SyncMerge, LostReplies) { lost_replies(); }
TEST_F(SyncMergeTwoServers, LostReplies) { lost_replies(); }
TEST_F(SyncMergeTwoServers, TwoEditsInBothOrders) { two_edits_in_both_orders(); }
TEST_F(SyncMerge, AChangeToAnOldCopyKeepsTheNewerText) { a_change_to_an_old_copy_keeps_the_newer_text(); }
TEST_F(SyncMergeTwoServers, AChangeToAnOldCopyKeepsTheNewerText) { a_change_to_an_old_copy_keeps_the_newer_text(); }
TEST_F(SyncMerge, DeleteAgainstEdit) { delete_against_edit(); }
TEST_F(SyncMergeTwoServers, DeleteAgainstEdit) { delete_against_edit(); }
TEST_F(SyncMerge, ThreeDesks) { three_desks(); }
TEST_F(SyncMergeTwoServers, ThreeDesks) { three_desks(); }
TEST_F(SyncMerge, AChangeInTheFeedMeetsALocalOne) { a_change_in_the_feed_meets_a_local_one(); }
TEST_F(SyncMergeTwoServers, AChangeInTheFeedMeetsALocalOne) { a_change_in_the_feed_meets_a_local_one(); }

}  // namespace
}  // namespace pelvarix::testing
