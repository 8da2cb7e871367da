// Connections at the socket level: how many are taken, how they are closed,
// and what happens when descriptors run out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/client.h"
#include "server/tests/server_process.h"
#include "server/tests/ws_client.h"

namespace pelvarix::server::testing {

namespace {

using namespace std::chrono_literals;

// A plain socket to the server on 127.0.0.1, from the loopback address
// `from`; -1 when connecting failed.
int connect_to(uint16_t port, const char* from = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Everything the server sends until it ends its side (or 5 s pass).
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether the server has let go of the connection: more data sent to it is
// answered with a reset within `wait`.
bool reset_after_more(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    char buf[256];
    if (!send_all(fd, "more")) return errno == ECONNRESET || errno == EPIPE;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == ECONNRESET) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Asks for /api/health on a connection of its own; true when it answered 200.
bool health_answers(uint16_t port, bool keep = false, int* kept = nullptr, const char* from = "127.0.0.1") {
  const int fd = connect_to(port, from);
  if (fd < 0) return false;
  const std::string request =
      std::string("GET /api/health HTTP/1.1\r\nHost: x\r\n") + (keep ? "" : "Connection: close\r\n") + "\r\n";
  std::string got;
  if (send_all(fd, request)) {
    char buf[1024];
    while (got.find("\"ok\"}") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  const bool ok = got.rfind("HTTP/1.1 200", 0) == 0 && got.find("\"ok\"}") != std::string::npos;
  if (ok && kept != nullptr) {
    *kept = fd;
  } else {
    close(fd);
  }
  return ok;
}

// Retries `fn` for up to `wait`.
template <class F>
bool eventually(F fn, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// CPU seconds a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ")".
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  std::string word;
  while (rest >> word) f.push_back(word);
  if (f.size() < 13) return -1;
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The answer to `request` on a connection of its own from `from` (empty when
// the server closed it unanswered).
std::string exchange(uint16_t port, const std::string& request, const char* from = "127.0.0.1") {
  const int fd = connect_to(port, from);
  if (fd < 0) return {};
  std::string answer;
  if (send_all(fd, request)) answer = read_to_end(fd);
  close(fd);
  return answer;
}

// Whether the server ends the connection (an orderly end or a reset) within
// `wait`, without answering.
bool closed_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace

TEST(ServerConnections, OverTheLimitNewConnectionsAreClosedAtOnce) {
  auto cfg = TestServer::test_config();
  cfg.max_connections = 5;  // one address may hold them all
  TestServer s(cfg);
  const std::string token = s.register_user("anna@x.de");
  // A live channel counts like any other connection.
  auto live = live_connect(s.port(), token);
  ASSERT_TRUE(live && live->open());
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = -1;
    // Answered once and kept open: the server holds it.
    ASSERT_TRUE(eventually([&] { return health_answers(s.port(), true, &fd); }, 5000ms));
    held.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[256];
    const auto start = std::chrono::steady_clock::now();
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_LE(n, 0) << "a connection over the limit was served";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    close(fd);
  }
  // Once the idle ones are gone, everyone is served again.
  for (int fd : held) close(fd);
  EXPECT_TRUE(eventually([&] { return health_answers(s.port()); }, 5000ms));
  EXPECT_TRUE(live->open());
}


TEST(ServerConnections, AcceptPausesWhileDescriptorsRunOut) {
  // A low hard limit of open files (the server raises only the soft limit)
  // and a connection limit above it. The log pipe is closed: what the
  // server writes about failing to open files must not end it either.
  ServerProcess server({"--quiet", "--threads", "2", "--max-connections", "1000"}, 64, false);
  const pid_t pid = server.pid;
  const uint16_t port = server.port;
  ASSERT_NE(port, 0);

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) >= 60; }, 5000ms)) << open_descriptors(pid);
  std::this_thread::sleep_for(300ms);
  // Out of descriptors, with connections still waiting: the server does not
  // spin on them.
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(1000ms);
  const double used = cpu_seconds(pid) - before;
  EXPECT_LT(used, 0.2) << "CPU seconds in one second without descriptors";
  for (int fd : idle) close(fd);
  EXPECT_TRUE(eventually([&] { return health_answers(port); }, 10000ms));
  int signal = 0;
  EXPECT_TRUE(server.running(&signal)) << "ended by signal " << signal;
}

TEST(ServerConnections, AReaderOfTheLogThatGoesAwayDoesNotEndTheServer) {
  // Every request is logged; the reader of the log is gone.
  ServerProcess server({"--threads", "2"}, 0, false);
  ASSERT_NE(server.port, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(health_answers(server.port)) << i;
  int signal = 0;
  EXPECT_TRUE(server.running(&signal)) << "ended by signal " << signal;
}

TEST(ServerConnections, ClosingWaitsOnlyForAnUnreadBody) {
  auto cfg = TestServer::test_config();
  cfg.json_body_limit = 1000;
  TestServer s(cfg);
  struct Case {
    std::string request;
    std::string status_line;
    bool body_left;  // the server reads on before it closes
  };
  const Case cases[] = {
      {"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", false},
      {"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400", false},
      {"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{", "HTTP/1.1 413", true},
  };
  for (const auto& tc : cases) {
    const int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, tc.request));
    const std::string answer = read_to_end(fd);
    EXPECT_EQ(answer.rfind(tc.status_line, 0), 0u) << answer;
    // Once the answer is out, a connection without an unread body is gone;
    // the rest of a refused body is still taken in.
    EXPECT_EQ(reset_after_more(fd, 1000ms), !tc.body_left) << tc.request;
    close(fd);
  }
}

TEST(ServerConnections, OneAddressHoldsItsShareAndOthersAreStillServed) {
  // One client address holds as many connections as it may: idle after an
  // answer, or in the middle of a body; behind a trusted proxy the address
  // is the forwarded one. A request over the limit is answered 503 either way.
  struct Case {
    const char* name;
    bool proxied;
    bool stalled;
  };
  const Case cases[] = {{"idle", false, false}, {"stalled bodies", false, true}, {"behind a proxy", true, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = TestServer::test_config();
    cfg.max_connections = 20;
    cfg.max_address_connections = 3;
    if (tc.proxied) cfg.trusted_proxies = {"127.0.0.1"};
    TestServer s(cfg);
    const char* holder = tc.proxied ? "127.0.0.1" : "127.0.0.2";
    auto health = [&](const char* client) {
      const std::string forwarded = tc.proxied ? std::string("X-Forwarded-For: ") + client + "\r\n" : "";
      const char* from = tc.proxied ? "127.0.0.1" : client;
      return exchange(s.port(), "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + forwarded + "\r\n",
                      from);
    };
    const char* client = tc.proxied ? "203.0.113.7" : "127.0.0.2";
    const char* other = tc.proxied ? "203.0.113.8" : "127.0.0.3";
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      int fd = -1;
      ASSERT_TRUE(eventually([&] { return health_answers(s.port(), true, &fd, holder); }, 5000ms));
      held.push_back(fd);
      if (tc.stalled) {
        // "100 Continue" comes once the server has counted the request, so
        // the probes below cannot overtake it.
        const std::string forwarded = tc.proxied ? std::string("X-Forwarded-For: ") + client + "\r\n" : "";
        ASSERT_TRUE(send_all(fd, "POST /api/auth/login HTTP/1.1\r\nHost: x\r\n" + forwarded +
                                     "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
        std::string cont;
        char buf[256];
        while (cont.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          cont.append(buf, static_cast<size_t>(n));
        }
        ASSERT_EQ(cont.rfind("HTTP/1.1 100", 0), 0u) << cont;
        ASSERT_TRUE(send_all(fd, "{"));
      }
    }
    std::string answer;
    EXPECT_TRUE(eventually(
        [&] {
          answer = health(client);
          return answer.rfind("HTTP/1.1 503", 0) == 0 && answer.find("Verbindungen") != std::string::npos;
        },
        5000ms))
        << "a connection over the address's limit was served: " << answer;
    EXPECT_EQ(health(other).rfind("HTTP/1.1 200", 0), 0u) << "another address was not served";
    for (int fd : held) close(fd);
    EXPECT_TRUE(eventually([&] { return health(client).rfind("HTTP/1.1 200", 0) == 0; }, 5000ms));
  }
}

TEST(ServerConnections, OverTheAddressLimitTheProgramAnswersBusy) {
  // The program in a process of its own on either engine, two connections
  // per address: the third is answered 503 with Retry-After, also while the
  // first two stay busy, and once one is let go the address is served again.
  TestServer base;
  const std::string db = base.on_postgres() ? base.pg_db_url() : (base.dir() / "server.db").string();
  ServerProcess server({"--quiet", "--threads", "2", "--db", db, "--max-address-connections", "2"}, 0, false);
  ASSERT_NE(server.port, 0);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return health_answers(server.port, true, &fd); }, 5000ms));
    held.push_back(fd);
  }
  const std::string requests[] = {
      "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /api/sync HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n"
      "{\"since\":0,\"changes\":{}}",
  };
  for (const auto& request : requests) {
    const std::string answer = exchange(server.port, request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Zu viele Verbindungen"), std::string::npos) << answer;
  }
  // Held connections are still served.
  ASSERT_TRUE(send_all(held[0], "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(read_to_end(held[0]).rfind("HTTP/1.1 200", 0), 0u);
  for (int fd : held) close(fd);
  EXPECT_TRUE(eventually([&] { return health_answers(server.port); }, 5000ms));
  int signal = 0;
  EXPECT_TRUE(server.running(&signal)) << "ended by signal " << signal;
}

TEST(ServerConnections, LiveChannelsPerAccountAreCapped) {
  auto cfg = TestServer::test_config();
  cfg.max_live_per_account = 2;
  TestServer s(cfg);
  const std::string anna = s.register_user("anna@x.de");
  const std::string ben = s.register_user("ben@x.de");
  auto first = live_connect(s.port(), anna);
  auto second = live_connect(s.port(), anna);
  {
    WsClient third(s.port(), "/api/live?token=" + anna);
    EXPECT_FALSE(third.open());
    EXPECT_EQ(third.status, 503);
  }
  // Other accounts are not affected, and a channel that ends gives its place back.
  auto other = live_connect(s.port(), ben);
  first->close();
  EXPECT_TRUE(eventually([&] { return WsClient(s.port(), "/api/live?token=" + anna).open(); }, 5000ms));
  EXPECT_TRUE(second->open());
  EXPECT_TRUE(other->open());
}

TEST(ServerConnections, ABodyThatStopsArrivingIsClosedAtItsRate) {
  auto cfg = TestServer::test_config();
  cfg.min_body_rate = 64 * 1024;  // a quarter of a second of lag at most
  TestServer s(cfg);
  const std::string token = s.register_user("anna@x.de");
  // Stalled after one byte: read whole, read in a stream, read to be dropped
  // after an early answer.
  const std::string stalled[] = {
      "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{",
      "POST /api/sync HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
          "\r\nContent-Length: 100000\r\n\r\n{",
      "PUT /api/blobs/abc HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{",
  };
  for (const auto& head : stalled) {
    const int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head));
    EXPECT_TRUE(closed_within(fd, 3000ms)) << head;
    close(fd);
  }
  // A body that keeps coming well above the rate is read to its end.
  const int fd = connect_to(s.port());
  ASSERT_GE(fd, 0);
  constexpr size_t kPiece = 16 * 1024;
  constexpr int kPieces = 16;
  ASSERT_TRUE(send_all(fd, "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(kPiece * kPieces) + "\r\n\r\n"));
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(send_all(fd, std::string(kPiece, 'x')));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(read_to_end(fd).rfind("HTTP/1.1 400", 0), 0u);
  close(fd);
}

}  // namespace pelvarix::server::testing
