// The server's schema, described once: tables, columns, keys and indexes
// with the version that brought each, rendered as SQL for either engine.
// The migration tool walks the same tables. Only the triggers of the kept
// list of missing files are written per engine (PL/pgSQL has no twin in
// SQLite).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelvarix::server {

// The schema version of this server; a store at a newer one is refused.
inline constexpr int kSchemaVersion = 10;

// The version whose step adds `users.email_key`; the engine fills the keys
// in code between `schema_step` and `schema_step_after` of that version.
inline constexpr int kEmailKeyVersion = 3;

// The version whose step adds `email_skeletons`; the engine fills it in
// code after the step (email_skeleton() needs ICU). Running the step and
// the filling again changes nothing.
inline constexpr int kEmailSkeletonVersion = 8;

// The version whose step adds `records.first_rev`, the revision at which a
// row was first stored (kept through updates, moves and renames); rows of
// an older store take their current revision.
inline constexpr int kFirstRevVersion = 10;
// The data of that step; a row stored since has a first revision above 0,
// so running it again changes nothing.
inline constexpr const char* kFillFirstRev = "UPDATE records SET first_rev = rev WHERE first_rev = 0;\n";

enum class Engine { Sqlite, Postgres };

// The key in meta that asks the start to part records one user would see
// under one id (set by the upgrade that brings the index over ids).
inline constexpr const char* kRepairFlag = "part_ids";

// Shares that stand no more: their scope lost the note, or their creator
// cannot see that scope. The same text in both engines.
inline constexpr const char* kStrayShares =
    "DELETE FROM shares WHERE NOT EXISTS (SELECT 1 FROM records r WHERE r.scope = shares.scope AND r.kind = 3 "
    "AND r.id = shares.note_id) OR (shares.scope <> ('u:' || shares.creator_id) AND NOT EXISTS (SELECT 1 FROM "
    "members m JOIN spaces s ON s.id = m.space_id WHERE ('s:' || m.space_id) = shares.scope "
    "AND m.user_id = shares.creator_id AND s.deleted_at IS NULL))";
// Of several shares of one record, all but the oldest.
inline constexpr const char* kSurplusShares =
    "DELETE FROM shares WHERE EXISTS (SELECT 1 FROM shares o WHERE o.scope = shares.scope AND "
    "o.note_id = shares.note_id AND (o.created_at < shares.created_at OR (o.created_at = shares.created_at "
    "AND o.token < shares.token)))";

// The rows of one kind and parent in a scope, by revision, in SQLite's
// form: read in order through records_parent_rev, whatever else the scope
// holds.
inline constexpr const char* kSqliteChildRows =
    "SELECT scope, kind, id, parent_id, updated_at, deleted, json FROM records "
    "WHERE scope = ? AND kind = ? AND parent_id = ? ORDER BY rev";

// Every row whose kind and id more than one scope holds, by kind, id and
// scope (records_in_several_scopes); the same text in both engines.
inline constexpr const char* kRecordsInSeveralScopes =
    "SELECT r.scope, r.kind, r.id, r.parent_id, r.updated_at, r.deleted, r.rev, r.first_rev, r.json FROM records r "
    "JOIN (SELECT kind, id FROM records GROUP BY kind, id HAVING count(*) > 1) d ON d.kind = r.kind AND d.id = r.id "
    "ORDER BY r.kind, r.id, r.scope";

// Rows and users' tombstones stamped after $1, as records_stamped_after()
// and tombstones_stamped_after() answer them; the same text in both engines.
inline constexpr const char* kRecordsStampedAfter =
    "SELECT scope, kind, id, parent_id, updated_at, deleted, rev, first_rev, json FROM records "
    "WHERE updated_at > $1 ORDER BY kind, id, scope";
inline constexpr const char* kTombstonesStampedAfter =
    "SELECT user_id, kind, id, updated_at, rev, json FROM revocations WHERE updated_at > $1 ORDER BY user_id, kind, id";

// Tombstones of one kind ($1) after a key, a page ($4) at a time, as
// deleted_records_after() and revocations_after() answer them; the same
// text in both engines.
inline constexpr const char* kDeletedRecordsAfter =
    "SELECT scope, kind, id, parent_id, updated_at, deleted, rev, first_rev, json FROM records "
    "WHERE kind = $1 AND deleted = 1 AND (scope > $2 OR (scope = $2 AND id > $3)) ORDER BY scope, id LIMIT $4";
inline constexpr const char* kRevocationsAfter =
    "SELECT user_id, kind, id, updated_at, rev, json FROM revocations "
    "WHERE kind = $1 AND (user_id > $2 OR (user_id = $2 AND id > $3)) ORDER BY user_id, id LIMIT $4";

// The SQL that brings a store from version - 1 to version.
std::string schema_step(Engine engine, int version);

// Statements of a step that need the step's data work done first (the
// unique index over the filled email keys); empty for most steps.
std::string schema_step_after(Engine engine, int version);

// A column's values as the migration tool copies them: integers, texts
// (either possibly NULL) or bytes.
enum class ColumnType { Int, OptInt, Text, OptText, Bytes };

struct Column {
  const char* name;
  ColumnType type;
};

struct TableColumns {
  const char* name;
  std::vector<Column> columns;
};

// Every stored table of the current schema version, parents before
// children, with the columns that hold data (not the engine's own insert
// order). The kept list of missing files is left out: triggers make it
// from records and blobs.
const std::vector<TableColumns>& schema_tables();

// The columns of one table; empty for an unknown name.
const std::vector<Column>& schema_columns(std::string_view table);

}  // namespace pelvarix::server
