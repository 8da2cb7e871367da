// The record of the mail messages that became notes, so that a message is
// imported once even when its \Seen flag never reached the server or its
// folder was recreated with new UIDs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.h"

namespace pelvarix {

// Where a message was found: the account (user and host), the folder, the
// folder's UIDVALIDITY (0 when the server named none) and the UID.
struct MailOrigin {
  std::string account;
  std::string folder;
  uint32_t uid_validity = 0;
  uint32_t uid = 0;
};

// What the message brings of its own: its Message-ID (without angle
// brackets) and mail_content_hash() of its bytes.
struct MailMark {
  std::optional<std::string> message_id;
  std::string content_hash;
};

// SHA-256 of the message as the server sent it, in lower-case hex.
std::string mail_content_hash(std::string_view raw);

// The note made from the message. Within one UIDVALIDITY the UID decides:
// the note recorded under the origin, else none. A message recorded under
// another UIDVALIDITY of the account and folder is the same one when its
// content hash matches, or, for rows recorded before there was a content
// hash, its Message-ID; either only while that note is not yet recorded
// under this UIDVALIDITY.
StoreResult<std::optional<std::string>> find_mail_record(Store& store, const MailOrigin& origin, const MailMark& mark);
// Records the message under its origin; an origin already recorded keeps its
// row. The note's rows without a content hash get the message's.
StoreStatus add_mail_record(Store& store, const MailOrigin& origin, const MailMark& mark, const std::string& note_id);
// Those of `uids` recorded in the account and folder under this UIDVALIDITY,
// ascending.
StoreResult<std::vector<uint32_t>> recorded_mail_uids(Store& store, const std::string& account,
                                                      const std::string& folder, uint32_t uid_validity,
                                                      const std::vector<uint32_t>& uids);

// Remembers a message of the origin that could not be read, with the size
// the server named for it.
StoreStatus add_unreadable_mail(Store& store, const MailOrigin& origin, uint64_t size);
// The remembered messages of the account and folder under this UIDVALIDITY
// among `uids`, with their sizes; every other of its rows of the account and
// folder is forgotten.
StoreResult<std::map<uint32_t, uint64_t>> keep_unreadable_mail(Store& store, const std::string& account,
                                                               const std::string& folder, uint32_t uid_validity,
                                                               const std::vector<uint32_t>& uids);
// Forgets the message of the origin.
StoreStatus forget_unreadable_mail(Store& store, const MailOrigin& origin);

}  // namespace pelvarix
