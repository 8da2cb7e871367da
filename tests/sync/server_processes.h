// Real pelvarix-server processes behind one fresh database in the PostgreSQL
// cluster that the server tests' fixture names in PELVARIX_PG_STATE.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelvarix::testing {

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
  // The connection string of the servers' database.
  std::string database_url() const;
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
// The whole feed of an account (a sync from revision 0 that pushes nothing);
// empty on failure.
std::string full_pull(uint16_t port, const std::string& token);

}  // namespace pelvarix::testing
