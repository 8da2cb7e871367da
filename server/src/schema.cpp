#include "server/src/schema.h"

namespace pelvarix::server {

using enum ColumnType;

const std::vector<TableColumns>& schema_tables() {
  static const std::vector<TableColumns> all = {
      {"users", {{"id", Int}, {"email", Text}, {"email_key", OptText}, {"pw_hash", Text}, {"created_at", Int}}},
      {"tokens", {{"sha256", Text}, {"user_id", Int}, {"created_at", Int}, {"last_used_at", Int}}},
      {"spaces", {{"id", Text}, {"name", Text}, {"owner_id", Int}, {"created_at", Int}, {"deleted_at", OptInt}}},
      {"members", {{"space_id", Text}, {"user_id", Int}, {"role", Text}, {"added_at", Int}}},
      {"records",
       {{"scope", Text},
        {"kind", Int},
        {"id", Text},
        {"parent_id", Text},
        {"updated_at", Int},
        {"deleted", Int},
        {"rev", Int},
        {"json", Text}}},
      {"blobs", {{"scope", Text}, {"att_id", Text}, {"size", Int}, {"sha256", Bytes}, {"data", Bytes}}},
      {"shares", {{"token", Text}, {"scope", Text}, {"note_id", Text}, {"creator_id", Int}, {"created_at", Int}}},
      {"calendars", {{"user_id", Int}, {"secret", Text}}},
      {"revocations",
       {{"user_id", Int}, {"kind", Int}, {"id", Text}, {"updated_at", Int}, {"rev", Int}, {"json", Text}}},
      {"space_movers", {{"space_id", Text}, {"notebook_id", Text}, {"user_id", Int}}},
      {"meta", {{"key", Text}, {"value", Int}}},
  };
  return all;
}

const std::vector<Column>& schema_columns(std::string_view table) {
  static const std::vector<Column> none;
  for (const auto& t : schema_tables()) {
    if (table == t.name) return t.columns;
  }
  return none;
}

}  // namespace pelvarix::server
