// One IMAP session that hands the unseen messages of the folder to the
// caller one by one and marks each as seen as soon as the caller has stored it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/mail/connection.h"
#include "core/mail/settings.h"

namespace pelvarix::mail {

inline constexpr size_t kBatchLimit = 25;
// New connections one check opens after answers that left the stream unusable.
inline constexpr int kReconnects = 2;

struct RawMail {
  uint32_t uid = 0;
  std::string bytes;
  uint64_t size = 0;  // as the server named it (RFC822.SIZE), else of the bytes
};

// The caller's pick among the unseen messages.
struct MailboxChoice {
  std::vector<uint32_t> fetch;   // at most 25, fetched in this order
  std::vector<uint32_t> stored;  // stored by an earlier check: only marked \Seen
  // Messages an earlier check could not read, with their size then: left
  // out unread while the server names the same size or none.
  std::map<uint32_t, uint64_t> unreadable;
};

// What the session asks of its caller.
class MailboxVisitor {
 public:
  virtual ~MailboxVisitor() = default;
  // The messages to fetch and those already stored, out of the unseen ones;
  // the mailbox is named by its folder and UIDVALIDITY (0 when not announced).
  virtual MailboxChoice choose(uint32_t uid_validity, const std::vector<uint32_t>& unseen) = 0;
  // A message of the batch that the server sent no body for, with its
  // Subject and From header lines as the server sent them (empty when
  // unknown); it stays unseen.
  virtual void missing(uint32_t uid, const std::string& header) = 0;
  // A message of the batch that was not fetched, with its Subject and From
  // header lines as the server sent them (empty when unknown) and why; it
  // stays unseen.
  virtual void left_out(uint32_t uid, const std::string& header, std::string reason) = 0;
  // One fetched message, in the order of arrival, while the session stays
  // open: true when it is stored (now or before), so that it is marked
  // \Seen at once.
  virtual bool handle(RawMail mail) = 0;
};

// The 25 lowest UIDs, those in `avoid` only where room is left; the others
// first, then those in `avoid`, each part ascending.
std::vector<uint32_t> choose_batch(std::vector<uint32_t> unseen, const std::vector<uint32_t>& avoid);

// Connects, logs in, selects the folder, searches the unseen messages, marks
// those already stored \Seen, reads the size and the Subject and From lines
// of the chosen batch, leaves out the unreadable ones of the choice, then
// fetches its messages one by one (BODY.PEEK[])
// and marks each \Seen right after the visitor stored it, then logs out.
// One message does not stop the others: one larger than the connector's
// literal limit is left out unread, one the server refuses is left out, and
// one whose answer leaves the stream unusable (not understood, cut off) is
// left out and the session goes on over a new connection, at most
// kReconnects times. A server that refuses a \Seen store does not end the
// session; the first refusal is the check's failure. The failure text
// names the step; a session that outlives the connector's budget (each
// connection has its own) fails with overdue_text(), one ended by `stop`
// with kCheckStoppedText.
Result<void, std::string> fetch_unseen_mail(const MailSettings& settings, const MailConnector& connector,
                                            MailboxVisitor& visitor, const std::atomic<bool>* stop = nullptr);

}  // namespace pelvarix::mail
