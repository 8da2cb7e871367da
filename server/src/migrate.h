// Copies a SQLite server database into an empty PostgreSQL database, for
// moving a server onto the PostgreSQL engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace pelvarix::server {

// Rows copied per table, and the revision counter.
struct MigrateCounts {
  int64_t users = 0;
  int64_t tokens = 0;
  int64_t spaces = 0;
  int64_t members = 0;
  int64_t records = 0;
  int64_t blobs = 0;
  int64_t shares = 0;
  int64_t calendars = 0;
  int64_t revocations = 0;
  int64_t movers = 0;
  int64_t rev = 0;
};

// Brings the SQLite file's schema up to date (as the server does on start),
// creates the PostgreSQL schema and copies every table in one PostgreSQL
// transaction from one SQLite read transaction. The target must be empty.
// On an error nothing is stored in PostgreSQL; errors never repeat the
// connection string.
Result<MigrateCounts, std::string> migrate_sqlite_to_postgres(const std::string& sqlite_path,
                                                              const std::string& pg_url);

// The closing summary of the command.
std::string migrate_summary(const MigrateCounts& counts);

// The command line of pelvarix-server-migrate: answers the exit code and
// fills `out` (summary, help) and `err` (errors).
int run_migrate_command(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace pelvarix::server
