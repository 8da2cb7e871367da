// pelvarix-server-migrate: copies a SQLite server database into PostgreSQL.
#include <cstdio>
#include <string>
#include <vector>

#include "server/src/migrate.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  std::string err;
  const int rc = pelvarix::server::run_migrate_command(args, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return rc;
}
