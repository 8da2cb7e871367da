// The TLS connection to the mail server: TCP under a deadline, then TLS
// that trusts only the root certificates built into the program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/mail/imap_parser.h"
#include "core/util/result.h"

namespace pelvarix::mail {

inline constexpr int64_t kConnectTimeoutMs = 20'000;
// Longest wait for the server during the TLS handshake and the session.
inline constexpr int64_t kIoTimeoutMs = 60'000;

// An open, verified TLS stream; reads and writes wait at most the I/O time.
class TlsStream : public ByteSource {
 public:
  ~TlsStream() override = default;
  virtual Result<void, std::string> write_all(std::string_view bytes) = 0;
};

// The built-in root certificates, one PEM text each.
size_t builtin_root_count();
std::string_view builtin_root_pem(size_t i);

// True for a valid DNS name or an IP address.
bool valid_server_name(std::string_view host);

class MailConnector {
 public:
  // The program's connector: built-in roots, 20 s to connect.
  static MailConnector standard();
  // Only for tests: trusts exactly the given PEM certificates, with the given
  // deadlines.
  static MailConnector trusting_only_for_tests(std::string ca_pem, int64_t connect_ms, int64_t io_ms);

  // The verified stream, or the failure text of the connection steps:
  // "Zeitüberschreitung beim Verbinden", "Mailserver nicht erreichbar: ...",
  // "Ungültiger Servername", "TLS-Fehler: ...".
  Result<std::unique_ptr<TlsStream>, std::string> open(const std::string& host, uint16_t port) const;

 private:
  MailConnector(std::optional<std::string> pem, int64_t connect_ms, int64_t io_ms)
      : pem_(std::move(pem)), connect_ms_(connect_ms), io_ms_(io_ms) {}
  std::optional<std::string> pem_;  // none: the built-in roots
  int64_t connect_ms_;
  int64_t io_ms_;
};

}  // namespace pelvarix::mail
