/*
 * Builds the AppState and holds its out-of-line parts: the guard that marks poisoning, the newest
 * list-request number, the map of sign-in cancel flags, and the SQLite progress handler that stops
 * a replaced list query.
 */
#include "app/state/app_state.h"

#include <exception>

#include <sqlite3.h>

namespace pelvarix::state {

AppState::AppState(Store store, std::unique_ptr<SecretStore> secrets)
    : store_(std::move(store)), secrets_(std::move(secrets)) {
  // With no secret store given, the meta table serves.
  if (!secrets_) secrets_ = std::make_unique<MetaSecretStore>();
  // Reads fall back to the store lock when the file cannot be opened twice.
  if (auto reader = Store::open_reader(store_.dir()); reader.ok()) reader_.emplace(std::move(reader).value());
}

AppState::Guard::Guard(AppState& state)
    : state_(&state), lock_(state.store_mutex_), exceptions_(std::uncaught_exceptions()) {}

AppState::Guard::~Guard() {
  // More uncaught exceptions now than at construction means unwinding from a throw made while the
  // lock was held. A moved-from guard owns no lock and never poisons.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned_.store(true);
}

void AppState::list_request_arrived(int64_t number) {
  // Raises the value to the maximum. On failure compare_exchange_weak reloads `seen`; for example,
  // 7 and 6 arriving together leave 7 in either order.
  int64_t seen = newest_list_request_.load();
  while (number > seen && !newest_list_request_.compare_exchange_weak(seen, number)) {
  }
}

// Cancels kept for sign-ins that never started are dropped beyond this many.
constexpr size_t kKeptLoginCancels = 16;

std::shared_ptr<std::atomic<bool>> AppState::login_attempt(const std::string& attempt) {
  std::lock_guard lock(login_mutex_);
  // A new attempt gets a fresh, lowered flag. An existing one, perhaps raised by an earlier
  // cancel, is returned as it is.
  auto& flag = login_attempts_[attempt];
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  if (login_attempts_.size() > kKeptLoginCancels) {
    // Only flags no sign-in holds go.
    std::erase_if(login_attempts_, [&](const auto& entry) { return entry.first != attempt && entry.second.use_count() == 1; });
  }
  return flag;
}

// Goes through login_attempt, so a cancel sent before its sign-in starts creates the flag and
// leaves it raised.
void AppState::cancel_login(const std::string& attempt) { *login_attempt(attempt) = true; }

void AppState::end_login_attempt(const std::string& attempt) {
  std::lock_guard lock(login_mutex_);
  login_attempts_.erase(attempt);
}

// SQLite's steps between two questions: a few microseconds.
constexpr int kStepsPerCheck = 4000;

AppState::StopWhenReplaced::StopWhenReplaced(const AppState& state, Store& store, int64_t number)
    : state_(state), store_(store), number_(number) {
  // SQLite calls replaced() every kStepsPerCheck steps; a nonzero return interrupts the running
  // statement.
  sqlite3_progress_handler(store_.conn().raw(), kStepsPerCheck, &StopWhenReplaced::replaced, this);
}

AppState::StopWhenReplaced::~StopWhenReplaced() { sqlite3_progress_handler(store_.conn().raw(), 0, nullptr, nullptr); }

int AppState::StopWhenReplaced::replaced(void* self) {
  const auto* stop = static_cast<const StopWhenReplaced*>(self);
  return stop->state_.list_request_replaced(stop->number_) ? 1 : 0;
}

}  // namespace pelvarix::state
