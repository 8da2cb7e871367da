/*
 * Runs real server processes against a freshly created PostgreSQL database and gets rid of both
 * again. start() creates a database named from random digits, then spawns count processes one
 * after another; each spawn reads the child's stderr until the "listening on port" line gives its
 * port, and after that a drain thread keeps appending stderr to output. stop(), which the
 * destructor also calls, ends every process with SIGTERM, falls back to SIGKILL, and drops the
 * database with FORCE. login_token and full_pull each send a single POST to one server and answer
 * an empty string on any failure.
 */
#include "tests/sync/server_processes.h"

// Asio's scheduler trips GCC 12's -Wnull-dereference once inlined.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "core/json/value.h"
#include "core/json/write.h"
#include "server/tests/pg_cluster.h"

#ifndef PELVARIX_SERVER_BIN
#error "PELVARIX_SERVER_BIN names the built pelvarix-server"
#endif

namespace pelvarix::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

// Prefix of the stderr line that announces the port; atoi reads the digits that follow it.
constexpr std::string_view kListening = "pelvarix-server: listening on port ";

}  // namespace

struct ServerProcesses::Proc {
  pid_t pid = -1;
  int err_fd = -1;
  uint16_t port = 0;
  std::thread drain;
  // Guards output, which the drain thread appends to while output(i) reads it.
  mutable std::mutex mu;
  std::string output;

  // Starts the server and reads its stderr up to the line with the port.
  std::string spawn(const std::string& db_url) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const std::vector<std::string> args = {PELVARIX_SERVER_BIN, "--listen", "127.0.0.1:0", "--db", db_url, "--quiet",
                                           "--auth-attempts", "100000", "--threads", "2"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The parent's pid is taken before fork; if the parent dies before prctl takes effect, getppid
    // differs and the child exits instead of being orphaned.
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      // The server dies with the test process, even when that crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_RDWR);
      // stdin and stdout go to /dev/null and stderr to the pipe; O_CLOEXEC closes both pipe ends
      // at exec, while the dup2 copy on fd 2 stays open.
      if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(fds[1], 2) < 0) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // With the parent's write end closed, read returns 0 once the child and its copy are gone.
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return "fork failed";
    }
    err_fd = fds[0];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string buf;
    // Complete lines already buffered are used first; poll is reached only when no newline is
    // waiting.
    for (;;) {
      const size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        output += line + "\n";
        if (line.rfind(kListening, 0) == 0) {
          port = static_cast<uint16_t>(std::atoi(line.c_str() + kListening.size()));
          break;
        }
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // The 30 s covers the whole wait, not each read.
      if (left <= 0) return "no port within 30 s; stderr: " + output + buf;
      pollfd p{err_fd, POLLIN, 0};
      // A timeout or an interrupted poll loops back, and the deadline check then ends the wait.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(err_fd, chunk, sizeof chunk);
      if (n <= 0) return "the server ended before listening; stderr: " + output + buf;
      buf.append(chunk, static_cast<size_t>(n));
    }
    // atoi gives 0 when no digits follow the prefix.
    if (port == 0) return "no port in: " + output;
    // Keep reading so the server never blocks on a full pipe.
    output += buf;
    drain = std::thread([this] {
      char chunk[512];
      for (;;) {
        const ssize_t n = read(err_fd, chunk, sizeof chunk);
        if (n <= 0) return;
        std::lock_guard lock(mu);
        output.append(chunk, static_cast<size_t>(n));
      }
    });
    return {};
  }

  void end() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      bool reaped = false;
      // 100 tries at 50 ms gives the server about 5 s to exit before SIGKILL.
      for (int i = 0; i < 100 && !reaped; ++i) {
        reaped = waitpid(pid, &status, WNOHANG) == pid;
        if (!reaped) std::this_thread::sleep_for(50ms);
      }
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      pid = -1;
    }
    // Joined only after the child is reaped: its write end is then closed, so the drain thread's
    // read returns 0.
    if (drain.joinable()) drain.join();
    // The descriptor is closed only after the join, so the drain thread never reads a closed fd.
    if (err_fd >= 0) close(err_fd);
    err_fd = -1;
  }
};

ServerProcesses::ServerProcesses() = default;
ServerProcesses::~ServerProcesses() { stop(); }

std::string ServerProcesses::start(const std::string& cluster_url, size_t count) {
  admin_url_ = cluster_url;
  // The name is made of digits only, so it needs no quoting.
  db_ = "px_desks_" + std::to_string(std::random_device{}());
  if (auto e = server::testing::pg_run(admin_url_, "CREATE DATABASE " + db_); !e.empty()) {
    // Cleared so stop() does not try to drop a database that was never made.
    db_.clear();
    return e;
  }
  const std::string url = server::testing::pg_database_url(admin_url_, db_);
  // One after the other: the first one sets up the schema.
  for (size_t i = 0; i < count; ++i) {
    procs_.push_back(std::make_unique<Proc>());
    // Servers already started stay up until stop().
    if (auto e = procs_.back()->spawn(url); !e.empty()) return "server " + std::to_string(i) + ": " + e;
  }
  return {};
}

void ServerProcesses::stop() {
  for (auto& p : procs_) p->end();
  if (!db_.empty()) {
    // FORCE ends sessions that are still connected, which would otherwise block the drop.
    if (auto e = server::testing::pg_run(admin_url_, "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)"); !e.empty()) {
      std::fprintf(stderr, "dropping %s: %s\n", db_.c_str(), e.c_str());
    }
  }
  db_.clear();
}

std::string ServerProcesses::database_url() const { return server::testing::pg_database_url(admin_url_, db_); }

// at() throws for an index with no process.
uint16_t ServerProcesses::port(size_t i) const { return procs_.at(i)->port; }

std::string ServerProcesses::output(size_t i) const {
  const Proc& p = *procs_.at(i);
  std::lock_guard lock(p.mu);
  return p.output;
}

namespace {

// One POST to a server on 127.0.0.1; answers the body of a 200, else nothing.
std::optional<std::string> post(uint16_t port, const std::string& target, const std::string& token,
                                std::string body) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.expires_after(30s);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  // 11 means HTTP/1.1.
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  // An empty token sends no Authorization header, as the login request does.
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  req.body() = std::move(body);
  // Sets Content-Length from the body.
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res, ec);
  // Any status other than 200 yields nullopt and the body is discarded.
  if (ec || res.result_int() != 200) return std::nullopt;
  return std::move(res.body());
}

}  // namespace

std::string login_token(uint16_t port, const std::string& email, const std::string& password) {
  std::string body;
  json::ObjectWriter(body).field("email", email).field("password", password);
  auto got = post(port, "/api/auth/login", "", std::move(body));
  if (!got) return {};
  auto v = json::parse(*got);
  // A body that is not an object, or that lacks "token", yields an empty string.
  if (!v.ok() || !v->is_object() || v->find("token") == nullptr) return {};
  return v->find("token")->s;
}

std::string full_pull(uint16_t port, const std::string& token) {
  // Sends since 0 with an empty change list for every collection.
  auto got = post(port, "/api/sync", token,
                  R"({"since":0,"changes":{"stacks":[],"notebooks":[],"tags":[],"notes":[],"attachments":[],)"
                  R"("templates":[],"savedSearches":[]}})");
  return got ? *got : std::string();
}

}  // namespace pelvarix::testing
