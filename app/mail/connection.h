// The TLS connection to the mail server: TCP under a deadline, then TLS
// that trusts only the root certificates built into the program.
#pragma once

#include <atomic>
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

// How long one check may talk to its server: a base time that every byte
// received lengthens (so a big download at a fair rate goes through while a
// trickle does not), never beyond the longest time.
struct CheckBudget {
  int64_t base_ms = 120'000;
  int64_t bytes_per_second = 32 * 1024;
  int64_t max_ms = 30 * 60'000;
};

// The failure of a check that ran out of its budget (one that was stopped
// because the program ends fails with kCheckStoppedText).
std::string overdue_text(std::string_view host, int64_t elapsed_ms);

// An open, verified TLS stream; reads and writes wait at most the I/O time
// and never beyond the end of the check's budget.
class TlsStream : public ByteSource {
 public:
  ~TlsStream() override = default;
  virtual Result<void, std::string> write_all(std::string_view bytes) = 0;
  // Set once a wait ended because the budget was used up, or because the
  // stop flag was raised.
  virtual bool overdue() const = 0;
  virtual bool stopped() const = 0;
  // Time since the connection was begun.
  virtual int64_t elapsed_ms() const = 0;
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
  // deadlines and limits of what the server may send.
  static MailConnector trusting_only_for_tests(std::string ca_pem, int64_t connect_ms, int64_t io_ms,
                                               CheckBudget budget = {}, ImapLimits limits = {});

  // What the session's parser accepts; a message larger than one literal
  // is left out unread.
  const ImapLimits& limits() const { return limits_; }

  // The verified stream, or the failure text of the connection steps:
  // "Zeitüberschreitung beim Verbinden", "Mailserver nicht erreichbar: ...",
  // "Ungültiger Servername", "TLS-Fehler: ...", overdue_text() and
  // kCheckStoppedText. The budget starts here; every wait also ends soon
  // after `stop` is raised.
  Result<std::unique_ptr<TlsStream>, std::string> open(const std::string& host, uint16_t port,
                                                       const std::atomic<bool>* stop = nullptr) const;

 private:
  MailConnector(std::optional<std::string> pem, int64_t connect_ms, int64_t io_ms, CheckBudget budget,
                ImapLimits limits)
      : pem_(std::move(pem)), connect_ms_(connect_ms), io_ms_(io_ms), budget_(budget), limits_(limits) {}
  std::optional<std::string> pem_;  // none: the built-in roots
  int64_t connect_ms_;
  int64_t io_ms_;
  CheckBudget budget_;
  ImapLimits limits_;
};

}  // namespace pelvarix::mail
