// The private PostgreSQL cluster of the tests: its fixture writes the facts
// into the file that PELVARIX_PG_STATE names.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace pelvarix::server::testing {

// Whether the tests run against the cluster (its fixture set the variable).
inline bool pg_wanted() {
  const char* state = std::getenv("PELVARIX_PG_STATE");
  return state && *state;
}

// The cluster's connection string; empty with the reason in `why` when the
// variable is unset or the cluster could not run here.
inline std::string pg_cluster_url(std::string& why) {
  if (!pg_wanted()) {
    why = "runs on PostgreSQL only";
    return {};
  }
  const char* state = std::getenv("PELVARIX_PG_STATE");
  std::ifstream in(state);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("url=", 0) == 0) return line.substr(4);
    if (line.rfind("absent", 0) == 0) {
      why = "PostgreSQL: " + line;
      return {};
    }
  }
  why = std::string("no PostgreSQL cluster in ") + state;
  return {};
}

// The connection string of another database of the same cluster.
inline std::string pg_database_url(const std::string& cluster_url, const std::string& db) {
  return cluster_url.substr(0, cluster_url.rfind('/') + 1) + db;
}

// Runs one statement that answers no rows; answers the error text, empty
// when it succeeded.
inline std::string pg_run(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string error;
  if (PQstatus(c) != CONNECTION_OK) {
    error = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) error = sql + ": " + PQerrorMessage(c);
    PQclear(r);
  }
  PQfinish(c);
  return error;
}

}  // namespace pelvarix::server::testing
