// Connections at the socket level: how they are closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "server/tests/client.h"

namespace pelvarix::server::testing {

namespace {

using namespace std::chrono_literals;

// A plain socket to the server on 127.0.0.1; -1 when connecting failed.
int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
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

}  // namespace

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

}  // namespace pelvarix::server::testing
