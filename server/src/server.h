// The HTTP server: one io_context with N threads, a coroutine per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/util/result.h"
#include "server/src/config.h"

namespace pelvarix::server {

class Server {
 public:
  // Opens the storage, binds the listening socket and starts the threads.
  static Result<std::unique_ptr<Server>, std::string> start(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // Stops accepting and ends every connection; waits for the threads.
  void stop();
  // Blocks until stop() is called from another thread or a signal arrives.
  void wait();

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelvarix::server
