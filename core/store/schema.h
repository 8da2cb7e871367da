// The database schema: one idempotent batch and the column migrations.
#pragma once

namespace pelvarix {

extern const char* const kJournalMode;
extern const char* const kConnectionPragmas;
extern const char* const kSchemaBatch;

// The full-text table as the schema batch creates it (a rebuild drops and
// creates it again), and the map of its rowids to note ids.
extern const char* const kFullTextTable;
extern const char* const kFullTextMapTable;
// The state of the map: its row count, kept by triggers in the transactions
// that change it, so that the check at open reads no table in full; and the
// mark of a rebuild that has not finished. Needs the map table; creates the
// table without its row.
extern const char* const kFullTextState;

struct ColumnMigration {
  const char* table;
  const char* column;
  const char* type;
};

extern const ColumnMigration kColumnMigrations[4];

// Indexes beyond the schema that keep lists, counts and short prefix
// searches fast on large stores (note rows are wide, so queries should not
// have to read them).
extern const char* const kSpeedIndexes;

}  // namespace pelvarix
