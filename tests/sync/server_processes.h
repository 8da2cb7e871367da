// Real pelvarix-server processes behind one fresh database in the PostgreSQL
// cluster that the server tests' fixture names in PELVARIX_PG_STATE, and a
// listener on a server's live channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelvarix::testing {

// The cluster's connection string; empty with the reason in `why` when the
// variable is unset or the cluster could not run here.
std::string pg_cluster_url(std::string& why);

class ServerProcesses {
 public:
  ServerProcesses();
  ~ServerProcesses();
  ServerProcesses(const ServerProcesses&) = delete;
  ServerProcesses& operator=(const ServerProcesses&) = delete;

  // Creates a database in the cluster at `cluster_url` and starts `count`
  // servers on it, one after the other, each on a free loopback port.
  // Answers an error text, empty when all are ready.
  std::string start(const std::string& cluster_url, size_t count);
  // Ends and reaps every process, then drops the database.
  void stop();

  size_t size() const { return procs_.size(); }
  uint16_t port(size_t i) const;
  // What a process wrote on stderr so far.
  std::string output(size_t i) const;

 private:
  struct Proc;
  std::string admin_url_;
  std::string db_;
  std::vector<std::unique_ptr<Proc>> procs_;
};

// Logs in over HTTP and answers the session token; empty on failure.
std::string login_token(uint16_t port, const std::string& email, const std::string& password);

// A WebSocket connection to /api/live on its own thread; text frames queue up.
class LiveListener {
 public:
  LiveListener(uint16_t port, const std::string& token);
  ~LiveListener();
  LiveListener(const LiveListener&) = delete;
  LiveListener& operator=(const LiveListener&) = delete;

  bool open() const;
  // Waits up to `wait` for a frame `want` and takes it off the queue; other
  // frames stay.
  bool wait_for(const std::string& want, std::chrono::milliseconds wait);
  // Every frame that arrives within `wait`, taken off the queue.
  std::vector<std::string> collect(std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelvarix::testing
