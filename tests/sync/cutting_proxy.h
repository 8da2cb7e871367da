// A proxy on 127.0.0.1 in front of a sync server that can lose a reply:
// once armed, the next sync request goes to the server whole, and when the
// server starts answering (it has stored the push by then) the client gets
// the first bytes of the reply and the connection closes. It can also hold
// the sync requests back, keeping a round running until released.
// Everything else passes through unchanged.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "tests/sync/loopback_listener.h"

namespace pelvarix::testing {

class CuttingProxy {
 public:
  explicit CuttingProxy(uint16_t upstream) : upstream_(upstream), listener_([this](int c) { serve(c); }) {}

  std::string base() const { return listener_.base(); }
  void set_upstream(uint16_t port) { upstream_ = port; }
  // The next sync request is stored by the server and its reply lost.
  void cut_next_sync() { armed_ = true; }
  void disarm() { armed_ = false; }
  // Sync requests wait here until release(); held() counts those that did.
  void hold_syncs() { holding_ = true; }
  void release() { holding_ = false; }
  int held() const { return held_; }
  // Replies lost so far.
  int cuts() const { return cuts_; }

 private:
  static bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream_.load());
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    // Requests on one connection follow each other; a chunk that starts
    // with the sync request's line starts that request.
    static constexpr char kSync[] = "POST /api/sync";
    bool cutting = false;
    char buf[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!listener_.stopping()) {
      if (::poll(fds, 2, 200) < 0) break;
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        const bool sync = static_cast<size_t>(n) >= sizeof kSync - 1 && std::memcmp(buf, kSync, sizeof kSync - 1) == 0;
        if (sync && armed_.exchange(false)) cutting = true;
        if (sync && holding_) {
          ++held_;
          while (holding_ && !listener_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!send_all(server, buf, static_cast<size_t>(n))) break;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (cutting) {
          // A few bytes, so the client cannot take the connection for one
          // that died before it answered and send the request again.
          send_all(client, buf, static_cast<size_t>(std::min<ssize_t>(n, 9)));
          ++cuts_;
          break;
        }
        if (!send_all(client, buf, static_cast<size_t>(n))) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  std::atomic<uint16_t> upstream_;
  std::atomic<bool> armed_{false};
  std::atomic<int> cuts_{0};
  std::atomic<bool> holding_{false};
  std::atomic<int> held_{0};
  // Last: it stops serving before the members above go.
  LoopbackListener listener_;
};

}  // namespace pelvarix::testing
