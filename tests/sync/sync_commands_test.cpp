// The account and sync commands through the dispatcher, and the background
// loop's sync tick, against the real server.

#include "app/background/background_loop.h"
#include "app/commands/dispatcher.h"
#include "app/sync/session.h"
#include "core/store/notes.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

class SyncCommands : public SyncWorld {};

TEST_F(SyncCommands, LoginStatusSyncAndLogout) {
  Desk& d = new_desk();
  auto fresh = call(d, "account_status");
  ASSERT_TRUE(fresh.ok) << fresh.body;
  EXPECT_EQ(fresh.body, R"({"loggedIn":false,"email":null,"server":")" + sync::default_server_address() +
                            R"(","lastSyncAt":null,"pending":2})");  // the first-run content
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_server'"), 0);

  auto wrong = call(d, "account_login",
                    R"({"server":")" + base() + R"(","email":"k@example.org","password":"kurz","register":true})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_FALSE(wrong.body.empty());
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_token'"), 0);

  auto in = call(d, "account_login",
                 R"({"server":" )" + base() + R"(// ","email":"k@example.org","password":"geheim1234","register":true})");
  ASSERT_TRUE(in.ok) << in.body;
  auto v = json::parse(in.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->members.size(), 5u);
  EXPECT_TRUE(v->find("loggedIn")->b);
  EXPECT_EQ(v->find("email")->s, "k@example.org");
  EXPECT_EQ(v->find("server")->s, base());
  EXPECT_EQ(v->find("lastSyncAt")->kind, json::Value::Kind::Int);
  EXPECT_EQ(v->find("pending")->i, 0);

  (void)d.with_store([](Store& s) {
    NewNote n;
    n.title = "offen";
    return create_note(s, n);
  });
  auto status = json::parse(call(d, "account_status").body);
  EXPECT_EQ(status->find("pending")->i, 2);  // the note and its notebook
  auto summary = call(d, "sync_now");
  ASSERT_TRUE(summary.ok) << summary.body;
  EXPECT_EQ(summary.body.rfind(R"({"pushed":2,"pulled":)", 0), 0u) << summary.body;

  EXPECT_EQ(call(d, "account_logout").body, "null");
  EXPECT_EQ(call(d, "account_logout").body, "null");
  auto out = json::parse(call(d, "account_status").body);
  EXPECT_FALSE(out->find("loggedIn")->b);
  EXPECT_EQ(out->find("email")->s, "k@example.org");
  EXPECT_EQ(call(d, "sync_now"), (commands::Answer{false, "Nicht angemeldet"}));
}

TEST_F(SyncCommands, BackgroundTickSyncsAndReportsFailures) {
  Desk& d = new_desk();
  background::ServerSyncRound sync(*d.shell);
  background::NoMailCheck mail;
  background::StatePorts ports(*d.state, *d.shell, mail, sync);
  // Without a token no round runs.
  background::run_tick(0, ports);
  EXPECT_TRUE(d.shell->events.empty());

  login(d, "bg@example.org", true);
  (void)d.with_store([](Store& s) {
    NewNote n;
    n.title = "hinten";
    return create_note(s, n);
  });
  background::run_tick(5, ports);
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), 1);
  background::run_tick(6, ports);
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), 0);
  for (const auto& e : d.shell->events) EXPECT_NE(e.first, "sync-error");

  server_.reset();
  d.shell->events.clear();
  background::run_tick(12, ports);
  ASSERT_EQ(d.shell->events.size(), 1u);
  EXPECT_EQ(d.shell->events[0].first, "sync-error");
  EXPECT_TRUE(d.shell->events[0].second.starts_with("\"Der Server ist nicht erreichbar. "))
      << d.shell->events[0].second;
}

}  // namespace
}  // namespace pelvarix::testing
