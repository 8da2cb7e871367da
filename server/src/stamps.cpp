/*
 * Pulls records and tombstones whose updated_at lies too far in the future back to the current
 * time by rewriting their stored JSON. stamped_json parses the text, picks the reader for the
 * Kind, and restamp sets updated_at (and deleted, when given) before serialising again.
 * bring_back_stamps does all reads and writes inside one write transaction, sets the rules marker
 * in meta after both rewrite loops, then commits.
 */
#include "server/src/stamps.h"

#include "core/json/records.h"
#include "core/json/value.h"
#include "core/store/tombstones.h"
#include "server/src/scopes.h"

namespace pelvarix::server {

namespace {

template <class T>
StoreResult<std::string> restamp(const json::Value& v, Result<T, std::string> (*read)(const json::Value&),
                                 int64_t updated_at, std::optional<bool> deleted) {
  auto r = read(v);
  if (!r.ok()) return Err{StoreError::json(r.error())};
  r->updated_at = updated_at;
  if (deleted) r->deleted = *deleted;
  // Only record types with a tombstone_of overload collapse to tombstone form when deleted; other
  // types serialise the full record even if deleted.
  if constexpr (requires { tombstone_of(*r); }) {
    if (r->deleted) return json::to_json(tombstone_of(*r));
  }
  return json::to_json(*r);
}

}  // namespace

StoreResult<std::string> stamped_json(Kind kind, const std::string& json, int64_t updated_at,
                                      std::optional<bool> deleted) {
  auto v = json::parse(json);
  if (!v.ok()) return Err{StoreError::json(v.error())};
  switch (kind) {
    case Kind::Stack: return restamp(*v, &json::read_stack, updated_at, deleted);
    case Kind::Notebook: return restamp(*v, &json::read_notebook, updated_at, deleted);
    case Kind::Tag: return restamp(*v, &json::read_tag, updated_at, deleted);
    case Kind::Note: return restamp(*v, &json::read_note, updated_at, deleted);
    case Kind::Attachment: return restamp(*v, &json::read_attachment, updated_at, deleted);
    case Kind::Template: return restamp(*v, &json::read_template, updated_at, deleted);
    case Kind::SavedSearch: return restamp(*v, &json::read_saved_search, updated_at, deleted);
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return Err{StoreError::db("unknown kind")};
}

StoreStatus bring_back_stamps(RecordStore& storage, int64_t now, bool always) {
  PX_ASSIGN(auto txn, storage.begin_write());
  PX_ASSIGN(auto rules, txn->meta_value(kStampRulesKey));
  // The pass is skipped once the stored marker is at kStampRules or higher, unless always forces
  // it.
  if (!always && rules && *rules >= kStampRules) return {};
  // Stamps up to kClockSkewMs ahead of now are tolerated; only those after this limit are fetched
  // and rewritten.
  const int64_t limit = now + kClockSkewMs;
  PX_ASSIGN(auto records, txn->records_stamped_after(limit));
  for (const auto& r : records) {
    auto json = stamped_json(r.kind, r.rec.json, now);
    if (!json.ok()) {
      // Unreadable JSON is reported and skipped, while any other error aborts the whole pass.
      if (json.error().kind() != StoreError::Kind::Json) return Err{json.error()};
      report_unreadable(r.kind, r.id, r.rec.scope);
      continue;
    }
    RecordWrite w;
    w.scope = r.rec.scope;
    w.kind = r.kind;
    w.id = r.id;
    w.parent_id = r.rec.parent_id;
    w.updated_at = now;
    // Keeps the stored deleted flag, since stamped_json was called without a deleted override.
    w.deleted = r.rec.deleted;
    w.json = std::move(*json);
    PX_TRY(txn->put(w));
  }
  PX_ASSIGN(auto tombstones, txn->tombstones_stamped_after(limit));
  for (const auto& t : tombstones) {
    auto json = stamped_json(t.kind, t.rec.json, now);
    if (!json.ok()) {
      if (json.error().kind() != StoreError::Kind::Json) return Err{json.error()};
      // The report uses a user-based scope string built from user_id.
      report_unreadable(t.kind, t.id, "u:" + std::to_string(t.user_id));
      continue;
    }
    // One held back stays held back.
    if (t.rec.rev == 0) {
      PX_TRY(txn->hold_revocation(t.user_id, t.kind, t.id, now, *json));
    } else {
      PX_TRY(txn->revoke(t.user_id, t.kind, t.id, now, *json));
    }
  }
  PX_TRY(txn->set_meta_value(kStampRulesKey, kStampRules));
  return txn->commit();
}

}  // namespace pelvarix::server
