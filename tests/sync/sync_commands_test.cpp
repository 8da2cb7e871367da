// The account and sync commands through the dispatcher, and the background
// loop's sync tick, against the real server.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/background/background_loop.h"
#include "app/commands/dispatcher.h"
#include "app/sync/session.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "tests/sync/loopback_listener.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

class SyncCommands : public SyncWorld {
 protected:
  // Waits until a round has stamped its end and given up its turn: the
  // stamp is written before the round's last steps, and "sync_now" does
  // not wait for a round that still runs.
  bool wait_synced(Desk& d, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (d.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_last_at'") > 0) {
        std::unique_lock turn(d.state->sync_lock(), std::defer_lock);
        if (turn.try_lock_until(until)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// A shell whose events a test can wait for while workers emit them.
class WatchedShell : public FakeShell {
 public:
  using FakeShell::FakeShell;
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    seen_.emplace_back(std::string(event), payload);
    changed_.notify_all();
  }
  // The payload of the first such event within the limit.
  std::optional<std::string> wait_for(const std::string& event, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& e : seen_) {
        if (e.first == event) found = e.second;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

TEST_F(SyncCommands, LoginAnswersOnceTheAccountIsStoredAndTheNotesArriveAfterwards) {
  Desk& a = new_desk();
  login(a, "viele@example.org", true);
  constexpr int kNotes = 600;
  ASSERT_TRUE(a.with_store([](Store& s) -> StoreStatus {
                 for (int i = 0; i < kNotes; ++i) {
                   NewNote n;
                   n.title = "Notiz " + std::to_string(i);
                   PX_TRY(create_note(s, n));
                 }
                 return {};
               }).ok());
  round(a);

  Desk& b = new_desk();
  WatchedShell shell(b.dir / "cache-watched");
  const commands::Context ctx{&shell, b.state.get()};
  auto login_args = R"({"server":")" + base() + R"(","email":"viele@example.org","password":"geheim1234","register":false})";
  std::unique_lock round_held(b.state->sync_lock());
  // While no round can run, the login still answers: the account is stored.
  auto in = dispatch_and_wait(ctx, commands::Request::json("account_login", login_args, {}), std::chrono::seconds(20));
  ASSERT_TRUE(in.ok) << in.body;
  auto v = json::parse(in.body);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->find("loggedIn")->b);
  EXPECT_EQ(v->find("lastSyncAt")->kind, json::Value::Kind::Null);
  EXPECT_EQ(b.text("SELECT value FROM meta WHERE key = 'sync_email'"), "viele@example.org");
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM notes WHERE title LIKE 'Notiz %'"), 0);
  round_held.unlock();
  // Then the round brings the notes and tells the page.
  ASSERT_TRUE(shell.wait_for("data-changed").has_value());
  ASSERT_TRUE(wait_synced(b));
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM notes WHERE title LIKE 'Notiz %'"), kNotes);
  EXPECT_FALSE(shell.wait_for("sync-error", std::chrono::seconds(0)).has_value());
}

TEST_F(SyncCommands, AFailingFirstRoundReportsItsErrorLikeALaterOne) {
  Desk& d = new_desk();
  WatchedShell shell(d.dir / "cache-watched");
  const commands::Context ctx{&shell, d.state.get()};
  std::unique_lock round_held(d.state->sync_lock());
  auto in = dispatch_and_wait(
      ctx,
      commands::Request::json(
          "account_login", R"({"server":")" + base() + R"(","email":"weg@example.org","password":"geheim1234","register":true})",
          {}),
      std::chrono::seconds(20));
  ASSERT_TRUE(in.ok) << in.body;
  server_.reset();
  round_held.unlock();
  auto error = shell.wait_for("sync-error");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("\"Der Server ist nicht erreichbar. ", 0), 0u) << *error;
  // The account stays; a later round may succeed.
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_token'"), 1);
}

TEST_F(SyncCommands, LoginStatusSyncAndLogout) {
  Desk& d = new_desk();
  auto fresh = call(d, "account_status");
  ASSERT_TRUE(fresh.ok) << fresh.body;
  EXPECT_EQ(fresh.body, R"({"loggedIn":false,"email":null,"server":")" + sync::default_server_address() +
                            R"(","lastSyncAt":null,"pending":2,"firstPull":false})");  // the first-run content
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
  EXPECT_EQ(v->members.size(), 6u);
  EXPECT_TRUE(v->find("loggedIn")->b);
  EXPECT_EQ(v->find("email")->s, "k@example.org");
  EXPECT_EQ(v->find("server")->s, base());
  // The first round runs after the answer.
  ASSERT_TRUE(wait_synced(d));
  auto synced = json::parse(call(d, "account_status").body);
  EXPECT_EQ(synced->find("pending")->i, 0);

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

// A shell that asks for the account status at each "sync-progress" event,
// as the page may at any moment of a round.
class StatusAskingShell : public FakeShell {
 public:
  StatusAskingShell(std::filesystem::path cache, state::AppState& state) : FakeShell(std::move(cache)), state_(state) {}
  void emit(std::string_view event, std::string payload) override {
    if (event == "sync-progress") {
      auto answer = dispatch_and_wait(commands::Context{this, &state_}, commands::Request::json("account_status", "{}", {}));
      auto v = json::parse(answer.body);
      const json::Value* first = v.ok() ? v->find("firstPull") : nullptr;
      asked.push_back({payload, first != nullptr && first->kind == json::Value::Kind::Bool && first->b});
    }
    FakeShell::emit(event, std::move(payload));
  }
  struct Asked {
    std::string progress;
    bool first_pull;
  };
  std::vector<Asked> asked;

 private:
  state::AppState& state_;
};

TEST_F(SyncCommands, TheStatusKnowsAFirstPullFromTheLoginToTheEndOfItsRound) {
  Desk& a = new_desk();
  login(a, "erst@example.org", true);
  ASSERT_TRUE(a.with_store([](Store& s) -> StoreStatus {
                 for (int i = 0; i < 300; ++i) {
                   NewNote n;
                   n.title = "Notiz " + std::to_string(i);
                   PX_TRY(create_note(s, n));
                 }
                 return {};
               }).ok());
  round(a);

  Desk& b = new_desk();
  const auto first_pull = [&] {
    auto answer = call(b, "account_status");
    EXPECT_TRUE(answer.ok) << answer.body;
    auto v = json::parse(answer.body);
    return v.ok() && v->find("firstPull") != nullptr && v->find("firstPull")->b;
  };
  EXPECT_FALSE(first_pull());  // nobody signed in
  auto in = sync::account_login(*b.state, {base(), "erst@example.org", "geheim1234", false});
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_TRUE(in->first_pull);
  EXPECT_TRUE(first_pull());  // signed in, nothing pulled yet

  // Every event lets the status be asked: a first pull until the round
  // tells its end, also once its first pages are stored.
  int64_t clock = 1'000'000;
  ScopedClockOverride ticking([&] { return clock += 1000; });
  StatusAskingShell shell(b.dir / "cache-asking", *b.state);
  sync::RoundOptions paged;
  paged.page_records = 50;
  auto pulled = sync::sync_round(*b.state, &shell, paged);
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  ASSERT_GE(shell.asked.size(), 4u);
  size_t after_pages = 0;
  for (size_t i = 0; i + 1 < shell.asked.size(); ++i) {
    EXPECT_TRUE(shell.asked[i].first_pull) << shell.asked[i].progress;
    if (shell.asked[i].progress.find(R"("received":0,)") == std::string::npos) ++after_pages;
  }
  EXPECT_GE(after_pages, 2u);
  EXPECT_NE(shell.asked.back().progress.find(R"("done":true)"), std::string::npos) << shell.asked.back().progress;
  EXPECT_FALSE(shell.asked.back().first_pull);
  EXPECT_FALSE(first_pull());

  // A later round is none; signed out is none; another account's is one.
  shell.asked.clear();
  ASSERT_TRUE(sync::sync_round(*b.state, &shell, paged).ok());
  ASSERT_FALSE(shell.asked.empty());
  for (const auto& e : shell.asked) EXPECT_FALSE(e.first_pull) << e.progress;
  ASSERT_TRUE(call(b, "account_logout").ok);
  EXPECT_FALSE(first_pull());
  ASSERT_TRUE(sync::account_login(*b.state, {base(), "zweit@example.org", "geheim1234", true}).ok());
  EXPECT_TRUE(first_pull());

  // A first round that fails leaves the first pull due.
  server_.reset();
  shell.asked.clear();
  EXPECT_FALSE(sync::sync_round(*b.state, &shell, paged).ok());
  ASSERT_FALSE(shell.asked.empty());
  EXPECT_TRUE(shell.asked.back().first_pull);
  EXPECT_TRUE(first_pull());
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
  // Besides the round's progress, one "sync-error".
  std::vector<std::pair<std::string, std::string>> told;
  for (const auto& e : d.shell->events) {
    if (e.first != "sync-progress") told.push_back(e);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "sync-error");
  EXPECT_TRUE(told[0].second.starts_with("\"Der Server ist nicht erreichbar. ")) << told[0].second;
}


// An address without a scheme becomes https. When the handshake fails
// against a server that speaks plain http there, the answer says so and
// names the http:// address; where nothing answers in http either, the
// handshake's failure stays.
TEST_F(SyncCommands, LoginAtAPlainHttpServerOffersItsHttpAddress) {
  Desk& d = new_desk();
  LoopbackListener neither([](int c) {
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    const std::string junk = "kein http und kein tls\r\n\r\n";
    (void)::send(c, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  const auto host_of = [](const std::string& http) { return http.substr(std::string("http://").size()); };
  const std::string plain = host_of(base());
  const std::string offered =
      "Der Server unter „" + plain + "“ spricht http, nicht https. Bitte die Adresse „" + base() + "“ verwenden.";
  const std::string failed = "Die sichere Verbindung zum Server ist fehlgeschlagen. Bitte Adresse und Systemzeit prüfen. (";
  const std::pair<std::string, std::string> cases[] = {
      {plain, offered},
      {"https://" + plain, offered},
      {" " + plain + "/ ", offered},
      {host_of(neither.base()), failed},
  };
  for (const auto& [typed, want] : cases) {
    auto a = call(d, "account_login",
                  R"({"server":")" + typed + R"(","email":"h@example.org","password":"geheim1234","register":true})");
    EXPECT_FALSE(a.ok) << typed;
    if (want == failed) {
      EXPECT_TRUE(a.body.starts_with(failed)) << typed << ": " << a.body;
    } else {
      EXPECT_EQ(a.body, want) << typed;
    }
  }
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_token'"), 0);
  // The offered address signs in.
  auto in = call(d, "account_login",
                 R"({"server":")" + base() + R"(","email":"h@example.org","password":"geheim1234","register":true})");
  EXPECT_TRUE(in.ok) << in.body;
}

}  // namespace
}  // namespace pelvarix::testing
