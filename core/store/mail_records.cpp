/*
 * Keeps the table of imported mail messages and the table of messages that could not be read.
 * find_mail_record() looks a message up by origin and, across a change of UIDVALIDITY, by content
 * hash or Message-ID. add_mail_record() records the message afterwards and back-fills hashes, so
 * later lookups by hash find older rows. The unreadable list is kept per account and folder: it is
 * added to, pruned to the current UIDs, or has one entry forgotten.
 */
#include "core/store/mail_records.h"

#include <algorithm>
#include <set>

#include "core/store/attachments.h"
#include "core/util/clock.h"

namespace pelvarix {

// A message whose hash is empty is never matched by content; see find_mail_record().
std::string mail_content_hash(std::string_view raw) { return sha256_hex(raw); }

StoreResult<std::optional<std::string>> find_mail_record(Store& store, const MailOrigin& origin, const MailMark& mark) {
  PX_ASSIGN(auto by_uid, store.conn().prepare("SELECT note_id FROM mail_messages WHERE account = ?1 AND folder = ?2 "
                                              "AND uid_validity = ?3 AND uid = ?4"));
  by_uid.bind(1, origin.account).bind(2, origin.folder).bind(3, int64_t{origin.uid_validity})
      .bind(4, int64_t{origin.uid});
  // A row under the exact origin answers at once, whatever the hash or Message-ID say.
  PX_ASSIGN(bool row, by_uid.step());
  if (row) {
    PX_ASSIGN(std::string note_id, by_uid.text(0));
    by_uid.reset();
    return std::optional<std::string>(std::move(note_id));
  }
  by_uid.reset();
  // Without a hash no other UIDVALIDITY is searched, not even by Message-ID.
  if (mark.content_hash.empty()) return std::optional<std::string>{};
  // Another UIDVALIDITY: the folder was recreated or renumbered. Each
  // earlier note answers for one message of this UIDVALIDITY only: first
  // the same bytes, then a row from before content hashes with the same
  // Message-ID.
  static constexpr const char* kUnclaimed =
      "AND m.uid_validity != ?3 AND NOT EXISTS (SELECT 1 FROM mail_messages o WHERE o.account = ?1 AND "
      "o.folder = ?2 AND o.uid_validity = ?3 AND o.note_id = m.note_id) "
      "ORDER BY m.imported_at, m.uid_validity, m.uid LIMIT 1";
  // ?3 excludes the current UIDVALIDITY and, through NOT EXISTS, every note already recorded under
  // it; the oldest import wins. A note recorded under UIDVALIDITY 5 and already under 9 is skipped
  // when looking from 9, so a second message with the same bytes under 9 cannot take it again.
  PX_ASSIGN(auto by_hash, store.conn().prepare(std::string("SELECT m.note_id FROM mail_messages m WHERE m.account = ?1 "
                                                           "AND m.folder = ?2 AND m.content_hash = ?4 ") +
                                               kUnclaimed));
  by_hash.bind(1, origin.account).bind(2, origin.folder).bind(3, int64_t{origin.uid_validity})
      .bind(4, mark.content_hash);
  PX_ASSIGN(row, by_hash.step());
  if (row) {
    PX_ASSIGN(std::string note_id, by_hash.text(0));
    by_hash.reset();
    return std::optional<std::string>(std::move(note_id));
  }
  by_hash.reset();
  if (!mark.message_id) return std::optional<std::string>{};
  // Only rows stored without a hash qualify, so a row whose hash differs never matches by
  // Message-ID alone.
  PX_ASSIGN(auto by_id, store.conn().prepare(std::string("SELECT m.note_id FROM mail_messages m WHERE m.account = ?1 "
                                                         "AND m.folder = ?2 AND m.message_id = ?4 "
                                                         "AND m.content_hash IS NULL ") +
                                             kUnclaimed));
  by_id.bind(1, origin.account).bind(2, origin.folder).bind(3, int64_t{origin.uid_validity})
      .bind(4, *mark.message_id);
  PX_ASSIGN(row, by_id.step());
  if (!row) {
    by_id.reset();
    return std::optional<std::string>{};
  }
  PX_ASSIGN(std::string note_id, by_id.text(0));
  by_id.reset();
  return std::optional<std::string>(std::move(note_id));
}

StoreStatus add_mail_record(Store& store, const MailOrigin& origin, const MailMark& mark, const std::string& note_id) {
  PX_ASSIGN(auto ins, store.conn().prepare(
                          "INSERT INTO mail_messages(account, folder, uid_validity, uid, message_id, note_id, "
                          "imported_at, content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT DO NOTHING"));
  ins.bind(1, origin.account).bind(2, origin.folder).bind(3, int64_t{origin.uid_validity})
      .bind(4, int64_t{origin.uid}).bind(5, mark.message_id).bind(6, note_id).bind(7, now_ms());
  // An empty hash is stored as NULL, which leaves the row open to the Message-ID fallback.
  if (mark.content_hash.empty()) ins.bind(8, nullptr);
  else ins.bind(8, mark.content_hash);
  // ON CONFLICT DO NOTHING makes a repeated origin change nothing, so the first note recorded for
  // it stays.
  PX_TRY(ins.run());
  if (mark.content_hash.empty()) return {};
  // The note's rows from before content hashes learn the hash of its bytes.
  PX_ASSIGN(auto fill, store.conn().prepare("UPDATE mail_messages SET content_hash = ?4 WHERE account = ?1 AND "
                                            "folder = ?2 AND note_id = ?3 AND content_hash IS NULL"));
  // Only rows of this note in this account and folder gain the hash; after this they no longer
  // match by Message-ID and match by hash instead.
  fill.bind(1, origin.account).bind(2, origin.folder).bind(3, note_id).bind(4, mark.content_hash);
  return fill.run();
}

StoreResult<std::vector<uint32_t>> recorded_mail_uids(Store& store, const std::string& account,
                                                      const std::string& folder, uint32_t uid_validity,
                                                      const std::vector<uint32_t>& uids) {
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT 1 FROM mail_messages WHERE account = ?1 AND folder = ?2 AND "
                                            "uid_validity = ?3 AND uid = ?4"));
  std::vector<uint32_t> out;
  // One lookup per UID; a UID given twice is found twice, and the sort below drops the duplicate.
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

StoreStatus add_unreadable_mail(Store& store, const MailOrigin& origin, uint64_t size) {
  // OR REPLACE lets a message seen unreadable again update its recorded size.
  PX_ASSIGN(auto ins, store.conn().prepare("INSERT OR REPLACE INTO mail_unreadable(account, folder, uid_validity, uid, "
                                           "size) VALUES (?1, ?2, ?3, ?4, ?5)"));
  ins.bind(1, origin.account).bind(2, origin.folder).bind(3, int64_t{origin.uid_validity})
      .bind(4, int64_t{origin.uid}).bind(5, static_cast<int64_t>(size));
  return ins.run();
}

StoreResult<std::map<uint32_t, uint64_t>> keep_unreadable_mail(Store& store, const std::string& account,
                                                               const std::string& folder, uint32_t uid_validity,
                                                               const std::vector<uint32_t>& uids) {
  PX_ASSIGN(auto rows, store.conn().prepare("SELECT uid_validity, uid, size FROM mail_unreadable WHERE account = ?1 "
                                            "AND folder = ?2"));
  rows.bind(1, account).bind(2, folder);
  const std::set<uint32_t> wanted(uids.begin(), uids.end());
  std::map<uint32_t, uint64_t> kept;
  std::vector<std::pair<int64_t, int64_t>> gone;
  for (;;) {
    PX_ASSIGN(bool row, rows.step());
    if (!row) break;
    PX_ASSIGN(int64_t validity, rows.int64(0));
    PX_ASSIGN(int64_t uid, rows.int64(1));
    PX_ASSIGN(int64_t size, rows.int64(2));
    // A row is kept only when its UIDVALIDITY is the current one and its UID is among those asked;
    // all others are gathered to delete. With UIDVALIDITY 7 and uids {3, 5}, rows (7,3), (7,9) and
    // (6,3) keep 3 and delete the other two.
    if (validity == int64_t{uid_validity} && wanted.count(static_cast<uint32_t>(uid))) {
      kept[static_cast<uint32_t>(uid)] = static_cast<uint64_t>(size);
    } else {
      gone.emplace_back(validity, uid);
    }
  }
  // The reading statement is finished before the deletes on the same table begin.
  rows.reset();
  if (gone.empty()) return kept;
  PX_ASSIGN(auto del, store.conn().prepare("DELETE FROM mail_unreadable WHERE account = ?1 AND folder = ?2 AND "
                                           "uid_validity = ?3 AND uid = ?4"));
  for (const auto& [validity, uid] : gone) {
    del.reset();
    del.bind(1, account).bind(2, folder).bind(3, validity).bind(4, uid);
    PX_TRY(del.run());
  }
  return kept;
}

StoreStatus forget_unreadable_mail(Store& store, const MailOrigin& origin) {
  // A missing row is no error: the delete simply changes nothing.
  PX_ASSIGN(auto del, store.conn().prepare("DELETE FROM mail_unreadable WHERE account = ?1 AND folder = ?2 AND "
                                           "uid_validity = ?3 AND uid = ?4"));
  del.bind(1, origin.account).bind(2, origin.folder).bind(3, int64_t{origin.uid_validity})
      .bind(4, int64_t{origin.uid});
  return del.run();
}

}  // namespace pelvarix
