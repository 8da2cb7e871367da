// Records changing scope, and users gaining or losing sight of a scope:
// moves with children, fresh revisions, per-user tombstones.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/src/record_store.h"

namespace pelvarix::server {

// Who must hear "changed" after a write.
struct Touched {
  std::set<std::string> scopes;
  std::set<int64_t> users;
};

// Moves a record and, for a notebook its notes, for a note its attachments
// (with their files) from one scope to another, each with a fresh revision.
// Users who could see `from` but not `to` get tombstones; users who now see
// it lose their earlier tombstones.
StoreStatus move_with_children(WriteTxn& txn, Kind kind, const std::string& id, const std::string& from,
                               const std::string& to, Touched& touched);

// Old id -> new id.
using IdMap = std::unordered_map<std::string, std::string>;

// Points the note content's references to renamed records to their new
// ids: attribute values "att:<id>" and "note:<id>", and data-attachment-id.
// Answers whether anything changed.
bool follow_references(std::string& content, const IdMap& atts, const IdMap& notes);

// Names in the log a record that today's reader refuses; it stays as stored.
void report_unreadable(Kind kind, const std::string& id, const std::string& scope);

// A new id in UUID form, the same for the same seed.
std::string derived_id(const std::string& seed);

// A new id for a record of this kind that no scope holds: the one derived
// from `seed` when it is free, else a random one. A record planted under
// the derived id never makes it fail.
StoreResult<std::string> free_id(WriteTxn& txn, Kind kind, const std::string& seed);

// Whether a record of this kind and id in `to` would show someone who sees
// `to` the id twice: `to` or a scope that one of them sees holds another
// record with it. `leaving` is the scope the record comes from, if any.
StoreResult<bool> id_taken(WriteTxn& txn, Kind kind, const std::string& id, const std::string& to,
                           const std::string& leaving);

// Of every two records that one user sees under one id, the one stored
// first keeps it; the other takes a new id, and what refers to it in its
// own scope (its children, links and images in notes) follows. Its readers
// receive it; those who saw it under the old id get a tombstone, or the
// other record again. A record that today's reader refuses is named in the
// log and left as stored with its pair. Then ends the shares that stand no
// more. Runs when the store asks for it once after an upgrade, or always
// when `always` is set; one transaction.
StoreStatus repair_shared_ids(RecordStore& storage, bool always);

// Every record of a scope again, for users who just joined it. A record of
// a scope they already see with the id of one of the scope's is parted from
// it as the repair does: the one stored first keeps the id, whichever scope
// holds it.
StoreStatus reveal_scope(WriteTxn& txn, const std::string& scope, const std::vector<int64_t>& users);

// Tombstones of every live record of a scope for users who left it.
StoreStatus revoke_scope(WriteTxn& txn, const std::string& scope, const std::vector<int64_t>& users);

// Turns every live record of a scope into a tombstone that every reader of
// the scope receives; files are dropped.
StoreStatus tombstone_scope(WriteTxn& txn, const std::string& scope, int64_t now);

}  // namespace pelvarix::server
