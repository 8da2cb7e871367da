// The private PostgreSQL cluster of the tests: its fixture writes the facts
// into the file that PELVARIX_PG_STATE names.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

// A test on the private cluster, skipped outside the PostgreSQL registration;
// the databases it creates are dropped afterwards.
class PgClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    admin_ = pg_cluster_url(why);
    if (admin_.empty() && !pg_wanted()) GTEST_SKIP() << why;
    ASSERT_FALSE(admin_.empty()) << why;
    tag_ = std::to_string(std::random_device{}());
  }
  void TearDown() override {
    for (const auto& db : dbs_) admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  }
  // A fresh database (`options` follow its name in CREATE DATABASE);
  // answers its connection string.
  std::string create_database(const std::string& options = {}) {
    const std::string db = "px_" + tag_ + "_" + std::to_string(dbs_.size());
    EXPECT_TRUE(admin("CREATE DATABASE " + db + options));
    dbs_.push_back(db);
    return pg_database_url(admin_, db);
  }
  // Runs a statement on the cluster's database or on `url`.
  bool admin(const std::string& sql, const std::string& url = {}) {
    const std::string error = pg_run(url.empty() ? admin_ : url, sql);
    if (!error.empty()) ADD_FAILURE() << error;
    return error.empty();
  }

  std::string admin_;
  std::string tag_;
  std::vector<std::string> dbs_;
};

}  // namespace pelvarix::server::testing
