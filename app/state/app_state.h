// The managed application state: the store behind one blocking lock, a
// read-only connection to it behind its own lock, the secret store, and the
// lock that a sync round holds for its whole length.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/state/secret_store.h"
#include "core/store/store.h"

namespace pelvarix::state {

// One message that did not become a note: how it is named (its subject,
// else its sender) and, when it was not fetched, why.
struct MailLeftOut {
  std::string name;
  std::string reason;
  bool operator==(const MailLeftOut&) const = default;
};

// What the mail check keeps between checks: the messages of one mailbox that
// did not become notes, by UID.
struct MailCheckMemory {
  std::string mailbox;
  std::map<uint32_t, MailLeftOut> failed;
};

class AppState {
 public:
  explicit AppState(Store store, std::unique_ptr<SecretStore> secrets = nullptr);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Holds the store lock. A holder that is left by an exception marks the
  // state as poisoned; later holders take the lock and go on all the same.
  class Guard {
   public:
    Guard(Guard&&) = default;
    ~Guard();
    Store& store() { return state_->store_; }

   private:
    friend class AppState;
    explicit Guard(AppState& state);
    AppState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Blocks until the store is free.
  Guard lock() { return Guard(*this); }

  // Runs fn(Store&) under the store lock and returns its result.
  template <class F>
  auto with_store(F&& fn) {
    Guard g = lock();
    return std::forward<F>(fn)(g.store());
  }

  // Used without the store lock (see SecretStore).
  SecretStore& secrets() { return *secrets_; }

  // Runs fn(Store&) on the read connection under its own lock: a long read
  // neither waits for the store lock nor holds up writers, and it sees every
  // committed write. Without a read connection it is with_store(). fn must
  // not write.
  template <class F>
  auto with_reader(F&& fn) {
    if (!reader_) return with_store(std::forward<F>(fn));
    std::lock_guard<std::mutex> lock(reader_mutex_);
    return std::forward<F>(fn)(*reader_);
  }
  bool has_reader() const { return reader_.has_value(); }

  // The note list numbers its requests, higher for a newer selection; a
  // request whose number is below the highest that has arrived is
  // replaced. The shell tells each number when its request arrives, before
  // the request waits for its turn.
  void list_request_arrived(int64_t number);
  bool list_request_replaced(int64_t number) const { return number < newest_list_request_.load(); }

  // with_reader() for the note list's request `number`: SQLite stops the
  // statement running when a higher number arrives (its step fails as
  // interrupted), and every statement after it.
  template <class F>
  auto with_list_reader(int64_t number, F&& fn) {
    return with_reader([&](Store& st) {
      StopWhenReplaced stop(*this, st, number);
      return std::forward<F>(fn)(st);
    });
  }

  bool poisoned() const { return poisoned_.load(); }
  // Held by a sync round from its first step to its last; always taken
  // before the store lock.
  std::timed_mutex& sync_lock() { return sync_mutex_; }
  // Held by a mail check for its whole length: one check at a time. The
  // memory is used only under it. Taken before the store lock.
  std::mutex& mail_check_lock() { return mail_check_mutex_; }
  MailCheckMemory& mail_check_memory() { return mail_check_memory_; }
  // Raised while a sync round pulls the account into a store that had
  // stored none of it, also once its first pages are in; lowered as the
  // round tells the page its end.
  std::atomic<bool>& first_pull_round() { return first_pull_round_; }
  // Raised once when the program ends: a running mail check gives up within
  // a fraction of a second, and none starts any more.
  void stop_mail_checks() { mail_checks_stopped_ = true; }
  const std::atomic<bool>& mail_checks_stopped() const { return mail_checks_stopped_; }
  // Raised while a writer of held rows runs (see held_writes.h); read and
  // changed only with the store lock's guard.
  bool& held_writer(Guard& g) {
    held_by(g);
    return held_writer_;
  }
  // The last failure of a writer of held rows, as the user reads it; kept
  // until another one replaces it.
  std::optional<std::string>& held_writes_failure(Guard& g) {
    held_by(g);
    return held_writes_failure_;
  }
  // Raised once when the program ends: a writer of held rows stops after
  // its batch, and the next open goes on.
  void stop_held_writes() { held_writes_stopped_ = true; }
  bool held_writes_stopped() const { return held_writes_stopped_.load(); }

  // The flag that cancels the sign-in the page names `attempt`: raised by
  // cancel_login(), read by the sign-in's transfer. A cancel that arrives
  // before its sign-in starts is kept for it.
  std::shared_ptr<std::atomic<bool>> login_attempt(const std::string& attempt);
  void cancel_login(const std::string& attempt);
  // The sign-in has ended: its flag is forgotten.
  void end_login_attempt(const std::string& attempt);

 private:
  // A guard of another state's lock is a misuse.
  void held_by(const Guard& g) const {
    if (g.state_ != this) std::abort();
  }

  // Lets SQLite ask, every few thousand steps, whether the request was
  // replaced; the connection is left as it was on destruction.
  class StopWhenReplaced {
   public:
    StopWhenReplaced(const AppState& state, Store& store, int64_t number);
    StopWhenReplaced(const StopWhenReplaced&) = delete;
    StopWhenReplaced& operator=(const StopWhenReplaced&) = delete;
    ~StopWhenReplaced();

   private:
    static int replaced(void* self);
    const AppState& state_;
    Store& store_;
    int64_t number_;
  };

  Store store_;
  std::optional<Store> reader_;
  std::unique_ptr<SecretStore> secrets_;
  std::mutex store_mutex_;
  std::mutex reader_mutex_;
  std::timed_mutex sync_mutex_;
  std::mutex mail_check_mutex_;
  MailCheckMemory mail_check_memory_;
  std::atomic<bool> mail_checks_stopped_{false};
  bool held_writer_ = false;
  std::optional<std::string> held_writes_failure_;
  std::atomic<bool> held_writes_stopped_{false};
  std::atomic<bool> first_pull_round_{false};
  std::atomic<bool> poisoned_{false};
  std::atomic<int64_t> newest_list_request_{0};
  std::mutex login_mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> login_attempts_;
};

}  // namespace pelvarix::state
