/*
 * Opens a TLS connection to a mail server within per-step timeouts and a check budget whose end
 * moves later as bytes arrive; an optional stop flag cuts both short. open resolves the name on a
 * detached thread and tries each address with a nonblocking connect under one shared deadline. It
 * then verifies the certificate against the given PEM or the built-in roots and runs the
 * handshake. The returned stream owns socket, context and session and waits the same way on each
 * read and write. It records whether a failure came from the stop flag or the spent budget, and
 * failures become German display texts.
 */
#include "app/mail/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/util/os_error.h"
#include "core/util/texts.h"

namespace pelvarix::mail {

// These PEM texts are trusted when the connector was given no PEM of its own.
extern const char* const kBuiltinRoots[];
extern const std::size_t kBuiltinRootCount;

namespace {

int64_t monotonic_ms() {
  using namespace std::chrono;
  // steady_clock does not jump with wall-clock changes, so deadlines taken from it stay
  // comparable.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

enum class Wait { Ready, Timeout, Stopped };

// How often a wait looks at the stop flag.
constexpr int64_t kStopSliceMs = 50;

// A null flag means the wait cannot be stopped.
bool raised(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// Waits until the socket is ready, the deadline passed or the stop flag
// was raised.
Wait wait_ready(int fd, bool for_write, int64_t deadline, const std::atomic<bool>* stop) {
  // When a stop flag exists, each poll lasts at most kStopSliceMs, so a raised flag is seen within
  // one slice; without a flag, one poll covers the rest. E.g. 180 ms left gives polls of 50, 50,
  // 50 and 30 ms.
  for (;;) {
    if (raised(stop)) return Wait::Stopped;
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) return Wait::Timeout;
    if (stop != nullptr) left = std::min(left, kStopSliceMs);
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // The clamp to 2^30 keeps the millisecond count within poll's int argument.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (r > 0) return Wait::Ready;
    // EINTR loops and recomputes the time left.
    if (r < 0 && errno != EINTR) return Wait::Ready;  // the next call reports the error
  }
}

// The clock of one check: when it began, what came in, and the flag that
// ends it early.
class CheckClock {
 public:
  CheckClock(const CheckBudget& budget, const std::atomic<bool>* stop)
      : budget_(budget), stop_(stop), start_(monotonic_ms()) {}
  // The end of the budget as it stands now.
  int64_t end() const {
    // Every byte received earns time at bytes_per_second, and the total is capped at max_ms. E.g.
    // base 10 000 ms, 100 000 bytes/s and 250 000 bytes received end the budget 12 500 ms after
    // start, unless max_ms is smaller. A rate of zero or less earns nothing.
    const int64_t earned =
        budget_.bytes_per_second > 0 ? static_cast<int64_t>(received_ * 1000 / static_cast<uint64_t>(budget_.bytes_per_second)) : 0;
    return start_ + std::min(budget_.max_ms, budget_.base_ms + earned);
  }
  void received(size_t n) { received_ += n; }
  const std::atomic<bool>* stop() const { return stop_; }
  int64_t elapsed() const { return monotonic_ms() - start_; }

 private:
  CheckBudget budget_;
  const std::atomic<bool>* stop_;
  int64_t start_;
  uint64_t received_ = 0;
};

// Keeps SIGPIPE from ending the program while OpenSSL writes to a socket
// that the server closed: blocked for this thread, and a pending one taken.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Records whether SIGPIPE was already pending, so the destructor takes only one that arose
    // during the guarded call.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{0, 0};
      // With a zero timeout, sigtimedwait takes the pending SIGPIPE without blocking; the call is
      // repeated only when interrupted.
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    // Because the signal was taken before the old mask comes back, the SIGPIPE raised here is
    // never delivered.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// What a failed name lookup means.
std::string lookup_failure_text(int rc) {
  return rc == EAI_AGAIN ? "Der Servername lässt sich gerade nicht auflösen. Bitte die Internetverbindung prüfen."
                         : "Der Servername ist unbekannt. Bitte den Servernamen prüfen.";
}

// OpenSSL's most recent error in German where it is a known one, else the
// fallback; OpenSSL's own words are English and stay out.
std::string ssl_error_text(const std::string& fallback) {
  unsigned long e = 0, last = 0;
  while ((e = ERR_get_error()) != 0) last = e;
  // Only errors from the SSL library map to texts; others, and an empty queue, give the fallback.
  if (last == 0 || ERR_GET_LIB(last) != ERR_LIB_SSL) return fallback;
  switch (ERR_GET_REASON(last)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_HTTP_REQUEST:
      return "Der Mailserver antwortet an diesem Port nicht verschlüsselt. Bitte den Port prüfen (meist 993).";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return "Der Mailserver bietet keine unterstützte TLS-Version an.";
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
      return "Der Mailserver und das Programm haben kein gemeinsames Verschlüsselungsverfahren.";
    default:
      return fallback;
  }
}

// Why the server's certificate was not trusted.
std::string verify_failure_text(long verify) {
  switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return "von einer unbekannten Stelle ausgestellt";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "für einen anderen Servernamen ausgestellt";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "abgelaufen";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "noch nicht gültig";
    case X509_V_ERR_CERT_REVOKED:
      return "zurückgezogen";
    default:
      // Results not listed here show their numeric code.
      return "Prüffehler " + std::to_string(verify);
  }
}

class OpenSslStream final : public TlsStream {
 public:
  // Takes ownership of fd, ctx and ssl. The destructor frees the session before the context and
  // then closes the socket. The clock is a copy that goes on counting bytes for this stream.
  OpenSslStream(int fd, SSL_CTX* ctx, SSL* ssl, int64_t io_ms, CheckClock clock)
      : fd_(fd), ctx_(ctx), ssl_(ssl), io_ms_(io_ms), clock_(clock) {}
  ~OpenSslStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  Result<size_t, std::string> read(char* buf, size_t n) override {
    SigpipeGuard guard;
    // The I/O deadline is per call, while the budget end comes from the clock of the whole check;
    // wait uses whichever comes first.
    const int64_t deadline = monotonic_ms() + io_ms_;
    for (;;) {
      ERR_clear_error();
      errno = 0;
      // The request is capped at 2^30 bytes because SSL_read takes an int count.
      const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) {
        // Counted bytes move the budget end later for the following waits.
        clock_.received(static_cast<size_t>(r));
        return static_cast<size_t>(r);
      }
      const int e = SSL_get_error(ssl_, r);
      // A clean TLS close reads as 0 bytes, the end of the stream.
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto waited = wait(e == SSL_ERROR_WANT_WRITE, deadline); !waited.ok()) return Err{std::move(waited).error()};
        continue;
      }
      // A syscall error with nothing on OpenSSL's queue comes from the socket; with errno 0 it is
      // read as the end of the stream.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno == 0) return size_t{0};
        return Err{os_error_meaning(errno)};
      }
      return Err{ssl_error_text("TLS-Lesefehler")};
    }
  }

  Result<void, std::string> write_all(std::string_view bytes) override {
    SigpipeGuard guard;
    const int64_t deadline = monotonic_ms() + io_ms_;
    while (!bytes.empty()) {
      ERR_clear_error();
      errno = 0;
      // Partial writes advance the view until everything is sent, and one deadline covers the
      // whole write.
      const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
      if (r > 0) {
        bytes.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto waited = wait(e == SSL_ERROR_WANT_WRITE, deadline); !waited.ok()) return Err{std::move(waited).error()};
        continue;
      }
      // With errno unset, EPIPE is reported as the cause.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Err{os_error_meaning(errno ? errno : EPIPE)};
      return Err{ssl_error_text("TLS-Schreibfehler")};
    }
    return {};
  }

  bool overdue() const override { return overdue_; }
  bool stopped() const override { return stopped_; }
  int64_t elapsed_ms() const override { return clock_.elapsed(); }

  // One wait for the socket: until the I/O deadline of the call or the end
  // of the budget, whichever comes first.
  Result<void, std::string> wait(bool for_write, int64_t deadline) {
    // end is read anew on each wait, so data received since the last wait counts.
    const int64_t end = clock_.end();
    switch (wait_ready(fd_, for_write, std::min(deadline, end), clock_.stop())) {
      case Wait::Ready:
        return {};
      case Wait::Stopped:
        stopped_ = true;
        return Err{std::string(kCheckStoppedText)};
      case Wait::Timeout:
        // overdue_ is set only when the budget itself has run out, not just the call's deadline;
        // open uses it to pick the slow-server text.
        if (monotonic_ms() >= end) overdue_ = true;
        return Err{os_error_meaning(ETIMEDOUT)};
    }
    return {};
  }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  int64_t io_ms_;
  CheckClock clock_;
  bool overdue_ = false;
  bool stopped_ = false;
};

struct Resolved {
  // addrs and lens run in parallel: lens[i] is the length of addrs[i].
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

bool ip_literal(const std::string& host, uint16_t port, Resolved& out) {
  sockaddr_storage ss{};
  if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    out.addrs.push_back(ss);
    out.lens.push_back(sizeof(sockaddr_in));
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    out.addrs.push_back(ss);
    out.lens.push_back(sizeof(sockaddr_in6));
    return true;
  }
  return false;
}

// Name resolution on a thread of its own, so the deadline bounds it; a
// lookup that outlives the deadline finishes in the background.
struct Lookup {
  // m guards the other fields; the lookup thread writes them once and sets done last.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int sys_errno = 0;  // with EAI_SYSTEM
  Resolved result;
};

enum class Step { Ok, Timeout, Stopped, Failed };

Step resolve(const std::string& host, uint16_t port, int64_t deadline, const std::atomic<bool>* stop, Resolved& out,
             std::string& error) {
  if (ip_literal(host, port, out)) return Step::Ok;
  // The thread shares the state through a shared_ptr, so a lookup that outlives resolve still
  // writes into a live object.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    // errno is saved right after getaddrinfo, before later calls can change it, and is used only
    // with EAI_SYSTEM.
    const int sys_errno = errno;
    Resolved r;
    for (addrinfo* a = res; rc == 0 && a; a = a->ai_next) {
      // Addresses larger than sockaddr_storage are skipped.
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      r.addrs.push_back(ss);
      r.lens.push_back(a->ai_addrlen);
    }
    if (res) freeaddrinfo(res);
    std::lock_guard lock(lookup->m);
    lookup->rc = rc;
    lookup->sys_errno = sys_errno;
    lookup->result = std::move(r);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->m);
  while (!lookup->done) {
    if (raised(stop)) return Step::Stopped;
    const int64_t now = monotonic_ms();
    if (now >= deadline) return Step::Timeout;
    // The absolute wake time is built on steady_clock, which monotonic_ms also reads. With a stop
    // flag, each wait lasts at most one slice.
    const int64_t until = stop != nullptr ? std::min(deadline, now + kStopSliceMs) : deadline;
    lookup->cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(until)));
  }
  if (lookup->rc != 0) {
    error = lookup->rc == EAI_SYSTEM ? os_error_meaning(lookup->sys_errno) : lookup_failure_text(lookup->rc);
    return Step::Failed;
  }
  out = std::move(lookup->result);
  // A lookup that succeeds can still yield no address once oversized ones are skipped.
  if (out.addrs.empty()) {
    error = "Der Servername ergibt keine Adresse. Bitte den Servernamen prüfen.";
    return Step::Failed;
  }
  return Step::Ok;
}

Step connect_one(const sockaddr_storage& addr, socklen_t len, int64_t deadline, const std::atomic<bool>* stop,
                 int& fd_out, std::string& error) {
  // The socket is nonblocking, so connect returns at once and wait_ready can enforce the deadline
  // and stop flag.
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = os_error_meaning(errno);
    return Step::Failed;
  }
  // A connect that completes at once needs no wait.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    fd_out = fd;
    return Step::Ok;
  }
  if (errno != EINPROGRESS) {
    error = os_error_meaning(errno);
    ::close(fd);
    return Step::Failed;
  }
  if (const Wait w = wait_ready(fd, true, deadline, stop); w != Wait::Ready) {
    ::close(fd);
    return w == Wait::Stopped ? Step::Stopped : Step::Timeout;
  }
  // A writable socket only means the attempt ended; SO_ERROR tells whether it succeeded.
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
  if (so_error != 0) {
    error = os_error_meaning(so_error);
    ::close(fd);
    return Step::Failed;
  }
  fd_out = fd;
  return Step::Ok;
}

bool dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// In open, the returned store goes to SSL_CTX_set_cert_store, which hands it to the context to
// free.
Result<X509_STORE*, std::string> trust_store(const std::optional<std::string>& pem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return Err{ssl_error_text("kein Zertifikatsspeicher")};
  size_t added = 0;
  const auto add_pem = [&](std::string_view text) {
    // Each PEM text may hold several certificates, and they are read until parsing stops.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // X509_STORE_add_cert takes its own reference, so the parsed certificate is freed either
      // way.
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    // Parsing ends with an error entry at the end of the text; clearing it keeps it out of a later
    // ssl_error_text.
    ERR_clear_error();
  };
  // A given PEM replaces the built-in roots rather than adding to them.
  if (pem) {
    add_pem(*pem);
  } else {
    for (size_t i = 0; i < kBuiltinRootCount; ++i) add_pem(kBuiltinRoots[i]);
  }
  // A store without a single certificate could verify nothing, so it is refused.
  if (added == 0) {
    X509_STORE_free(store);
    return Err{std::string("keine Stammzertifikate")};
  }
  return store;
}

}  // namespace

size_t builtin_root_count() { return kBuiltinRootCount; }
// An index out of range gives an empty view.
std::string_view builtin_root_pem(size_t i) { return i < kBuiltinRootCount ? kBuiltinRoots[i] : std::string_view(); }

// IP literals pass unchanged. Names may end in one dot, are 1 to 253 characters without it, and
// have dot-separated labels of 1 to 63 letters, digits, hyphens or underscores, neither starting
// nor ending with a hyphen. E.g. "mail.example.org." passes, while "a..b" and "-x.org" fail.
bool valid_server_name(std::string_view host) {
  const std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1) return true;
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!dns_label_char(c)) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::string overdue_text(std::string_view host, int64_t elapsed_ms) {
  // Elapsed time is rounded to the nearest second, at least 1; e.g. 1 499 ms gives 1 Sekunde and 2
  // 500 ms gives 3 Sekunden.
  const int64_t seconds = std::max<int64_t>(1, (elapsed_ms + 500) / 1000);
  return "Der Mailserver „" + std::string(host) + "“ antwortet zu langsam, der Abruf wurde nach " +
         std::to_string(seconds) + (seconds == 1 ? " Sekunde" : " Sekunden") +
         " abgebrochen. Bitte später erneut versuchen oder Server und Port unter „Notizen per E-Mail“ prüfen";
}

MailConnector MailConnector::standard() {
  // No PEM, so the built-in roots are trusted.
  return MailConnector(std::nullopt, kConnectTimeoutMs, kIoTimeoutMs, CheckBudget{}, ImapLimits{});
}

MailConnector MailConnector::trusting_only_for_tests(std::string ca_pem, int64_t connect_ms, int64_t io_ms,
                                                     CheckBudget budget, ImapLimits limits) {
  return MailConnector(std::move(ca_pem), connect_ms, io_ms, budget, limits);
}

Result<std::unique_ptr<TlsStream>, std::string> MailConnector::open(const std::string& host, uint16_t port,
                                                                    const std::atomic<bool>* stop) const {
  // The clock starts here, so the budget covers resolution, connecting, the handshake and every
  // later read and write of the stream.
  const CheckClock clock(budget_, stop);
  // Connect: one deadline for resolution and every attempt, within the budget.
  const int64_t deadline = std::min(monotonic_ms() + connect_ms_, clock.end());
  // A timeout gets the slow-server text only when the budget has run out; otherwise it is the
  // plain connect timeout.
  const auto timed_out = [&]() -> Result<std::unique_ptr<TlsStream>, std::string> {
    if (monotonic_ms() >= clock.end()) return Err{overdue_text(host, clock.elapsed())};
    return Err{std::string("Zeitüberschreitung beim Verbinden")};
  };
  Resolved addrs;
  std::string error;
  const Step looked_up = resolve(host, port, deadline, stop, addrs, error);
  if (looked_up == Step::Timeout) return timed_out();
  if (looked_up == Step::Stopped) return Err{std::string(kCheckStoppedText)};
  if (looked_up == Step::Failed) return Err{"Mailserver nicht erreichbar: " + error};
  int fd = -1;
  // Addresses are tried in order until one connects. A failed attempt moves on and keeps its error
  // for the final message, while a timeout or stop ends the whole open because the deadline is
  // shared.
  for (size_t i = 0; i < addrs.addrs.size() && fd < 0; ++i) {
    const Step s = connect_one(addrs.addrs[i], addrs.lens[i], deadline, stop, fd, error);
    if (s == Step::Timeout) return timed_out();
    if (s == Step::Stopped) return Err{std::string(kCheckStoppedText)};
  }
  if (fd < 0) return Err{"Mailserver nicht erreichbar: " + error};
  const int one = 1;
  // Disables Nagle's algorithm, so short protocol lines go out at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // TLS: the name first, then the handshake.
  if (!valid_server_name(host)) {
    ::close(fd);
    return Err{std::string("Ungültiger Servername")};
  }
  const auto tls_error = [&](std::string text) -> Result<std::unique_ptr<TlsStream>, std::string> {
    return Err{"TLS-Fehler: " + std::move(text)};
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    ::close(fd);
    return tls_error(ssl_error_text("Einrichtung fehlgeschlagen"));
  }
  auto store = trust_store(pem_);
  if (!store.ok()) {
    SSL_CTX_free(ctx);
    ::close(fd);
    return tls_error(store.error());
  }
  SSL_CTX_set_cert_store(ctx, store.value());
  // With SSL_VERIFY_PEER, the handshake fails when the chain does not verify against the store.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // This option makes a peer closing without close_notify count as a normal end rather than an
  // error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL* ssl = SSL_new(ctx);
  in6_addr a6{};
  in_addr a4{};
  const bool is_ip = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  bool set_up = ssl != nullptr && SSL_set_fd(ssl, fd) == 1;
  // IP hosts are checked against the certificate's IP addresses and send no SNI name. Other hosts
  // get both the name check and SNI, without the trailing dot.
  if (set_up && is_ip) {
    set_up = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else if (set_up) {
    std::string name = host;
    if (name.back() == '.') name.pop_back();
    set_up = SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  }
  // The stream is created before the set-up check, so from here on its destructor frees ssl, ctx
  // and fd on every return.
  auto stream = std::make_unique<OpenSslStream>(fd, ctx, ssl, io_ms_, clock);
  if (!set_up) return tls_error(ssl_error_text("Einrichtung fehlgeschlagen"));

  SigpipeGuard guard;
  // The handshake has its own io_ms deadline. It waits through the stream, so the budget and stop
  // flag apply as well.
  const int64_t hs_deadline = monotonic_ms() + io_ms_;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl);
    if (r == 1) break;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto waited = stream->wait(e == SSL_ERROR_WANT_WRITE, hs_deadline); !waited.ok()) {
        if (stream->stopped()) return Err{std::string(kCheckStoppedText)};
        if (stream->overdue()) return Err{overdue_text(host, stream->elapsed_ms())};
        return tls_error(std::move(waited).error());
      }
      continue;
    }
    // A failed certificate check is reported before the other causes, as the more specific reason
    // the handshake ended.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return tls_error("Das Zertifikat des Mailservers ist nicht vertrauenswürdig (" + verify_failure_text(verify) +
                       "). Bitte den Servernamen prüfen.");
    }
    // A syscall error with an empty queue and errno 0 means the server closed during the
    // handshake.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return tls_error(errno ? os_error_meaning(errno)
                             : std::string("Der Mailserver hat die Verbindung beim Aufbau beendet. Bitte Server "
                                           "und Port prüfen."));
    }
    return tls_error(ssl_error_text("Die sichere Verbindung ist fehlgeschlagen. Bitte Server und Port prüfen."));
  }
  // On success, the caller owns the stream through its TlsStream interface.
  return std::unique_ptr<TlsStream>(std::move(stream));
}

}  // namespace pelvarix::mail
