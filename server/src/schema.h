// The server's tables and their columns as both engines store them, for
// code that walks every table (the migration tool). Each engine writes its
// own DDL: types, keys, indexes and triggers differ between them.
#pragma once

#include <string_view>
#include <vector>

namespace pelvarix::server {

// A column's values: integers, texts (either possibly NULL) or bytes.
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
// children. The kept list of missing files is left out: triggers make it
// from records and blobs.
const std::vector<TableColumns>& schema_tables();

// The columns of one table; empty for an unknown name.
const std::vector<Column>& schema_columns(std::string_view table);

}  // namespace pelvarix::server
