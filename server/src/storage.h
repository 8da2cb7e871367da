// The server's storage: accounts and tokens, records by scope and revision
// with their files, spaces with shares and calendars. SQLite is the default
// engine, PostgreSQL the one for a connection string.
#pragma once

#include <memory>
#include <string>

#include "core/store/error.h"
#include "server/src/account_store.h"
#include "server/src/record_store.h"
#include "server/src/space_store.h"

namespace pelvarix::server {

// The three stores of one database, as an engine provides them.
class Storage : public AccountStore, public RecordStore, public SpaceStore {
 public:
  virtual StoreStatus ping() = 0;
};

// Opens (and creates or migrates) the SQLite database at `path`.
StoreResult<std::unique_ptr<Storage>> open_sqlite_storage(const std::string& path, int readers);
// True for a "postgresql://" or "postgres://" connection string.
bool is_postgres_url(const std::string& db);
// Connects to PostgreSQL and creates or migrates the schema.
StoreResult<std::unique_ptr<Storage>> open_postgres_storage(const std::string& url, int readers);

}  // namespace pelvarix::server
