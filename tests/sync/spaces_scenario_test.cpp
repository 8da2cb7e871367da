// Three accounts with their own desktop stores and the real server: a space
// from creation to deletion, driven through the commands. On two server
// processes the accounts also hear the live notices from across.
#include <map>
#include <set>
#include <source_location>
#include <thread>

#include "app/commands/dispatcher.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "server/tests/ws_client.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChanged = R"({"type":"changed"})";
constexpr const char* kSpaces = R"({"type":"spaces"})";

class SpacesScenario : public SyncWorld {
 protected:
  json::Value ok_json(Desk& d, const std::string& name, const std::string& args) {
    auto a = call(d, name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.body;
    auto v = json::parse(a.body);
    return v.ok() ? *v : json::Value();
  }
  void sync_now(Desk& d) {
    auto a = call(d, "sync_now", "{}");
    EXPECT_TRUE(a.ok) << a.body;
  }

  // What a desk holds of one notebook: its row, its notes and their
  // attachments with the file bytes (live rows only).
  static std::string view(Desk& d, const std::string& notebook) {
    std::string out;
    auto g = d.state->lock();
    Store& s = g.store();
    auto nb = get_notebook(s, notebook);
    if (!nb.ok() || !*nb || (*nb)->deleted) return "<kein Notizbuch>";
    out += (*nb)->name + "|space=" + (*nb)->space_id.value_or("-") + "|default=" + std::to_string((*nb)->is_default);
    auto st = s.conn().prepare("SELECT id, title, content FROM notes WHERE notebook_id = ?1 AND deleted = 0 ORDER BY id");
    if (!st.ok()) return "query failed";
    st->bind(1, notebook);
    auto rows = st->collect([](const db::Statement& r) -> StoreResult<std::string> {
      auto id = r.text(0);
      auto title = r.text(1);
      auto content = r.text(2);
      if (!id.ok() || !title.ok() || !content.ok()) return Err{StoreError::db("row")};
      return *id + ":" + *title + ":" + *content;
    });
    if (!rows.ok()) return "query failed";
    for (const auto& row : *rows) {
      out += "\n" + row;
      auto atts = list_attachments(s, row.substr(0, row.find(':')));
      if (!atts.ok()) return "query failed";
      for (const auto& a : *atts) {
        auto bytes = read_blob(s, a.id);
        out += "\n  " + a.name + "=" + (bytes.ok() ? *bytes : "<keine Datei>");
      }
    }
    return out;
  }

  // On two servers an account listens on the live channel of the server its
  // desk does not use, so what the desk's server tells it has crossed over.
  void listen(Desk& d, const std::string& email) {
    if (!processes_) return;
    const uint16_t port = port_of((d.server + 1) % servers());
    listeners_[email] = server::testing::live_connect(port, login_token(port, email, "geheim1234"));
  }
  // Lets merged notices still on their way arrive, then forgets every frame.
  void quiet() {
    if (listeners_.empty()) return;
    std::this_thread::sleep_for(1500ms);
    for (auto& [email, l] : listeners_) l->collect(0ms);
  }
  // `frame` reaches the listeners of `to`; a "spaces" reaches nobody else.
  void expect_live(const std::string& frame, const std::vector<std::string>& to,
                   std::source_location at = std::source_location::current()) {
    const ::testing::ScopedTrace trace(at.file_name(), static_cast<int>(at.line()), frame);
    for (const auto& email : to) {
      auto it = listeners_.find(email);
      if (it == listeners_.end()) continue;
      EXPECT_TRUE(it->second->wait_for(frame, 5s)) << email << " hears no " << frame;
    }
    if (frame != kSpaces) return;
    for (auto& [email, l] : listeners_) {
      if (std::find(to.begin(), to.end(), email) != to.end()) continue;
      for (const auto& f : l->collect(300ms)) EXPECT_NE(f, kSpaces) << email;
    }
  }

  void three_accounts_share_and_lose_a_notebook();
  void a_member_edit_of_a_taken_out_note_is_kept_once();

  // Ids that the account's whole feed lists more than once.
  std::vector<std::string> ids_twice(Desk& d, const std::string& email) {
    const uint16_t port = port_of(d.server);
    const std::string body = full_pull(port, login_token(port, email, "geheim1234"));
    auto v = json::parse(body);
    if (!v.ok() || v->find("changes") == nullptr) return {"<no feed: " + body + ">"};
    std::vector<std::string> twice;
    for (const auto& [kind, list] : v->find("changes")->members) {
      std::set<std::string> seen;
      for (const auto& item : list.items) {
        if (!seen.insert(item.find("id")->s).second) twice.push_back(kind + ":" + item.find("id")->s);
      }
    }
    return twice;
  }

  std::map<std::string, std::unique_ptr<server::testing::WsClient>> listeners_;
};

// The same scenario with the desks on two server processes behind one
// PostgreSQL database.
class SpacesScenarioTwoServers : public SpacesScenario {
 protected:
  SpacesScenarioTwoServers() { two_processes_ = true; }
};

TEST_F(SpacesScenario, ThreeAccountsShareAndLoseANotebook) { three_accounts_share_and_lose_a_notebook(); }
TEST_F(SpacesScenarioTwoServers, ThreeAccountsShareAndLoseANotebook) { three_accounts_share_and_lose_a_notebook(); }
TEST_F(SpacesScenario, AMemberEditOfATakenOutNoteIsKeptOnce) { a_member_edit_of_a_taken_out_note_is_kept_once(); }
TEST_F(SpacesScenarioTwoServers, AMemberEditOfATakenOutNoteIsKeptOnce) {
  a_member_edit_of_a_taken_out_note_is_kept_once();
}

void SpacesScenario::a_member_edit_of_a_taken_out_note_is_kept_once() {
  Desk& a = new_desk();
  Desk& b = new_desk();
  const std::string anna = "anna@example.org", ben = "ben@example.org";
  login(a, anna, true);
  login(b, ben, true);
  auto space = ok_json(a, "server_request", R"({"method":"POST","path":"/api/spaces","body":{"name":"Reise"}})");
  const std::string sid = space.find("id")->s;
  ok_json(a, "server_request",
          R"({"method":"POST","path":"/api/spaces/)" + sid + R"(/members","body":{"email":"ben@example.org"}})");
  std::string nb, n;
  {
    auto g = a.state->lock();
    Store& s = g.store();
    auto made = create_notebook(s, "Urlaub", std::nullopt, std::nullopt);
    ASSERT_TRUE(made.ok());
    nb = made->id;
    NewNote draft;
    draft.title = "Packliste";
    draft.content = "<p>Zelt</p>";
    draft.notebook_id = nb;
    auto x = create_note(s, draft);
    ASSERT_TRUE(x.ok());
    n = x->id;
  }
  sync_now(a);
  EXPECT_EQ(call(a, "move_notebook_to_space", R"({"id":")" + nb + R"(","spaceId":")" + sid + "\"}"),
            (commands::Answer{true, "null"}));
  sync_now(b);
  const std::string shared = view(a, nb);
  EXPECT_NE(shared.find(n + ":Packliste:<p>Zelt</p>"), std::string::npos) << shared;
  EXPECT_EQ(view(b, nb), shared);

  // Anna takes the notebook out; Ben's desk, not synced since, edits the note.
  EXPECT_EQ(call(a, "move_notebook_to_space", R"({"id":")" + nb + R"(","spaceId":null})"),
            (commands::Answer{true, "null"}));
  ASSERT_TRUE(b.with_store([&](Store& s) {
                 NotePatch p;
                 p.title = "Packliste (Ben)";
                 p.content = "<p>Zelt und Kocher</p>";
                 return update_note(s, n, p);
               }).ok());
  const std::string visible_edit =
      "SELECT COUNT(*) FROM notes x JOIN notebooks y ON y.id = x.notebook_id WHERE x.deleted = 0 AND "
      "y.deleted = 0 AND x.title LIKE 'Packliste (Ben) (Konflikt vom %' AND x.content = '<p>Zelt und Kocher</p>'";
  auto kept_where = [&] {
    return b.text("SELECT x.id || '|' || y.is_default || '|' || (y.space_id IS NULL) FROM notes x JOIN notebooks y "
                  "ON y.id = x.notebook_id WHERE x.deleted = 0 AND x.content = '<p>Zelt und Kocher</p>'");
  };
  sync_now(b);
  // Ben keeps his edit as a note of his own, in his default notebook, named
  // as the conflict copy of the note he can no longer see, which is gone
  // from his desk.
  EXPECT_EQ(b.scalar(visible_edit), 1);
  const std::string kept = kept_where();
  EXPECT_EQ(kept.substr(kept.find('|')), "|1|1") << kept;
  EXPECT_NE(kept.substr(0, kept.find('|')), n);
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM notes WHERE id = '" + n + "' AND deleted = 0"), 0);
  EXPECT_EQ(view(a, nb).rfind("Urlaub|space=-", 0), 0u);
  EXPECT_NE(view(a, nb).find(n + ":Packliste:<p>Zelt</p>"), std::string::npos) << view(a, nb);
  EXPECT_EQ(ids_twice(b, ben), std::vector<std::string>{});

  // The notebook comes back: Anna's note, unchanged, reaches Ben again next
  // to his own copy, and stays so over further rounds.
  EXPECT_EQ(call(a, "move_notebook_to_space", R"({"id":")" + nb + R"(","spaceId":")" + sid + "\"}"),
            (commands::Answer{true, "null"}));
  settle({&a, &b});
  settle({&b, &a});
  EXPECT_EQ(view(b, nb), view(a, nb));
  EXPECT_NE(view(a, nb).find(n + ":Packliste:<p>Zelt</p>"), std::string::npos) << view(a, nb);
  EXPECT_EQ(b.scalar(visible_edit), 1);
  EXPECT_EQ(kept_where(), kept);
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes WHERE content = '<p>Zelt und Kocher</p>'"), 0);
  EXPECT_EQ(ids_twice(a, anna), std::vector<std::string>{});
  EXPECT_EQ(ids_twice(b, ben), std::vector<std::string>{});
  for (Desk* d : {&a, &b}) {
    EXPECT_EQ(d->scalar("SELECT (SELECT COUNT(*) FROM notebooks WHERE dirty = 1) + (SELECT COUNT(*) FROM notes "
                        "WHERE dirty = 1) + (SELECT COUNT(*) FROM attachments WHERE dirty = 1)"),
              0);
  }
}

void SpacesScenario::three_accounts_share_and_lose_a_notebook() {
  Desk& a = new_desk();
  Desk& b = new_desk();
  Desk& c = new_desk();
  login(a, "anna@example.org", true);
  login(b, "ben@example.org", true);
  login(c, "cora@example.org", true);
  const std::string anna = "anna@example.org", ben = "ben@example.org", cora = "cora@example.org";
  listen(a, anna);
  listen(b, ben);
  listen(c, cora);

  // Anna makes the space and invites both.
  auto space = ok_json(a, "server_request", R"({"method":"POST","path":"/api/spaces","body":{"name":"Familie"}})");
  const std::string sid = space.find("id")->s;
  EXPECT_EQ(space.find("role")->s, "owner");
  expect_live(kSpaces, {anna});
  std::vector<std::string> members{anna};
  for (const char* who : {"ben@example.org", "Cora@Example.org"}) {
    ok_json(a, "server_request",
            R"({"method":"POST","path":"/api/spaces/)" + sid + R"(/members","body":{"email":")" + who + "\"}}");
    members.push_back(members.size() == 1 ? ben : cora);
    expect_live(kSpaces, members);
  }
  auto listed = ok_json(b, "server_request", R"({"method":"GET","path":"/api/spaces"})");
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(listed.items[0].find("role")->s, "member");
  EXPECT_EQ(listed.items[0].find("members")->items.size(), 3u);

  // Anna's notebook with two notes and an image goes into the space.
  std::string nb, n1, n2;
  {
    auto g = a.state->lock();
    Store& s = g.store();
    auto made = create_notebook(s, "Urlaub", std::nullopt, std::nullopt);
    ASSERT_TRUE(made.ok());
    nb = made->id;
    NewNote first;
    first.title = "Packliste";
    first.content = "<p>Zelt</p>";
    first.notebook_id = nb;
    auto x = create_note(s, first);
    ASSERT_TRUE(x.ok());
    n1 = x->id;
    ASSERT_TRUE(add_attachment(s, n1, "karte.png", "image/png", std::string("\x89PNG-bytes", 10)).ok());
    NewNote second;
    second.title = "Route";
    second.content = "<p>Norden</p>";
    second.notebook_id = nb;
    auto y = create_note(s, second);
    ASSERT_TRUE(y.ok());
    n2 = y->id;
  }
  quiet();
  sync_now(a);  // the notebook is on the server before it moves
  expect_live(kChanged, {anna});
  quiet();
  EXPECT_EQ(call(a, "move_notebook_to_space", R"({"id":")" + nb + R"(","spaceId":")" + sid + "\"}"),
            (commands::Answer{true, "null"}));
  expect_live(kChanged, {anna, ben, cora});
  sync_now(b);
  sync_now(c);
  const std::string anna_view = view(a, nb);
  EXPECT_NE(anna_view.find("karte.png=\x89PNG-bytes"), std::string::npos) << anna_view;
  EXPECT_EQ(anna_view.rfind("Urlaub|space=" + sid + "|default=0", 0), 0u) << anna_view;
  EXPECT_EQ(view(b, nb), anna_view);
  EXPECT_EQ(view(c, nb), anna_view);

  // Edits on both sides meet everywhere.
  ASSERT_TRUE(b.with_store([&](Store& s) {
                 NotePatch p;
                 p.title = "Packliste (Ben)";
                 return update_note(s, n1, p);
               }).ok());
  ASSERT_TRUE(a.with_store([&](Store& s) {
                 NotePatch p;
                 p.content = "<p>Norden, dann Osten</p>";
                 return update_note(s, n2, p);
               }).ok());
  quiet();
  round(b);
  expect_live(kChanged, {anna, ben, cora});
  settle({&a, &b, &c});
  EXPECT_NE(view(a, nb).find("Packliste (Ben)"), std::string::npos);
  EXPECT_NE(view(b, nb).find("Norden, dann Osten"), std::string::npos);
  EXPECT_EQ(view(a, nb), view(b, nb));
  EXPECT_EQ(view(c, nb), view(b, nb));

  // Ben may not take it out: the server gives the notebook back.
  EXPECT_EQ(call(b, "move_notebook_to_space", R"({"id":")" + nb + R"(","spaceId":null})"),
            (commands::Answer{true, "null"}));
  sync_now(b);
  EXPECT_EQ(view(b, nb).rfind("Urlaub|space=" + sid, 0), 0u) << view(b, nb);
  EXPECT_EQ(b.scalar("SELECT dirty FROM notebooks WHERE id = '" + nb + "'"), 0);

  // Anna takes it out: the others lose it, then get it back when it returns.
  EXPECT_EQ(call(a, "move_notebook_to_space", R"({"id":")" + nb + R"(","spaceId":null})"),
            (commands::Answer{true, "null"}));
  sync_now(b);
  sync_now(c);
  EXPECT_EQ(view(a, nb).rfind("Urlaub|space=-", 0), 0u);
  EXPECT_EQ(view(b, nb), "<kein Notizbuch>");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM notes WHERE notebook_id = '" + nb + "' AND deleted = 0"), 0);
  EXPECT_EQ(call(a, "move_notebook_to_space", R"({"id":")" + nb + R"(","spaceId":")" + sid + "\"}"),
            (commands::Answer{true, "null"}));
  sync_now(b);
  sync_now(c);
  EXPECT_EQ(view(b, nb), view(a, nb));
  EXPECT_EQ(view(c, nb), view(a, nb));
  EXPECT_NE(view(c, nb).find("karte.png=\x89PNG-bytes"), std::string::npos) << view(c, nb);

  // Cora leaves: nothing of the space stays on her device.
  EXPECT_EQ(call(c, "leave_space", R"({"id":")" + sid + "\"}"), (commands::Answer{true, "null"}));
  expect_live(kSpaces, {anna, ben, cora});
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM notebooks WHERE id = '" + nb + "'"), 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM notes WHERE notebook_id = '" + nb + "'"), 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM attachments WHERE note_id = '" + n1 + "'"), 0);
  // Her next round brings the tombstones meant for her other devices: still
  // nothing of the space is live here.
  sync_now(c);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM notebooks WHERE id = '" + nb + "' AND deleted = 0"), 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM notes WHERE notebook_id = '" + nb + "' AND deleted = 0"), 0);
  auto after_leave = ok_json(a, "server_request", R"({"method":"GET","path":"/api/spaces"})");
  EXPECT_EQ(after_leave.items[0].find("members")->items.size(), 2u);
  EXPECT_EQ(call(c, "server_request", R"({"method":"GET","path":"/api/spaces"})").body, "[]");

  // Anna removes Ben (address URI-encoded as the page sends it): his copy goes.
  quiet();
  ok_json(a, "server_request", R"({"method":"DELETE","path":"/api/spaces/)" + sid + R"(/members/ben%40example.org"})");
  expect_live(kSpaces, {anna, ben});
  expect_live(kChanged, {ben});
  sync_now(b);
  EXPECT_EQ(view(b, nb), "<kein Notizbuch>");
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM notes WHERE notebook_id = '" + nb + "' AND deleted = 0"), 0);

  // Ben again, then the space is deleted: every member loses it.
  ok_json(a, "server_request",
          R"({"method":"POST","path":"/api/spaces/)" + sid + R"(/members","body":{"email":"ben@example.org"}})");
  expect_live(kSpaces, {anna, ben});
  sync_now(b);
  EXPECT_EQ(view(b, nb), view(a, nb));
  quiet();
  EXPECT_EQ(call(a, "server_request", R"({"method":"DELETE","path":"/api/spaces/)" + sid + "\"}"),
            (commands::Answer{true, "null"}));
  expect_live(kSpaces, {anna, ben});
  expect_live(kChanged, {anna, ben});
  sync_now(a);
  sync_now(b);
  for (Desk* d : {&a, &b}) {
    EXPECT_EQ(view(*d, nb), "<kein Notizbuch>");
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM notes WHERE notebook_id = '" + nb + "' AND deleted = 0"), 0);
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM attachments WHERE note_id = '" + n1 + "' AND deleted = 0"), 0);
  }
  EXPECT_EQ(call(b, "server_request", R"({"method":"GET","path":"/api/spaces"})").body, "[]");
  // Nothing waits for upload anywhere.
  for (Desk* d : {&a, &b, &c}) {
    EXPECT_EQ(d->scalar("SELECT (SELECT COUNT(*) FROM notebooks WHERE dirty = 1) + (SELECT COUNT(*) FROM notes "
                        "WHERE dirty = 1)"),
              0);
  }
}

TEST_F(SpacesScenario, ShareNoteAgainstTheRealServer) {
  Desk& a = new_desk();
  login(a, "teilen@example.org", true);
  auto n = a.with_store([](Store& s) {
    NewNote nn;
    nn.title = "Öffentlich";
    nn.content = "<p>Hallo</p>";
    return create_note(s, nn);
  });
  ASSERT_TRUE(n.ok());
  auto url = call(a, "share_note", R"({"id":")" + n->id + "\"}");
  ASSERT_TRUE(url.ok) << url.body;
  const std::string token = a.text("SELECT share_token FROM notes WHERE id = '" + n->id + "'");
  EXPECT_EQ(url.body, "\"" + base() + "/s/" + token + "\"");
  // Sharing again answers the same link.
  EXPECT_EQ(call(a, "share_note", R"({"id":")" + n->id + "\"}").body, url.body);
  EXPECT_EQ(call(a, "unshare_note", R"({"id":")" + n->id + "\"}"), (commands::Answer{true, "null"}));
  EXPECT_EQ(a.scalar("SELECT share_token IS NULL FROM notes WHERE id = '" + n->id + "'"), 1);
}

}  // namespace
}  // namespace pelvarix::testing
