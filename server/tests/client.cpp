/*
 * Runs a small HTTP/1.1 client over Boost.Beast that keeps one connection to a local port and
 * reconnects when it drops. Also provides TestServer, which starts a server in a random temporary
 * directory. When a PostgreSQL cluster is available, that server gets a freshly created database;
 * otherwise it uses a SQLite file. A second TestServer built from a first shares its directory and
 * database but never removes them. The SQL helpers open their own connections to that same store
 * and return every cell as text, whichever backend is in use.
 */
#include "server/tests/client.h"

// Asio's scheduler trips GCC 12's -Wnull-dereference once inlined.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "core/json/value.h"
#include "core/store/sqlite.h"
#include "server/tests/pg_cluster.h"

namespace pelvarix::server::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// An empty stream means no open connection. The buffer keeps any bytes read past one response for
// the next read on the same connection.
struct Client::Impl {
  net::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buf;
};

Client::Client(uint16_t port) : impl_(std::make_unique<Impl>()), port_(port) {}
Client::~Client() = default;

Response Client::request(const std::string& method, const std::string& target, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  // A kept-alive connection that the server has closed makes the write or read fail. The stream is
  // then dropped and the request is retried once on a new connection. A second failure records a
  // test failure and returns an empty Response.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!impl_->stream) {
      impl_->stream.emplace(impl_->ioc);
      impl_->stream->connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
      // The buffer is cleared on each new connection, so leftover bytes from a dead connection are
      // never parsed as a reply.
      impl_->buf.clear();
      ++connects_;
    }
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // This sets Content-Length. A POST or PUT always gets one, even "0" for an empty body, while a
    // bodiless GET gets none.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    beast::error_code ec;
    http::write(*impl_->stream, req, ec);
    http::response_parser<http::string_body> parser;
    // The body limit is raised to 1 GiB so that large replies are read whole instead of failing
    // the parse.
    parser.body_limit(1u << 30);
    // A HEAD answer names a length but carries no body.
    if (method == "HEAD") parser.skip(true);
    if (!ec) http::read(*impl_->stream, impl_->buf, parser, ec);
    if (ec) {
      impl_->stream.reset();
      if (attempt == 0) continue;
      ADD_FAILURE() << method << " " << target << ": " << ec.message();
      return {};
    }
    auto res = parser.release();
    Response r;
    r.status = static_cast<int>(res.result_int());
    r.body = std::move(res.body());
    // Header names are stored lowercased, so keys do not depend on the server's casing. A field
    // that repeats keeps only its last value.
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    // When the server does not keep the connection alive, the stream is dropped so the next
    // request reconnects.
    if (!res.keep_alive()) impl_->stream.reset();
    return r;
  }
  return {};
}

Response Client::authed(const std::string& token, const std::string& method, const std::string& target,
                        const std::string& body) {
  return request(method, target, body, {{"Authorization", "Bearer " + token}});
}

// Port 0 lets the operating system choose a free port. The lowest password-hash cost keeps
// registrations fast, and the high attempt limit stops the many logins in a test from being
// throttled.
Config TestServer::test_config() {
  Config c;
  c.port = 0;
  c.threads = 2;
  c.pwhash = min_pwhash_cost();
  c.log_requests = false;
  c.auth_attempts_per_minute = 1000;
  return c;
}

namespace {

// The cluster's connection string; empty when the tests run on SQLite.
std::string pg_admin_url() {
  std::string why;
  std::string url = pg_cluster_url(why);
  // An empty URL is a failure only when PostgreSQL was asked for; otherwise it quietly selects
  // SQLite.
  if (url.empty() && pg_wanted()) ADD_FAILURE() << why;
  return url;
}

bool pg_admin(const std::string& url, const std::string& sql) {
  const std::string error = pg_run(url, sql);
  if (!error.empty()) ADD_FAILURE() << error;
  return error.empty();
}

}  // namespace

// If database creation or server start fails, the failure is recorded and the object is left
// without a running server.
TestServer::TestServer(Config cfg) {
  std::random_device rd;
  const std::string tag = std::to_string(rd());
  dir_ = std::filesystem::temp_directory_path() / ("pelvarix-server-test-" + tag);
  std::filesystem::create_directories(dir_);
  cfg.db_path = (dir_ / "server.db").string();
  pg_url_ = pg_admin_url();
  if (!pg_url_.empty()) {
    // A fresh database per server; the name is made of digits only.
    pg_db_ = "px_" + tag;
    if (!pg_admin(pg_url_, "CREATE DATABASE " + pg_db_)) return;
    cfg.db_path = pg_database_url(pg_url_, pg_db_);
  }
  auto s = Server::start(std::move(cfg));
  if (!s.ok()) {
    ADD_FAILURE() << s.error();
    return;
  }
  server_ = std::move(*s);
}

// Because owns_db_ is false, this server's destructor leaves the database and directory to the
// first server.
TestServer::TestServer(const TestServer& first, Config cfg)
    : dir_(first.dir_), pg_url_(first.pg_url_), pg_db_(first.pg_db_), owns_db_(false) {
  cfg.db_path = pg_db_.empty() ? (dir_ / "server.db").string()
                               : pg_database_url(pg_url_, pg_db_);
  auto s = Server::start(std::move(cfg));
  if (!s.ok()) {
    ADD_FAILURE() << s.error();
    return;
  }
  server_ = std::move(*s);
}

TestServer::~TestServer() {
  // The server is stopped before cleanup. WITH (FORCE) ends any sessions still open on the
  // database so the drop succeeds.
  server_.reset();
  if (!owns_db_) return;
  if (!pg_db_.empty()) (void)pg_admin(pg_url_, "DROP DATABASE IF EXISTS " + pg_db_ + " WITH (FORCE)");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool make_test_certificate(const std::filesystem::path& dir, Config& cfg) {
  std::filesystem::create_directories(dir);
  cfg.tls_cert = (dir / "cert.pem").string();
  cfg.tls_key = (dir / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout " + cfg.tls_key + " -out " + cfg.tls_cert +
                          " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string TestServer::pg_db_url() const { return pg_database_url(pg_url_, pg_db_); }

// Opens the same store that the server uses, on whichever backend this instance was given.
std::unique_ptr<Storage> TestServer::open_storage() const {
  auto s = pg_db_.empty() ? open_sqlite_storage((dir_ / "server.db").string(), 2)
                          : open_postgres_storage(pg_db_url(), 2);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().text();
    return nullptr;
  }
  return std::move(*s);
}

bool TestServer::exec_sql(const std::string& sql) {
  if (!pg_db_.empty()) return pg_admin(pg_database_url(pg_url_, pg_db_), sql);
  auto db = db::Connection::open((dir_ / "server.db").string());
  if (!db.ok()) return false;
  auto r = db->exec(sql);
  if (!r.ok()) ADD_FAILURE() << sql << ": " << r.error().text();
  return r.ok();
}

std::vector<std::string> TestServer::query_row(const std::string& sql) {
  auto rows = query_rows(sql);
  return rows.empty() ? std::vector<std::string>() : std::move(rows.front());
}

std::vector<std::vector<std::string>> TestServer::query_rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  if (!pg_db_.empty()) {
    // Each query uses a fresh connection. PQgetvalue returns text for every column type, and ""
    // for NULL.
    PGconn* c = PQconnectdb(pg_db_url().c_str());
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int row = 0; row < PQntuples(r); ++row) {
        std::vector<std::string> cells;
        for (int i = 0; i < PQnfields(r); ++i) cells.emplace_back(PQgetvalue(r, row, i));
        out.push_back(std::move(cells));
      }
    } else {
      ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
    }
    PQclear(r);
    PQfinish(c);
    return out;
  }
  auto db = db::Connection::open((dir_ / "server.db").string());
  if (!db.ok()) return out;
  auto st = db->prepare(sql);
  if (!st.ok()) {
    ADD_FAILURE() << sql << ": " << st.error().text();
    return out;
  }
  for (;;) {
    auto row = st->step();
    // The loop stops at the end of the rows or at a step error. An error yields only the rows read
    // so far.
    if (!row.ok() || !*row) break;
    // Every value as SQLite's text of it, as PostgreSQL answers.
    std::vector<std::string> cells;
    for (int i = 0; i < st->column_count(); ++i) {
      const auto* text = sqlite3_column_text(st->raw(), i);
      // A NULL becomes "", which matches what PostgreSQL's path returns.
      cells.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    out.push_back(std::move(cells));
  }
  st->reset();
  return out;
}

// Registers through a separate connection. An unusable reply returns an empty token after the
// status check has already recorded the failure.
std::string TestServer::register_user(const std::string& email, const std::string& password) {
  Client c(port());
  auto r = c.request("POST", "/api/auth/register",
                     "{\"email\":\"" + email + "\",\"password\":\"" + password + "\"}",
                     {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = json::parse(r.body);
  if (!v.ok() || !v->is_object() || v->find("token") == nullptr) return {};
  return v->find("token")->s;
}

}  // namespace pelvarix::server::testing
