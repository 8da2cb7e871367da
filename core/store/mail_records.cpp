#include "core/store/mail_records.h"

#include <algorithm>

#include "core/util/clock.h"

namespace pelvarix {

StoreResult<std::optional<std::string>> find_mail_record(Store& store, const MailOrigin& origin,
                                                         const std::optional<std::string>& message_id) {
  PX_ASSIGN(auto by_uid, store.conn().prepare("SELECT note_id FROM mail_messages WHERE account = ?1 AND folder = ?2 "
                                              "AND uid_validity = ?3 AND uid = ?4"));
  by_uid.bind(1, origin.account).bind(2, origin.folder).bind(3, int64_t{origin.uid_validity})
      .bind(4, int64_t{origin.uid});
  PX_ASSIGN(bool row, by_uid.step());
  if (row) {
    PX_ASSIGN(std::string note_id, by_uid.text(0));
    by_uid.reset();
    return std::optional<std::string>(std::move(note_id));
  }
  by_uid.reset();
  if (!message_id) return std::optional<std::string>{};
  PX_ASSIGN(auto by_id, store.conn().prepare("SELECT note_id FROM mail_messages WHERE account = ?1 AND folder = ?2 "
                                             "AND message_id = ?3 LIMIT 1"));
  by_id.bind(1, origin.account).bind(2, origin.folder).bind(3, *message_id);
  PX_ASSIGN(row, by_id.step());
  if (!row) {
    by_id.reset();
    return std::optional<std::string>{};
  }
  PX_ASSIGN(std::string note_id, by_id.text(0));
  by_id.reset();
  return std::optional<std::string>(std::move(note_id));
}

StoreStatus add_mail_record(Store& store, const MailOrigin& origin, const std::optional<std::string>& message_id,
                            const std::string& note_id) {
  PX_ASSIGN(auto ins, store.conn().prepare(
                          "INSERT INTO mail_messages(account, folder, uid_validity, uid, message_id, note_id, "
                          "imported_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING"));
  ins.bind(1, origin.account).bind(2, origin.folder).bind(3, int64_t{origin.uid_validity})
      .bind(4, int64_t{origin.uid}).bind(5, message_id).bind(6, note_id).bind(7, now_ms());
  return ins.run();
}

StoreResult<std::vector<uint32_t>> recorded_mail_uids(Store& store, const std::string& account,
                                                      const std::string& folder, uint32_t uid_validity,
                                                      const std::vector<uint32_t>& uids) {
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT 1 FROM mail_messages WHERE account = ?1 AND folder = ?2 AND "
                                            "uid_validity = ?3 AND uid = ?4"));
  std::vector<uint32_t> out;
  for (uint32_t uid : uids) {
    stmt.reset();
    stmt.bind(1, account).bind(2, folder).bind(3, int64_t{uid_validity}).bind(4, int64_t{uid});
    PX_ASSIGN(bool row, stmt.step());
    if (row) out.push_back(uid);
  }
  stmt.reset();
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace pelvarix
