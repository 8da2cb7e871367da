// A scripted IMAPS server for tests: TLS with a throw-away CA, then a list
// of steps (send bytes, send them slowly, take the next N bytes from the
// client, close, hang), one list per connection in turn; once they are
// used up, further connections are refused.
// Everything the client sent is kept for comparison.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace pelvarix::testing {

// A CA (ca.pem, ca.key) and a server certificate (server.pem, server.key)
// for the given subjectAltName, made with the openssl command.
inline bool make_mail_certs(const std::filesystem::path& dir, const std::string& san) {
  write_file(dir / "ext.cnf", "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
  const std::string cmd =
      "cd '" + dir.string() +
      "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj '/CN=Pelvarix Mail Test CA' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=pelvarix-mail-test' >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct ScriptStep {
  enum class Kind { Send, Expect, Close, Hang, Drip };
  Kind kind;
  std::string bytes;
  size_t chunk = 0;        // Drip: bytes per write
  int64_t interval_ms = 0;  // Drip: pause after each write
};
inline ScriptStep send(std::string bytes) { return {ScriptStep::Kind::Send, std::move(bytes)}; }
inline ScriptStep expect(std::string bytes) { return {ScriptStep::Kind::Expect, std::move(bytes)}; }
inline ScriptStep close_connection() { return {ScriptStep::Kind::Close, {}}; }
inline ScriptStep hang() { return {ScriptStep::Kind::Hang, {}}; }
// Sends the bytes `chunk` at a time with a pause after each piece.
inline ScriptStep drip(std::string bytes, size_t chunk, int64_t interval_ms) {
  return {ScriptStep::Kind::Drip, std::move(bytes), chunk, interval_ms};
}

class FakeImapServer {
 public:
  FakeImapServer(const std::filesystem::path& cert_dir, std::vector<ScriptStep> script)
      : FakeImapServer(cert_dir, std::vector<std::vector<ScriptStep>>{std::move(script)}) {}
  FakeImapServer(const std::filesystem::path& cert_dir, std::vector<std::vector<ScriptStep>> scripts)
      : scripts_(std::move(scripts)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (cert_dir / "server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (cert_dir / "server.key").c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeImapServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  uint16_t port() const { return port_; }
  // Everything the client sent after the handshake.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool handshake_done() const { return handshake_done_.load(); }

 private:
  void serve() {
    // A client that gives up closes its end while a drip still writes; the
    // write must fail here, not end the test program with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (size_t i = 0; i < scripts_.size(); ++i) {
      const std::vector<ScriptStep>& script = scripts_[i];
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // No more scripts: a further connection is refused, also one made
      // before this one has ended.
      if (i + 1 == scripts_.size()) ::shutdown(listener_, SHUT_RDWR);
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        handshake_done_ = true;
        run_script(ssl, script);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
    }
  }

  void run_script(SSL* ssl, const std::vector<ScriptStep>& script) {
    for (const ScriptStep& step : script) {
      switch (step.kind) {
        case ScriptStep::Kind::Send:
          if (SSL_write(ssl, step.bytes.data(), static_cast<int>(step.bytes.size())) <= 0) return;
          break;
        case ScriptStep::Kind::Expect: {
          size_t left = step.bytes.size();
          char buf[4096];
          while (left > 0) {
            const int n = SSL_read(ssl, buf, static_cast<int>(std::min(left, sizeof buf)));
            if (n <= 0) return;
            std::lock_guard lock(mutex_);
            received_.append(buf, static_cast<size_t>(n));
            left -= static_cast<size_t>(n);
          }
          break;
        }
        case ScriptStep::Kind::Close:
          return;
        case ScriptStep::Kind::Drip:
          for (size_t at = 0; at < step.bytes.size(); at += step.chunk) {
            const size_t n = std::min(step.chunk, step.bytes.size() - at);
            if (SSL_write(ssl, step.bytes.data() + at, static_cast<int>(n)) <= 0) return;
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, std::chrono::milliseconds(step.interval_ms), [this] { return stopping_; })) return;
          }
          break;
        case ScriptStep::Kind::Hang: {
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
          return;
        }
      }
    }
    // At the end of the script: read what else comes until the client leaves.
    char buf[4096];
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      received_.append(buf, static_cast<size_t>(n));
    }
  }

  std::vector<std::vector<ScriptStep>> scripts_;
  int listener_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string received_;
  std::atomic<bool> handshake_done_{false};
  std::thread thread_;
};

}  // namespace pelvarix::testing
