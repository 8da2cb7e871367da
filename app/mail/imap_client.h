// A small IMAP client: tagged commands over a stream, the responses read by
// the strict parser. Error texts begin with the kind's words (imap_parser.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mail/connection.h"
#include "app/mail/imap_parser.h"

namespace pelvarix::mail {

// One FETCH response's UID, whole-message body (BODY[] or RFC822), size
// (RFC822.SIZE) and header fields (BODY[HEADER.FIELDS ...]).
struct FetchedMail {
  std::optional<uint32_t> uid;
  std::optional<std::string> body;
  std::optional<uint64_t> size;
  std::optional<std::string> header;
};

class ImapClient {
 public:
  explicit ImapClient(TlsStream& stream, ImapLimits limits = {});

  // The first response; none when the stream ends before one.
  Result<std::optional<ImapResponse>, std::string> read_greeting();
  Result<void, std::string> login(std::string_view user, std::string_view password);
  // Also notes the mailbox's UIDVALIDITY when the server names it.
  Result<void, std::string> select(std::string_view mailbox);
  Result<std::vector<uint32_t>, std::string> uid_search(std::string_view key);
  Result<std::vector<FetchedMail>, std::string> uid_fetch(std::string_view uid_set, std::string_view items);
  Result<void, std::string> uid_store(std::string_view uid_set, std::string_view item);
  Result<void, std::string> logout();

  std::optional<uint32_t> uid_validity() const { return uid_validity_; }

 private:
  // Sends "<tag> <command>\r\n" and reads up to the tagged completion,
  // handing each untagged response to `on_untagged`.
  template <class F>
  Result<void, std::string> run(const std::string& command, F&& on_untagged);
  Result<void, std::string> run(const std::string& command);

  TlsStream& stream_;
  ImapParser parser_;
  unsigned next_tag_ = 1;
  std::optional<uint32_t> uid_validity_;
};

// The value as an IMAP quoted string, or the kInvalidValue text for a CR, LF or NUL.
Result<std::string, std::string> imap_quote(std::string_view value);

// UIDs ascending, joined by "," without ranges.
std::string uid_set_text(const std::vector<uint32_t>& uids);

// The attributes of one FETCH response: UID, size, header fields and the
// first whole-message body.
Result<FetchedMail, std::string> read_fetch(const ImapResponse& r);

}  // namespace pelvarix::mail
