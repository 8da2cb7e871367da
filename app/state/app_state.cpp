#include "app/state/app_state.h"

#include <exception>

#include <sqlite3.h>

namespace pelvarix::state {

AppState::AppState(Store store, std::unique_ptr<SecretStore> secrets)
    : store_(std::move(store)), secrets_(std::move(secrets)) {
  if (!secrets_) secrets_ = std::make_unique<MetaSecretStore>();
  // Reads fall back to the store lock when the file cannot be opened twice.
  if (auto reader = Store::open_reader(store_.dir()); reader.ok()) reader_.emplace(std::move(reader).value());
}

AppState::Guard::Guard(AppState& state)
    : state_(&state), lock_(state.store_mutex_), exceptions_(std::uncaught_exceptions()) {}

AppState::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned_.store(true);
}

void AppState::list_request_arrived(int64_t number) {
  int64_t seen = newest_list_request_.load();
  while (number > seen && !newest_list_request_.compare_exchange_weak(seen, number)) {
  }
}

// SQLite's steps between two questions: a few microseconds.
constexpr int kStepsPerCheck = 4000;

AppState::StopWhenReplaced::StopWhenReplaced(const AppState& state, Store& store, int64_t number)
    : state_(state), store_(store), number_(number) {
  sqlite3_progress_handler(store_.conn().raw(), kStepsPerCheck, &StopWhenReplaced::replaced, this);
}

AppState::StopWhenReplaced::~StopWhenReplaced() { sqlite3_progress_handler(store_.conn().raw(), 0, nullptr, nullptr); }

int AppState::StopWhenReplaced::replaced(void* self) {
  const auto* stop = static_cast<const StopWhenReplaced*>(self);
  return stop->state_.list_request_replaced(stop->number_) ? 1 : 0;
}

}  // namespace pelvarix::state
