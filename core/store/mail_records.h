// The record of the mail messages that became notes, so that a message is
// imported once even when its \Seen flag never reached the server or its
// folder was recreated with new UIDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The note made from the message: recorded under its origin or, when it
// has a Message-ID, under that id in the same account and folder.
StoreResult<std::optional<std::string>> find_mail_record(Store& store, const MailOrigin& origin,
                                                         const std::optional<std::string>& message_id);
// Records the message under its origin; an origin already recorded keeps its row.
StoreStatus add_mail_record(Store& store, const MailOrigin& origin, const std::optional<std::string>& message_id,
                            const std::string& note_id);
// Those of `uids` recorded in the account and folder under this UIDVALIDITY,
// ascending.
StoreResult<std::vector<uint32_t>> recorded_mail_uids(Store& store, const std::string& account,
                                                      const std::string& folder, uint32_t uid_validity,
                                                      const std::vector<uint32_t>& uids);

}  // namespace pelvarix
