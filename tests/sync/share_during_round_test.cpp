// Sharing while a round runs, against the real server: a note the server
// holds as it is here gets its link at once; one with unsent changes, or
// one the server does not know, waits for the round's turn.
#include <chrono>
#include <future>
#include <thread>

#include "app/sync/http.h"
#include "app/sync/sharing.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "core/util/texts.h"
#include "tests/sync/cutting_proxy.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

using namespace std::chrono_literals;

class ShareDuringRound : public SyncWorld {
 protected:
  std::string make_note(Desk& d, const std::string& title) {
    auto n = d.with_store([&](Store& s) {
      NewNote nn;
      nn.title = title;
      nn.content = "<p>" + title + "</p>";
      return create_note(s, nn);
    });
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->id : std::string();
  }
  std::string token_of(Desk& d, const std::string& id) {
    return d.text("SELECT COALESCE(share_token, '') FROM notes WHERE id = '" + id + "'");
  }
  void wait_until_clean(Desk& d) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (d.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1") != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), 0);
  }
  void share_while_a_round_runs();
  void share_a_note_deleted_elsewhere();
};

class ShareDuringRoundTwoServers : public ShareDuringRound {
 public:
  ShareDuringRoundTwoServers() { two_processes_ = true; }
};

void ShareDuringRound::share_while_a_round_runs() {
  const std::string email = "runde@example.org";
  Desk& a = new_desk();
  login(a, email, true);
  const std::string known = make_note(a, "Bekannt");
  const std::string edited = make_note(a, "Geändert");
  const std::string gone = make_note(a, "Anderswo gelöscht");
  round(a);
  // Another device deletes one; this desk has not heard of it yet.
  Desk& b = new_desk();
  login(b, email, false);
  ASSERT_TRUE(b.with_store([&](Store& s) -> StoreStatus {
                 PX_TRY(trash_note(s, gone));
                 return delete_note_forever(s, gone);
               }).ok());
  round(b);
  NotePatch patch;
  patch.title = std::string("Geändert, nicht gesendet");
  ASSERT_TRUE(a.with_store([&](Store& s) { return update_note(s, edited, patch); }).ok());

  // A round that stays running until the proxy lets it go.
  CuttingProxy proxy(port_of(a.server));
  a.exec("UPDATE meta SET value = '" + proxy.base() + "' WHERE key = 'sync_server'");
  proxy.hold_syncs();
  auto running = std::async(std::launch::async, [&] { return sync::sync_round(*a.state, a.shell.get()); });
  // Whatever happens below, the round ends before the test does.
  struct Release {
    CuttingProxy& proxy;
    ~Release() { proxy.release(); }
  } release_on_exit{proxy};
  for (int i = 0; i < 1000 && proxy.held() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(proxy.held(), 1);

  // A refusal says why the note waits for the round and what to do.
  const std::string advice = " Bitte warten, bis diese fertig ist, und den Link dann noch einmal erstellen.";
  const struct {
    const char* what;
    std::string id;
    std::string refusal;  // empty: linked
  } cases[] = {
      {"a note the server holds as it is", known, ""},
      {"a note with unsent changes", edited,
       "Die Notiz hat Änderungen, die noch nicht beim Server sind: Sie wird erst nach der laufenden "
       "Synchronisierung geteilt." + advice},
      {"a note deleted on another device", gone, "Die Notiz wurde auf einem anderen Gerät gelöscht."},
  };
  std::string url;
  for (const auto& c : cases) {
    sync::SharingOptions options;
    options.wait_for_round = 300ms;
    auto shared = sync::share_note(*a.state, a.shell.get(), c.id, options);
    if (c.refusal.empty()) {
      ASSERT_TRUE(shared.ok()) << c.what << ": " << shared.error();
      url = *shared;
      EXPECT_EQ(url, proxy.base() + "/s/" + token_of(a, c.id)) << c.what;
    } else {
      ASSERT_FALSE(shared.ok()) << c.what;
      EXPECT_EQ(shared.error(), c.refusal) << c.what;
      EXPECT_EQ(token_of(a, c.id), "") << c.what;
    }
  }
  EXPECT_EQ(proxy.held(), 1) << "no other round ran";

  // The link works while the round still runs.
  auto client = sync::HttpClient::create();
  ASSERT_TRUE(client.ok());
  sync::HttpRequest get;
  get.method = "GET";
  get.url = url;
  auto page = client->send(get);
  ASSERT_TRUE(page.ok()) << page.error().description;
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Bekannt"), std::string::npos);

  proxy.release();
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error();
  // Once it ended, the edited note goes out and gets its link; the round
  // after each answer carries the tokens to the server.
  auto later = call(a, "share_note", R"({"id":")" + edited + "\"}");
  ASSERT_TRUE(later.ok) << later.body;
  wait_until_clean(a);
  const std::string feed = full_pull(port_of(a.server), login_token(port_of(a.server), email, "geheim1234"));
  for (const auto& id : {known, edited}) {
    EXPECT_NE(feed.find("\"shareToken\":\"" + token_of(a, id) + "\""), std::string::npos) << id;
  }
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes WHERE id = '" + gone + "' AND deleted = 0"), 0);
}

// A note another device deleted says so when it is shared with no round
// running: one held here as the server had it at once, one with changes
// here after the round that takes them there brought the deletion (the
// text typed here stays as a copy).
void ShareDuringRound::share_a_note_deleted_elsewhere() {
  const std::string email = "geloescht@example.org";
  Desk& a = new_desk();
  login(a, email, true);
  const std::string held = make_note(a, "Unverändert");
  const std::string edited = make_note(a, "Hier geändert");
  round(a);
  Desk& b = new_desk();
  login(b, email, false);
  for (const std::string& id : {held, edited}) {
    ASSERT_TRUE(b.with_store([&](Store& s) -> StoreStatus {
                   PX_TRY(trash_note(s, id));
                   return delete_note_forever(s, id);
                 }).ok());
  }
  round(b);
  NotePatch patch;
  patch.content = std::string("<p>hier getippt</p>");
  ASSERT_TRUE(a.with_store([&](Store& s) { return update_note(s, edited, patch); }).ok());

  for (const std::string& id : {held, edited}) {
    auto shared = sync::share_note(*a.state, a.shell.get(), id, sync::SharingOptions{});
    ASSERT_FALSE(shared.ok()) << id << ": " << *shared;
    EXPECT_EQ(shared.error(), "Die Notiz wurde auf einem anderen Gerät gelöscht.") << id;
    EXPECT_EQ(token_of(a, id), "") << id;
  }
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND content = '<p>hier getippt</p>'"), 1);
}

TEST_F(ShareDuringRound, ANoteTheServerHoldsIsSharedWhileARoundRuns) { share_while_a_round_runs(); }
TEST_F(ShareDuringRound, ANoteDeletedOnAnotherDeviceSaysSo) { share_a_note_deleted_elsewhere(); }
TEST_F(ShareDuringRoundTwoServers, ANoteDeletedOnAnotherDeviceSaysSo) { share_a_note_deleted_elsewhere(); }
TEST_F(ShareDuringRoundTwoServers, ANoteTheServerHoldsIsSharedWhileARoundRuns) { share_while_a_round_runs(); }

}  // namespace
}  // namespace pelvarix::testing
