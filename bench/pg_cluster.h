// A private PostgreSQL cluster for the benches that compare both engines,
// started and stopped with the tests' script (PELVARIX_PG_SCRIPT).
#pragma once

#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef PELVARIX_PG_SCRIPT
#define PELVARIX_PG_SCRIPT "server/tests/pg/postgres.sh"
#endif

namespace pelvarix::bench {

class PgCluster {
 public:
  PgCluster() = default;
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster() { stop(); }

  // Starts the cluster with its state file in `dir`; false (said on stderr
  // under `who`) when it gives no address.
  bool start(const std::filesystem::path& dir, const char* who) {
    state_ = (dir / "postgres.state").string();
    script("start");
    std::ifstream in(state_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("url=", 0) == 0) url_ = line.substr(4);
    }
    if (url_.empty()) {
      std::fprintf(stderr, "%s: no PostgreSQL cluster (%s)\n", who, state_.c_str());
      stop();
      return false;
    }
    return true;
  }

  void stop() {
    if (state_.empty()) return;
    script("stop");
    state_.clear();
  }

  // The cluster's address; empty when it was not started.
  const std::string& url() const { return url_; }

 private:
  void script(const char* cmd) const {
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/bash", "bash", PELVARIX_PG_SCRIPT, cmd, state_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  }

  std::string state_;
  std::string url_;
};

// Runs one statement that answers no rows; false (said on stderr under
// `who`) when it fails.
inline bool pg_exec(const std::string& url, const std::string& sql, const char* who) {
  PGconn* c = PQconnectdb(url.c_str());
  bool good = PQstatus(c) == CONNECTION_OK;
  if (good) {
    PGresult* r = PQexec(c, sql.c_str());
    good = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!good) std::fprintf(stderr, "%s: %s: %s\n", who, sql.c_str(), PQerrorMessage(c));
    PQclear(r);
  }
  PQfinish(c);
  return good;
}

}  // namespace pelvarix::bench
