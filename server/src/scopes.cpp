#include "server/src/scopes.h"

#include <algorithm>

#include "core/json/records.h"
#include "core/json/value.h"

namespace pelvarix::server {

namespace {

constexpr Kind kScopedKinds[] = {Kind::Notebook, Kind::Note, Kind::Attachment};

std::vector<int64_t> minus(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::vector<int64_t> out;
  for (int64_t x : a) {
    if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
  }
  return out;
}

template <class T>
StoreResult<std::string> rewrite(const json::Value& v, Result<T, std::string> (*read)(const json::Value&),
                                 int64_t updated_at, bool deleted) {
  auto r = read(v);
  if (!r.ok()) return Err{StoreError::json(r.error())};
  r->updated_at = updated_at;
  r->deleted = deleted;
  return json::to_json(*r);
}

// Stores the record again with a newer updatedAt when a user's tombstone
// for it is as new as the record, so the user's copy gives way.
StoreStatus outdate_tombstones(WriteTxn& txn, const ScopedRow& row, const std::vector<int64_t>& users) {
  PX_ASSIGN(auto newest, txn.take_revocations(users, row.kind, row.id));
  if (!newest || *newest < row.updated_at) return {};
  RecordWrite w;
  w.scope = row.scope;
  w.kind = row.kind;
  w.id = row.id;
  w.parent_id = row.parent_id;
  w.updated_at = later_stamp(*newest);
  w.deleted = row.deleted;
  PX_ASSIGN(w.json, restamped_json(row.kind, row.json, w.updated_at, row.deleted));
  PX_TRY(txn.put(w));
  return {};
}

StoreStatus move_one(WriteTxn& txn, const ScopedRow& row, const std::string& to, const std::vector<int64_t>& lost,
                     const std::vector<int64_t>& gained) {
  PX_TRY(txn.move(row.kind, row.id, row.scope, to));
  if (!row.deleted) {
    const int64_t stamp = later_stamp(row.updated_at);
    PX_ASSIGN(std::string gone, restamped_json(row.kind, row.json, stamp, true));
    for (int64_t u : lost) PX_TRY(txn.revoke(u, row.kind, row.id, stamp, gone));
  }
  ScopedRow moved = row;
  moved.scope = to;
  return outdate_tombstones(txn, moved, gained);
}

}  // namespace

StoreResult<std::string> restamped_json(Kind kind, const std::string& json, int64_t updated_at, bool deleted) {
  auto v = json::parse(json);
  if (!v.ok()) return Err{StoreError::json(v.error())};
  switch (kind) {
    case Kind::Notebook: return rewrite(*v, &json::read_notebook, updated_at, deleted);
    case Kind::Note: return rewrite(*v, &json::read_note, updated_at, deleted);
    case Kind::Attachment: return rewrite(*v, &json::read_attachment, updated_at, deleted);
    default: return Err{StoreError::db("unexpected kind in a space")};
  }
}

StoreStatus move_with_children(WriteTxn& txn, Kind kind, const std::string& id, const std::string& from,
                               const std::string& to, Touched& touched) {
  if (from == to) return {};
  PX_ASSIGN(auto before, txn.scope_users(from));
  PX_ASSIGN(auto after, txn.scope_users(to));
  const auto lost = minus(before, after);
  const auto gained = minus(after, before);
  touched.scopes.insert(from);
  touched.scopes.insert(to);
  touched.users.insert(lost.begin(), lost.end());

  PX_ASSIGN(auto self, txn.find(kind, id, {from}));
  if (!self) return {};
  ScopedRow row{from, kind, id, self->parent_id, self->updated_at, self->deleted, self->json};
  PX_TRY(move_one(txn, row, to, lost, gained));
  if (kind == Kind::Attachment) return {};
  // A notebook's notes, then each note's attachments.
  PX_ASSIGN(auto notes, kind == Kind::Notebook ? txn.rows(from, Kind::Note, id)
                                               : StoreResult<std::vector<ScopedRow>>(std::vector<ScopedRow>{}));
  std::vector<std::string> note_ids;
  if (kind == Kind::Note) note_ids.push_back(id);
  for (const auto& n : notes) {
    PX_TRY(move_one(txn, n, to, lost, gained));
    note_ids.push_back(n.id);
  }
  for (const auto& note_id : note_ids) {
    PX_ASSIGN(auto atts, txn.rows(from, Kind::Attachment, note_id));
    for (const auto& a : atts) PX_TRY(move_one(txn, a, to, lost, gained));
  }
  return {};
}

StoreStatus reveal_scope(WriteTxn& txn, const std::string& scope, const std::vector<int64_t>& users) {
  for (Kind kind : kScopedKinds) {
    PX_ASSIGN(auto rows, txn.rows(scope, kind, std::nullopt));
    for (const auto& row : rows) {
      PX_TRY(txn.restamp(scope, kind, row.id));
      PX_TRY(outdate_tombstones(txn, row, users));
    }
  }
  return {};
}

StoreStatus revoke_scope(WriteTxn& txn, const std::string& scope, const std::vector<int64_t>& users) {
  for (Kind kind : kScopedKinds) {
    PX_ASSIGN(auto rows, txn.rows(scope, kind, std::nullopt));
    for (const auto& row : rows) {
      if (row.deleted) continue;
      const int64_t stamp = later_stamp(row.updated_at);
      PX_ASSIGN(std::string gone, restamped_json(kind, row.json, stamp, true));
      for (int64_t u : users) PX_TRY(txn.revoke(u, kind, row.id, stamp, gone));
    }
  }
  return {};
}

StoreStatus tombstone_scope(WriteTxn& txn, const std::string& scope, int64_t now) {
  for (Kind kind : kScopedKinds) {
    PX_ASSIGN(auto rows, txn.rows(scope, kind, std::nullopt));
    for (const auto& row : rows) {
      if (row.deleted) continue;
      RecordWrite w;
      w.scope = scope;
      w.kind = kind;
      w.id = row.id;
      w.parent_id = row.parent_id;
      w.updated_at = later_stamp(row.updated_at, now);
      w.deleted = true;
      PX_ASSIGN(w.json, restamped_json(kind, row.json, w.updated_at, true));
      PX_TRY(txn.put(w));
      if (kind == Kind::Attachment) PX_TRY(txn.drop_blob(scope, row.id));
    }
  }
  return {};
}

}  // namespace pelvarix::server
