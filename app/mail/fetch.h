// One IMAP session that hands the unseen messages of the folder to the
// caller and marks as seen only those the caller reports as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/mail/connection.h"
#include "core/mail/settings.h"

namespace pelvarix::mail {

inline constexpr size_t kBatchLimit = 25;

struct RawMail {
  uint32_t uid = 0;
  std::string bytes;
};

// What the session asks of its caller.
class MailboxVisitor {
 public:
  virtual ~MailboxVisitor() = default;
  // The UIDs to fetch (at most 25) out of the unseen ones, ascending; the
  // mailbox is named by its folder and UIDVALIDITY (0 when not announced).
  virtual std::vector<uint32_t> choose(uint32_t uid_validity, const std::vector<uint32_t>& unseen) = 0;
  // The fetched messages in their order of arrival, while the session stays
  // open, and the UIDs of the batch that the server sent no body for;
  // answers the UIDs to mark as seen.
  virtual std::vector<uint32_t> handle(std::vector<RawMail> mails, const std::vector<uint32_t>& missing) = 0;
};

// The 25 lowest UIDs, those in `avoid` only where room is left; ascending.
std::vector<uint32_t> choose_batch(std::vector<uint32_t> unseen, const std::vector<uint32_t>& avoid);

// Connects, logs in, selects the folder, searches the unseen messages,
// fetches the chosen batch (BODY.PEEK[]), lets the visitor store them, marks
// the stored ones \Seen and logs out. The failure text names the step.
Result<void, std::string> fetch_unseen_mail(const MailSettings& settings, const MailConnector& connector,
                                            MailboxVisitor& visitor);

}  // namespace pelvarix::mail
