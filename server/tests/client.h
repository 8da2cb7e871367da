// Test helpers: a server on 127.0.0.1 with a temporary database, and a small
// blocking HTTP client that keeps its connection open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/src/config.h"
#include "server/src/server.h"
#include "server/src/storage.h"

namespace pelvarix::server::testing {

struct Response {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response request(const std::string& method, const std::string& target, const std::string& body = {},
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Same, with "Authorization: Bearer <token>".
  Response authed(const std::string& token, const std::string& method, const std::string& target,
                  const std::string& body = {});
  // Connections served so far by this client (1 while keep-alive holds).
  int connects() const { return connects_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
  int connects_ = 0;
};

// Makes a self-signed certificate for 127.0.0.1 with its key in `dir` and
// sets both in `cfg`; false when openssl failed.
bool make_test_certificate(const std::filesystem::path& dir, Config& cfg);

// A server started in-process on a free port with its own database folder,
// or its own database in the PostgreSQL cluster named by PELVARIX_PG_STATE.
class TestServer {
 public:
  explicit TestServer(Config cfg = test_config());
  // Another server on the database of `first` (as a second process would
  // be); the database stays `first`'s.
  TestServer(const TestServer& first, Config cfg);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  bool on_postgres() const { return !pg_db_.empty(); }
  // The connection string of the server's PostgreSQL database.
  std::string pg_db_url() const;
  static Config test_config();
  uint16_t port() const { return server_->port(); }
  const std::filesystem::path& dir() const { return dir_; }
  // Runs SQL straight on the server's database (either engine).
  bool exec_sql(const std::string& sql);
  // The first row of a query, as texts; empty when there is none.
  std::vector<std::string> query_row(const std::string& sql);
  // Every row of a query, as texts.
  std::vector<std::vector<std::string>> query_rows(const std::string& sql);
  // Registers an account and answers its token.
  std::string register_user(const std::string& email, const std::string& password = "geheim1234");
  // Another storage on the server's database, for tests that drive the
  // server's parts directly.
  std::unique_ptr<Storage> open_storage() const;

 private:
  std::filesystem::path dir_;
  std::string pg_url_;
  std::string pg_db_;
  bool owns_db_ = true;
  std::unique_ptr<Server> server_;
};

}  // namespace pelvarix::server::testing
