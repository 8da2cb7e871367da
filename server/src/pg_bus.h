// Live notices between the server processes of one PostgreSQL database, over
// LISTEN/NOTIFY on a connection of its own. A thread does the talking, so
// publish() never waits on the network; a lost connection is reopened every
// second and what was queued meanwhile goes out then.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/store/error.h"
#include "server/src/live.h"

namespace pelvarix::server {

class PgBus final : public Fanout {
 public:
  struct Handlers {
    // A message of another process (never one of our own).
    std::function<void(const std::string&)> message;
    // The connection came back: messages may have been missed meanwhile.
    std::function<void()> reconnected;
  };
  // Most messages kept while the database cannot be reached; past that the
  // queue is replaced by `overflow`, a message that stands for all of them.
  static constexpr size_t kMaxQueued = 10'000;

  // Connects and listens; fails when the first connection cannot be made.
  static StoreResult<std::shared_ptr<PgBus>> start(const std::string& url, Handlers handlers,
                                                   std::string overflow);
  ~PgBus() override;
  PgBus(const PgBus&) = delete;
  PgBus& operator=(const PgBus&) = delete;

  // Queues one message (at most ~7,900 bytes, without newlines).
  void publish(std::string message) override;
  // Ends the thread; no handler runs afterwards.
  void stop();

 private:
  struct Conn;
  PgBus(std::string url, Handlers handlers, std::string overflow);
  void run();
  bool connect();
  bool flush();
  bool receive();
  void wake();
  bool wait_for(int fd, int timeout_ms);

  const std::string url_;
  const Handlers handlers_;
  const std::string overflow_;
  std::unique_ptr<Conn> conn_;
  std::string connect_error_;  // why the last connection failed
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::deque<std::string> queue_;
  std::thread thread_;
};

}  // namespace pelvarix::server
