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
inline constexpr int kSchemaVersion = 7;

// The version whose step adds `users.email_key`; the engine fills the keys
// in code between `schema_step` and `schema_step_after` of that version.
inline constexpr int kEmailKeyVersion = 3;

// The version whose step adds `email_skeletons`; the engine fills it in
// code after the step (email_skeleton() needs ICU). Running the step and
// the filling again changes nothing.
inline constexpr int kEmailSkeletonVersion = 7;

enum class Engine { Sqlite, Postgres };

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
