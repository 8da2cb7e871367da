/*
 * Rewrites stored tombstones of notes and attachments into their blank form in one write
 * transaction. For each kind it walks the deleted records, then the users' revocations, in pages
 * of 500 keyed on the last row seen. blanked() decides per row whether a write is needed. The
 * tombstone form in meta is written last, just before the commit, and a store already at the
 * current form is left alone unless `always` is set.
 */
#include "server/src/tombstones.h"

#include <string>

#include "server/src/scopes.h"
#include "server/src/stamps.h"

namespace pelvarix::server {

namespace {

// Rows per page; a page shorter than this is taken as the last one.
constexpr int kPage = 500;

// The blank form of a tombstone's text; none when it is blank already or
// today's reader refuses it (then it is named in the log).
StoreResult<std::optional<std::string>> blanked(Kind kind, const std::string& id, const std::string& where,
                                                const StoredRecord& rec) {
  // The record's own updated_at is passed back in, so only the text changes and the stamp stays as
  // stored.
  auto json = stamped_json(kind, rec.json, rec.updated_at, true);
  if (!json.ok()) {
    // Only a JSON failure marks the tombstone as unreadable and skips it; any other store error is
    // handed up and ends the run before the commit.
    if (json.error().kind() != StoreError::Kind::Json) return Err{json.error()};
    report_unreadable(kind, id, where);
    return std::optional<std::string>();
  }
  // Equal text means the tombstone is already blank, so the caller writes nothing for it.
  if (*json == rec.json) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*json));
}

}  // namespace

StoreStatus blank_tombstones(RecordStore& storage, bool always) {
  PX_ASSIGN(auto txn, storage.begin_write());
  PX_ASSIGN(auto form, txn->meta_value(kTombstoneFormKey));
  // A missing meta value counts as an earlier form, so a store without the key is always
  // processed.
  if (!always && form && *form >= kTombstoneForm) return {};
  for (Kind kind : {Kind::Note, Kind::Attachment}) {
    std::string scope;
    std::string id;
    for (;;) {
      // Keyset paging: the first call starts from an empty scope and id, and each later one
      // continues after the last row of the previous page.
      PX_ASSIGN(auto rows, txn->deleted_records_after(kind, scope, id, kPage));
      for (const auto& r : rows) {
        PX_ASSIGN(auto json, blanked(kind, r.id, r.rec.scope, r.rec));
        if (json) PX_TRY(txn->set_record_json(r.rec.scope, kind, r.id, *json));
      }
      if (rows.size() < static_cast<size_t>(kPage)) break;
      scope = rows.back().rec.scope;
      id = rows.back().id;
    }
    // Both cursors are reset for the revocations: the id still holds the last record id of the
    // walk above.
    int64_t user = -1;
    id.clear();
    for (;;) {
      PX_ASSIGN(auto tombstones, txn->revocations_after(kind, user, id, kPage));
      for (const auto& t : tombstones) {
        // The place named in the log for a user's tombstone is "u:" plus the user id, e.g. "u:17".
        PX_ASSIGN(auto json, blanked(kind, t.id, "u:" + std::to_string(t.user_id), t.rec));
        if (json) PX_TRY(txn->set_revocation_json(t.user_id, kind, t.id, *json));
      }
      if (tombstones.size() < static_cast<size_t>(kPage)) break;
      user = tombstones.back().user_id;
      id = tombstones.back().id;
    }
  }
  // The form is written only after both kinds are done and inside the same transaction, so a run
  // that fails is tried again at the next start.
  PX_TRY(txn->set_meta_value(kTombstoneFormKey, kTombstoneForm));
  return txn->commit();
}

}  // namespace pelvarix::server
