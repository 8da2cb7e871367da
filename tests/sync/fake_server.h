// A tiny HTTP server on 127.0.0.1 whose answers the test decides; one
// request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelvarix::testing {

// One request as serve() recorded it: headers holds everything before the blank line, including
// the request line, and body holds every byte read after that line.
struct FakeRequest {
  std::string method;
  std::string path;
  std::string headers;  // raw header block
  std::string body;
};
struct FakeReply {
  FakeReply(int s, std::string b, std::string h = {}) : status(s), body(std::move(b)), headers(std::move(h)) {}
  // A reply sent exactly as given: status line, headers and body.
  static FakeReply raw(std::string bytes) {
    FakeReply r(0, {});
    r.raw_bytes = std::move(bytes);
    return r;
  }
  int status = 200;
  std::string body;
  // serve() puts these after its Connection line and before the blank line, so each one must end
  // in CRLF or it merges with the line after it.
  std::string headers;  // further header lines, each ending in CRLF
  std::string raw_bytes;
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  // Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back;
  // the serving thread starts last, once port_ is set.
  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Raising stop_ and then shutting the socket down makes a blocked accept() fail, so serve()
  // returns and join() finishes before any member it uses is destroyed.
  ~FakeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because the serving thread may still be appending.
  std::vector<FakeRequest> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Serves one connection at a time: it reads a request, records it, asks the handler, writes the
  // reply and closes the connection.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[65536];
      size_t header_end = std::string::npos;
      size_t need = 0;
      for (;;) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
          header_end = data.find("\r\n\r\n");
          if (header_end == std::string::npos) continue;
          std::string lower = data.substr(0, header_end);
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const size_t cl = lower.find("content-length:");
          // Content-Length is looked up in the lowercased header block; "Content-Length: 5" with
          // the blank line at offset 100 stops reading at 109 bytes.
          need = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
        }
        // The 4 skips the CRLFCRLF, so need counts body bytes only.
        if (data.size() >= header_end + 4 + need) break;
      }
      // A connection that closes before its headers are complete is dropped: nothing is recorded
      // and the handler is not called.
      if (header_end == std::string::npos) {
        ::close(c);
        continue;
      }
      FakeRequest req;
      const std::string line = data.substr(0, data.find("\r\n"));
      req.method = line.substr(0, line.find(' '));
      const size_t p = line.find(' ') + 1;
      // The path lies between the first and second spaces: "GET /a HTTP/1.1" gives "/a".
      req.path = line.substr(p, line.find(' ', p) - p);
      req.headers = data.substr(0, header_end);
      req.body = data.substr(header_end + 4);
      {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so requests() already shows it while
        // the handler is working.
        seen_.push_back(req);
      }
      const FakeReply r = handler_(req);
      // raw_bytes wins whenever it is non-empty; otherwise the reply gets the fixed reason phrase
      // "X", a Content-Length taken from the body, and Connection: close, because the socket is
      // closed right after.
      const std::string out = !r.raw_bytes.empty()
                                  ? r.raw_bytes
                                  : "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                                        std::to_string(r.body.size()) + "\r\nConnection: close\r\n" + r.headers +
                                        "\r\n" + r.body;
      size_t done = 0;
      // send may write only part of the buffer, so the loop carries on from done; MSG_NOSIGNAL
      // turns a vanished peer into an error instead of SIGPIPE.
      while (done < out.size()) {
        const ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<FakeRequest> seen_;
};

}  // namespace pelvarix::testing
