// A real sync server on 127.0.0.1 with a temporary database, and desktop
// stores in temporary folders that sync with it. A fixture that sets
// two_processes_ gets two pelvarix-server processes on one fresh PostgreSQL
// database instead, and its desks take turns between them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/sync/account.h"
#include "app/sync/round.h"
#include "core/store/seed.h"
#include "server/src/auth.h"
#include "server/src/config.h"
#include "server/src/server.h"
#include "server/tests/pg_cluster.h"
#include "tests/commands/command_fixture.h"
#include "tests/sync/server_processes.h"
#include "tests/test_support.h"

namespace pelvarix::testing {

// One desktop: its store in a temporary folder, the app state that guards it, a fake shell that
// records events, and the index of the server it syncs with.
struct Desk {
  std::filesystem::path dir;
  std::unique_ptr<state::AppState> state;
  std::unique_ptr<FakeShell> shell;
  // Set by new_desk as the desk's position modulo servers(): with two processes desks 0 and 2 use
  // server 0 and desk 1 uses server 1; with one server it is always 0.
  size_t server = 0;  // which server it talks to

  template <class F>
  auto with_store(F&& fn) {
    return state->with_store(std::forward<F>(fn));
  }
  // Each of these helpers holds the state's lock only for its one statement, then releases it.
  int64_t scalar(const std::string& sql) {
    auto g = state->lock();
    return query_int(g.store(), sql);
  }
  std::string text(const std::string& sql) {
    auto g = state->lock();
    return query_text(g.store(), sql);
  }
  void exec(const std::string& sql) {
    auto g = state->lock();
    exec_sql(g.store(), sql);
  }
  // Adds one per shell event named "data-changed"; events data-changed, x, data-changed give 2.
  int data_changed() const {
    int n = 0;
    for (const auto& e : shell->events) n += e.first == "data-changed";
    return n;
  }
};

class SyncWorld : public ::testing::Test {
 protected:
  // Reads two_processes_ before the test body runs, so a fixture has to set it in its constructor;
  // a fixture that overrides SetUp without calling this gets no server at all.
  void SetUp() override {
    if (two_processes_) {
      start_processes();
    } else {
      start_server();
    }
  }
  // The in-process server goes first; each process's output is printed only when the test has
  // failed, and before the processes are stopped, since it is gone afterwards.
  void TearDown() override {
    server_.reset();
    if (processes_) {
      if (HasFailure()) {
        for (size_t i = 0; i < processes_->size(); ++i) {
          std::fprintf(stderr, "server %zu:\n%s", i, processes_->output(i).c_str());
        }
      }
      processes_.reset();
    }
  }

  // Uses the lowest password-hash cost and an attempt limit of 100000 a minute; configure_server_
  // runs after these defaults, so it can override any of them.
  void start_server(uint16_t port = 0) {
    server::Config c;
    c.port = port;
    c.threads = 2;
    c.pwhash = server::min_pwhash_cost();
    c.log_requests = false;
    c.auth_attempts_per_minute = 100000;
    c.db_path = (tmp_.path() / "server.db").string();
    if (configure_server_) configure_server_(c);
    auto s = server::Server::start(std::move(c));
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
  }
  // Skips when no cluster URL is found and PostgreSQL is not asked for; when it is asked for, an
  // empty URL fails the test with the reason.
  void start_processes() {
    std::string why;
    const std::string url = server::testing::pg_cluster_url(why);
    if (url.empty() && !server::testing::pg_wanted()) GTEST_SKIP() << why;
    ASSERT_FALSE(url.empty()) << why;
    processes_ = std::make_unique<ServerProcesses>();
    const std::string error = processes_->start(url, 2);
    ASSERT_TRUE(error.empty()) << error;
  }
  // With the in-process server there is exactly one server, index 0.
  size_t servers() const { return processes_ ? processes_->size() : 1; }
  uint16_t port_of(size_t server) const { return processes_ ? processes_->port(server) : server_->port(); }
  std::string base_of(size_t server) const { return "http://127.0.0.1:" + std::to_string(port_of(server)); }
  std::string base() const { return base_of(0); }

  // Runs SQL straight on the server's database (either engine); answers the
  // error text, empty when it succeeded.
  std::string server_sql(const std::string& sql) {
    // For the SQLite engine it opens its own connection; the 10 s busy timeout makes a statement
    // wait for a lock the running server holds instead of failing at once.
    if (processes_) return server::testing::pg_run(processes_->database_url(), sql);
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open((tmp_.path() / "server.db").c_str(), &db) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
    } else {
      sqlite3_busy_timeout(db, 10000);
      char* msg = nullptr;
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) error = msg ? msg : "sqlite3_exec";
      sqlite3_free(msg);
    }
    // Runs on every path, including a failed open, whose handle must still be closed.
    sqlite3_close(db);
    return error;
  }

  // Runs a command on a desk and waits for its answer.
  commands::Answer call(Desk& d, const std::string& name, const std::string& args = "{}") {
    // Waits up to 30 s for the command's answer.
    return dispatch_and_wait(commands::Context{d.shell.get(), d.state.get()}, commands::Request::json(name, args, {}),
                             std::chrono::seconds(30));
  }

  Desk& new_desk() {
    auto d = std::make_unique<Desk>();
    // The folder is named after the count before the push, so the third desk gets desk2.
    d->dir = tmp_.path() / ("desk" + std::to_string(desks_.size()));
    auto s = Store::open(d->dir / "data");
    EXPECT_TRUE(s.ok()) << s.error().text();
    EXPECT_TRUE(seed_if_needed(*s).ok());
    d->state = std::make_unique<state::AppState>(std::move(s).value());
    d->shell = std::make_unique<FakeShell>(d->dir / "cache");
    d->server = desks_.size() % servers();
    desks_.push_back(std::move(d));
    return *desks_.back();
  }

  sync::AccountStatus login(Desk& d, const std::string& email, bool register_account,
                            const sync::RoundOptions& options = {}) {
    // Every desk uses the same password, so a desk that logs in with register_account false
    // reaches the account another desk registered.
    auto r = sync::account_login(*d.state, {base_of(d.server), email, "geheim1234", register_account}, options);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return sync::AccountStatus{};
    // The first round, as the login command starts it.
    auto first = sync::sync_round(*d.state, d.shell.get(), options);
    EXPECT_TRUE(first.ok()) << first.error();
    // The status is read only after the first round, so it reflects what that round stored.
    auto status = d.with_store([](Store& s) { return sync::account_status_info(s); });
    EXPECT_TRUE(status.ok());
    return status.ok() ? *status : sync::AccountStatus{};
  }
  sync::SyncSummary round(Desk& d, const sync::RoundOptions& options = {}) {
    auto r = sync::sync_round(*d.state, d.shell.get(), options);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : sync::SyncSummary{};
  }

  // Rounds on every desk until a whole pass pushes nothing.
  void settle(const std::vector<Desk*>& desks, const sync::RoundOptions& options = {}) {
    // Gives up after 8 passes; it returns after the first pass in which no desk pushed anything.
    for (int pass = 0; pass < 8; ++pass) {
      uint64_t pushed = 0;
      for (Desk* d : desks) pushed += round(*d, options).pushed;
      if (pushed == 0) return;
    }
    ADD_FAILURE() << "the desks do not settle";
  }

  // Every synced row (local-only columns left out) and every attachment
  // file, as one comparable text.
  static std::string snapshot(Desk& d) {
    // Local-only columns and builtin templates are left out, so two desks can match.
    static const char* const queries[] = {
        "SELECT id, name, updated_at, deleted FROM stacks",
        "SELECT id, name, stack_id, is_default, space_id, updated_at, deleted FROM notebooks",
        "SELECT id, name, parent_id, updated_at, deleted FROM tags",
        "SELECT id, notebook_id, title, content, tag_ids, pinned, reminder_at, trashed_at, updated_at, deleted "
        "FROM notes",
        "SELECT id, note_id, name, mime, size, hash, updated_at, deleted FROM attachments",
        "SELECT id, name, content, updated_at, deleted FROM templates WHERE builtin = 0",
        "SELECT id, name, query, updated_at, deleted FROM saved_searches",
    };
    std::string out;
    auto g = d.state->lock();
    for (const char* q : queries) {
      // ORDER BY id gives a stable row order; each value ends with '|', each row with a newline,
      // each table with "--", and a NULL reads "NULL".
      auto st = g.store().conn().prepare(std::string(q) + " ORDER BY id");
      if (!st.ok()) return "query failed";
      for (;;) {
        auto row = st->step();
        if (!row.ok() || !*row) break;
        for (int i = 0; i < st->column_count(); ++i) {
          auto v = st->raw();
          const unsigned char* t = sqlite3_column_text(v, i);
          out += t ? reinterpret_cast<const char*>(t) : "NULL";
          out += '|';
        }
        out += '\n';
      }
      out += "--\n";
    }
    // Attachment files are sorted as name=content, because the order of directory iteration is
    // unspecified.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(g.store().attachments_dir())) {
      files.push_back(e.path().filename().string() + "=" + read_file(e.path()));
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out += f + "\n";
    return out;
  }

  bool two_processes_ = false;
  // Changes the settings of the in-process server before it starts.
  std::function<void(server::Config&)> configure_server_;
  TempDir tmp_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<ServerProcesses> processes_;
  // Holds unique_ptrs, so the references new_desk returns stay valid while the vector grows.
  std::vector<std::unique_ptr<Desk>> desks_;
};

}  // namespace pelvarix::testing
