// A fake shell and a fixture that drives the dispatcher headless against a
// real store in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/worker_pool.h"
#include "core/json/value.h"
#include "tests/test_support.h"

namespace pelvarix::testing {

// Stands in for the shell: it records every event, notification and opened path, and its public
// flags make single calls throw or fail on demand. run_task either keeps the task back or runs it
// on the fixture's own two-worker pool.
class FakeShell : public state::ShellPort {
 public:
  explicit FakeShell(std::filesystem::path cache) : cache_(std::move(cache)) {}

  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    // The throw comes before the push, so an emit that throws is never recorded in events.
    if (throw_on_emit) throw std::runtime_error("emit kaputt");
    events.emplace_back(std::string(event), std::move(payload));
  }
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    if (throw_on_notify) throw std::runtime_error("notify kaputt");
    notifications.emplace_back(std::string(title), std::string(body));
  }
  Result<std::filesystem::path, std::string> cache_dir() override {
    // This call takes no lock and checks throw_on_cache_dir before cache_error, so when both are
    // set the call throws instead of returning the error.
    if (throw_on_cache_dir) throw std::runtime_error("boom");
    if (cache_error) return Err{*cache_error};
    return cache_;
  }
  Result<void, state::OpenFailure> open_path(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    // The path is recorded before open_error is checked, so a failed open still shows up in
    // opened.
    opened.push_back(path);
    if (open_error) return Err{*open_error};
    return {};
  }
  void run_task(std::function<void()> task) override {
    // The count goes up before the hold check, so tasks kept back in held_tasks are counted as
    // well as those sent to the pool.
    tasks_run++;
    if (hold_tasks) {
      std::lock_guard lock(mutex_);
      held_tasks.push_back(std::move(task));
      return;
    }
    pool.submit(std::move(task));
  }
  // The tasks kept back while hold_tasks is set, handed over once.
  std::vector<std::function<void()>> take_held_tasks() {
    std::lock_guard lock(mutex_);
    // The exchange leaves held_tasks empty, so a second call returns nothing until new tasks are
    // kept back.
    return std::exchange(held_tasks, {});
  }

  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::filesystem::path> opened;
  // When set, cache_dir() returns this text as its error instead of the cache path.
  std::optional<std::string> cache_error;
  std::optional<state::OpenFailure> open_error;
  bool throw_on_cache_dir = false, throw_on_emit = false, throw_on_notify = false;
  std::atomic<int> tasks_run{0};
  // Keeps the tasks instead of running them (see take_held_tasks()).
  std::atomic<bool> hold_tasks{false};
  std::vector<std::function<void()>> held_tasks;
  // The pool is declared after the public vectors, so it is destroyed before them; queued tasks
  // that write events or notifications still find those vectors alive.
  commands::WorkerPool pool{2};

 private:
  std::filesystem::path cache_;
  std::mutex mutex_;
};

// Dispatches a request and waits up to `wait` for its one answer.
inline commands::Answer dispatch_and_wait(const commands::Context& ctx, commands::Request request,
                                          std::chrono::seconds wait = std::chrono::seconds(10)) {
  // The promise and the counter are shared with the responder because the responder can outlive
  // this function when the wait times out. The counter lets only the first answer reach set_value,
  // which would throw if called a second time.
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto future = promise->get_future();
  request.responder = commands::Responder([promise, count](commands::Answer a) {
    if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
  });
  // The name is copied before the request is moved away, so the failure message can still name it.
  const std::string name = request.name;
  commands::dispatch(ctx, std::move(request));
  if (future.wait_for(wait) != std::future_status::ready) {
    ADD_FAILURE() << "no answer to " << name;
    // On a timeout the test records a non-fatal failure and returns a default Answer, so the
    // caller's own checks fail against it instead of hanging.
    return {};
  }
  return future.get();
}

// Collects answers in arrival order.
class AnswerLog {
 public:
  commands::Responder responder(std::string tag) {
    // The responder captures this, so the log must outlive every responder it hands out. The tag
    // is copied into each one.
    return commands::Responder([this, tag](commands::Answer a) {
      std::lock_guard lock(mutex_);
      entries_.emplace_back(tag, std::move(a));
    });
  }
  std::vector<std::pair<std::string, commands::Answer>> entries() {
    std::lock_guard lock(mutex_);
    // The entries are returned as a copy taken under the lock, so callers can read them while
    // answers keep arriving.
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, commands::Answer>> entries_;
};

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store lives in data and the shell cache in cache, both under one temporary folder. If
    // the open fails, the ASSERT leaves SetUp early and state_ stays null.
    auto s = Store::open(tmp_.path() / "data");
    ASSERT_TRUE(s.ok()) << s.error().text();
    state_ = std::make_unique<state::AppState>(std::move(s).value());
    shell_ = std::make_unique<FakeShell>(tmp_.path() / "cache");
  }

  commands::Context context(bool with_state = true) {
    // With with_state false the context carries a null state, which the dispatcher answers with
    // its not-ready text.
    return commands::Context{shell_.get(), with_state ? state_.get() : nullptr};
  }

  // Sends a request and waits for its one answer.
  commands::Answer send(commands::Request request, bool with_state = true) {
    return dispatch_and_wait(context(with_state), std::move(request));
  }
  commands::Answer call(const std::string& name, const std::string& args = "{}", bool with_state = true) {
    // The empty responder given here is replaced in dispatch_and_wait before the request is
    // dispatched.
    return send(commands::Request::json(name, args, {}), with_state);
  }
  commands::Answer call_raw(const std::string& name, std::string bytes, commands::Headers headers) {
    return send(commands::Request::raw(name, std::move(bytes), std::move(headers), {}));
  }
  // The success answer's JSON text; a failure fails the test.
  std::string ok(const std::string& name, const std::string& args = "{}") {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << " -> " << a.body;
    return a.body;
  }
  // The failure message; a success fails the test.
  std::string fail(const std::string& name, const std::string& args = "{}") {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args << " -> " << a.body;
    return a.body;
  }
  static json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    // This throws instead of using ASSERT because it is called inside expressions that need a
    // value back.
    if (!v.ok()) throw std::runtime_error("bad JSON: " + text);
    return std::move(v).value();
  }
  static std::string str(const json::Value& v, const char* key) {
    const json::Value* f = v.find(key);
    return f && f->is_string() ? f->s : std::string("<none>");
  }
  // Runs fn(Store&) under the store lock.
  template <class F>
  auto with_store(F&& fn) {
    return state_->with_store(std::forward<F>(fn));
  }
  int64_t scalar(const std::string& sql) {
    // The guard holds the store lock for the whole query.
    auto g = state_->lock();
    return query_int(g.store(), sql);
  }
  void exec(const std::string& sql) {
    auto g = state_->lock();
    exec_sql(g.store(), sql);
  }
  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }
  std::filesystem::path cache_dir() const { return tmp_.path() / "cache"; }

  // tmp_ is declared first, so it is destroyed after the state and the shell that use its folders.
  TempDir tmp_;
  std::unique_ptr<state::AppState> state_;
  std::unique_ptr<FakeShell> shell_;
};

// JSON string literal of a text, for building argument objects.
inline std::string q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only the quote and the backslash are escaped; other characters, control characters included,
    // pass through unchanged. For example, a"b becomes "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace pelvarix::testing
