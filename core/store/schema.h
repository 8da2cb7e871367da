// The database schema: one idempotent batch and the column migrations.
#pragma once

namespace pelvarix {

extern const char* const kSchemaBatch;

struct ColumnMigration {
  const char* table;
  const char* column;
  const char* type;
};

extern const ColumnMigration kColumnMigrations[3];

}  // namespace pelvarix
