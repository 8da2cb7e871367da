// Bookkeeping for the sync: dirty rows, clean marks and the pull rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/records.h"
#include "core/store/store.h"

namespace pelvarix {

// The synced tables, in the order they are always handled.
enum class SyncedTable { Stacks, Notebooks, Tags, Notes, Attachments, Templates, SavedSearches };
const char* table_name(SyncedTable t);

// Every row that must be pushed (built-in templates never).
StoreResult<ChangeSet> collect_dirty(Store& store);
// The number of records collect_dirty would gather.
StoreResult<int64_t> pending_count(Store& store);
// Clears dirty unless the row changed after it was collected.
StoreResult<int64_t> mark_clean(Store& store, SyncedTable table, const std::string& id, int64_t pushed_updated_at);
// True when a pulled record with this updated_at and server revision (0:
// none given) replaces (or creates) the local row. A clean row takes any
// revision later than the one it keeps, whatever the stamps; otherwise the
// later stamp wins.
StoreResult<bool> local_state(Store& store, SyncedTable table, const std::string& id, int64_t pulled_updated_at,
                              int64_t pulled_rev = 0);
// The server revision this desk last saw a record at (from a feed, a stale
// answer or an accepted push), and while it is dirty its wire form then.
// Revision 0 marks a record held before a switch from an account, which
// the new server never confirmed; a record made here has none until it does.
struct SyncBase {
  int64_t rev = 0;
  std::optional<std::string> base;
};
StoreResult<std::optional<SyncBase>> sync_base(Store& store, SyncedTable table, const std::string& id);
StoreStatus set_sync_base(Store& store, SyncedTable table, const std::string& id, const SyncBase& base);
StoreStatus forget_sync_base(Store& store, SyncedTable table, const std::string& id);
// The base of a dirty row that has one; none for a clean row or one
// without a base.
StoreResult<std::optional<std::string>> dirty_base(Store& store, SyncedTable table, const std::string& id);
// The wire forms of a record pushed in requests no reply has answered yet,
// kept until one does (the server may have stored any of them). keep_sent
// answers true when the form (the record at that time) went out before.
StoreResult<bool> keep_sent(Store& store, SyncedTable table, const std::string& id, int64_t updated_at,
                            const std::string& form);
StoreResult<std::vector<std::string>> sent_forms(Store& store, SyncedTable table, const std::string& id);
StoreStatus forget_sent(Store& store, SyncedTable table, const std::string& id);
// The row in wire form; none when there is no row.
StoreResult<std::optional<std::string>> local_wire(Store& store, SyncedTable table, const std::string& id);
// Marks the row for upload as it stands.
StoreStatus mark_dirty(Store& store, SyncedTable table, const std::string& id);

// Marks every row but the built-in templates for upload and forgets every
// server revision (they belong to the server left); all or nothing.
StoreStatus mark_all_dirty(Store& store);
// Gives every record without a revision (but the built-in templates)
// revision 0: after a switch from an account it was signed in to, the new
// server may hold them already, in a form this desk never sent it.
StoreStatus mark_held_elsewhere(Store& store);
// Before a switch away from `account` (its server and address): keeps the
// revision of every record that server gave one, with the record as it
// holds it at that revision, replacing what was kept for it before.
StoreStatus keep_account_bases(Store& store, const std::string& account);
// After mark_all_dirty, on a switch to `account`: gives the records still
// here the revisions and bases kept for it, so that its server's changes
// since merge against them, and forgets them.
StoreStatus restore_account_bases(Store& store, const std::string& account);
// Empties a store that holds only the first-run content; true when it did.
StoreResult<bool> clear_if_pristine(Store& store);

}  // namespace pelvarix
