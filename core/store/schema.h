// The database schema: one idempotent batch and the column migrations.
#pragma once

namespace pelvarix {

extern const char* const kJournalMode;
extern const char* const kConnectionPragmas;
extern const char* const kSchemaBatch;

struct ColumnMigration {
  const char* table;
  const char* column;
  const char* type;
};

extern const ColumnMigration kColumnMigrations[3];

// Indexes beyond the schema that keep lists, counts and short prefix
// searches fast on large stores (note rows are wide, so queries should not
// have to read them).
extern const char* const kSpeedIndexes;

}  // namespace pelvarix
