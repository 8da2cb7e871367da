#include "server/src/scopes.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "core/json/records.h"
#include "core/json/value.h"
#include "server/src/schema.h"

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

StoreResult<bool> id_taken(WriteTxn& txn, Kind kind, const std::string& id, const std::string& to,
                           const std::string& leaving) {
  PX_ASSIGN(auto holders, txn.scopes_holding(kind, id));
  std::vector<std::string> others;
  for (auto& scope : holders) {
    if (scope == leaving) continue;
    if (scope == to) return true;
    others.push_back(std::move(scope));
  }
  if (others.empty()) return false;
  PX_ASSIGN(auto readers, txn.scope_users(to));
  for (const auto& scope : others) {
    PX_ASSIGN(auto users, txn.scope_users(scope));
    for (int64_t u : users) {
      if (std::find(readers.begin(), readers.end(), u) != readers.end()) return true;
    }
  }
  return false;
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
  // A child whose id is taken where it would go stays where it is.
  for (const auto& n : notes) {
    PX_ASSIGN(bool taken, id_taken(txn, Kind::Note, n.id, to, from));
    if (taken) continue;
    PX_TRY(move_one(txn, n, to, lost, gained));
    note_ids.push_back(n.id);
  }
  for (const auto& note_id : note_ids) {
    PX_ASSIGN(auto atts, txn.rows(from, Kind::Attachment, note_id));
    for (const auto& a : atts) {
      PX_ASSIGN(bool taken, id_taken(txn, Kind::Attachment, a.id, to, from));
      if (taken) continue;
      PX_TRY(move_one(txn, a, to, lost, gained));
    }
  }
  return {};
}

namespace {

bool shares_a_reader(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  return std::any_of(a.begin(), a.end(), [&](int64_t u) { return std::find(b.begin(), b.end(), u) != b.end(); });
}


// The record's JSON under another id, or with another parent, stamped anew.
StoreResult<std::string> rewritten_json(Kind kind, const std::string& json, const std::optional<std::string>& id,
                                        const std::optional<std::string>& parent, int64_t updated_at) {
  auto v = json::parse(json);
  if (!v.ok()) return Err{StoreError::json(v.error())};
  auto redo = [&](auto r) -> StoreResult<std::string> {
    if (!r.ok()) return Err{StoreError::json(r.error())};
    if (id) r->id = *id;
    r->updated_at = updated_at;
    if constexpr (requires { r->note_id; }) {
      if (parent) r->note_id = *parent;
    } else if constexpr (requires { r->notebook_id; }) {
      if (parent) r->notebook_id = *parent;
    }
    return json::to_json(*r);
  };
  switch (kind) {
    case Kind::Notebook: return redo(json::read_notebook(*v));
    case Kind::Note: return redo(json::read_note(*v));
    case Kind::Attachment: return redo(json::read_attachment(*v));
    default: return Err{StoreError::db("unexpected kind in a space")};
  }
}

struct Held {
  StoredRecord rec;
  std::vector<int64_t> readers;
};

// Gives `rec` (of `kind` and `id`) a new id where it is; `kept` are the
// records that keep the id and share a reader with it.
StoreStatus part(WriteTxn& txn, Kind kind, const std::string& id, const Held& rec, const std::vector<Held*>& kept) {
  const std::string new_id = derived_id("apart/" + rec.rec.scope + "/" + std::to_string(static_cast<int>(kind)) + "/" + id);
  int64_t newest = rec.rec.updated_at;
  for (const Held* k : kept) newest = std::max(newest, k->rec.updated_at);
  const int64_t stamp = later_stamp(newest);
  PX_TRY(txn.rename(kind, rec.rec.scope, id, new_id));
  RecordWrite w;
  w.scope = rec.rec.scope;
  w.kind = kind;
  w.id = new_id;
  w.parent_id = rec.rec.parent_id;
  w.updated_at = stamp;
  w.deleted = rec.rec.deleted;
  PX_ASSIGN(w.json, rewritten_json(kind, rec.rec.json, new_id, std::nullopt, stamp));
  PX_TRY(txn.put(w));
  // Its children follow it.
  const Kind child = kind == Kind::Notebook ? Kind::Note : Kind::Attachment;
  if (kind != Kind::Attachment) {
    PX_ASSIGN(auto children, txn.rows(rec.rec.scope, child, id));
    for (const auto& c : children) {
      RecordWrite cw;
      cw.scope = c.scope;
      cw.kind = child;
      cw.id = c.id;
      cw.parent_id = new_id;
      cw.updated_at = later_stamp(c.updated_at);
      cw.deleted = c.deleted;
      PX_ASSIGN(cw.json, rewritten_json(child, c.json, std::nullopt, new_id, cw.updated_at));
      PX_TRY(txn.put(cw));
    }
  }
  // Who saw it under the old id gets the other record again, newer than
  // this one, or else a tombstone.
  std::vector<int64_t> again;
  for (Held* k : kept) {
    RecordWrite kw;
    kw.scope = k->rec.scope;
    kw.kind = kind;
    kw.id = id;
    kw.parent_id = k->rec.parent_id;
    kw.updated_at = stamp;
    kw.deleted = k->rec.deleted;
    PX_ASSIGN(kw.json, restamped_json(kind, k->rec.json, stamp, k->rec.deleted));
    PX_TRY(txn.put(kw));
    k->rec.updated_at = stamp;
    k->rec.json = std::move(kw.json);
    again.insert(again.end(), k->readers.begin(), k->readers.end());
  }
  PX_ASSIGN(std::string gone, restamped_json(kind, rec.rec.json, stamp, true));
  for (int64_t u : rec.readers) {
    if (std::find(again.begin(), again.end(), u) != again.end()) continue;
    PX_TRY(txn.revoke(u, kind, id, stamp, gone));
  }
  return {};
}

// Parts a record of a scope from the records with its id in other scopes
// that `users` see; answers whether it did.
StoreResult<bool> part_if_seen(WriteTxn& txn, const ScopedRow& row, const std::vector<int64_t>& users) {
  PX_ASSIGN(auto holders, txn.scopes_holding(row.kind, row.id));
  if (holders.size() < 2) return false;
  std::vector<Held> others;
  for (const auto& scope : holders) {
    if (scope == row.scope) continue;
    PX_ASSIGN(auto readers, txn.scope_users(scope));
    if (!shares_a_reader(readers, users)) continue;
    PX_ASSIGN(auto rec, txn.find(row.kind, row.id, {scope}));
    if (rec) others.push_back(Held{std::move(*rec), std::move(readers)});
  }
  if (others.empty()) return false;
  std::vector<Held*> kept;
  for (auto& o : others) kept.push_back(&o);
  Held self;
  self.rec.scope = row.scope;
  self.rec.parent_id = row.parent_id;
  self.rec.updated_at = row.updated_at;
  self.rec.deleted = row.deleted;
  self.rec.json = row.json;
  PX_ASSIGN(self.readers, txn.scope_users(row.scope));
  PX_TRY(part(txn, row.kind, row.id, self, kept));
  return true;
}

}  // namespace

StoreStatus repair_shared_ids(RecordStore& storage, bool always) {
  PX_ASSIGN(auto txn, storage.begin_write());
  PX_ASSIGN(bool asked, txn->take_flag(kRepairFlag));
  if (!asked && !always) return {};
  PX_ASSIGN(auto ids, txn->ids_in_several_scopes());
  for (const auto& [kind, id] : ids) {
    if (std::find(std::begin(kScopedKinds), std::end(kScopedKinds), kind) == std::end(kScopedKinds)) continue;
    PX_ASSIGN(auto scopes, txn->scopes_holding(kind, id));
    std::vector<Held> all;
    for (const auto& scope : scopes) {
      PX_ASSIGN(auto rec, txn->find(kind, id, {scope}));
      if (!rec) continue;
      PX_ASSIGN(auto readers, txn->scope_users(scope));
      all.push_back(Held{std::move(*rec), std::move(readers)});
    }
    // The earliest written keeps the id.
    std::sort(all.begin(), all.end(), [](const Held& a, const Held& b) { return a.rec.rev < b.rec.rev; });
    std::vector<Held> keeping;
    keeping.reserve(all.size());
    for (auto& h : all) {
      std::vector<Held*> clash;
      for (auto& k : keeping) {
        if (shares_a_reader(k.readers, h.readers)) clash.push_back(&k);
      }
      if (clash.empty()) {
        keeping.push_back(std::move(h));
        continue;
      }
      PX_TRY(part(*txn, kind, id, h, clash));
    }
  }
  PX_TRY(txn->end_stray_shares());
  return txn->commit();
}

StoreStatus reveal_scope(WriteTxn& txn, const std::string& scope, const std::vector<int64_t>& users) {
  for (Kind kind : kScopedKinds) {
    PX_ASSIGN(auto rows, txn.rows(scope, kind, std::nullopt));
    for (const auto& row : rows) {
      // A record whose id the new readers see elsewhere already takes a new id.
      PX_ASSIGN(bool parted, part_if_seen(txn, row, users));
      if (parted) continue;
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

std::string derived_id(const std::string& seed) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x50);
  d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 0x0F]);
  }
  return out;
}

}  // namespace pelvarix::server
