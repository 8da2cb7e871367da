#include "server/src/schema.h"

#include <string_view>

#include "server/src/record_store.h"

namespace pelvarix::server {

namespace {

// How a column is declared; the engine picks the SQL type.
enum class Decl {
  Int,          // INTEGER in both
  Int64,        // INTEGER / BIGINT
  Text,         // TEXT
  Bytes,        // BLOB / BYTEA
  RowId,        // the table's own key: SQLite's rowid / an identity column
  Caseless,     // TEXT unique without regard to case (COLLATE NOCASE / an index on lower())
  InsertOrder,  // PostgreSQL only: the order rows were added in (SQLite has its rowid)
};

struct ColumnDef {
  const char* name;
  Decl decl;
  // Constraints after the type, the same in both engines ("" = nullable).
  const char* constraints;
  int since = 1;
};

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;
  const char* keys = nullptr;  // table constraint, e.g. "PRIMARY KEY (a, b)"
  int since = 1;
  bool if_not_exists = false;
  bool without_rowid = false;  // SQLite only
  bool copied = true;          // by the migration tool
};

struct IndexDef {
  const char* name;
  const char* table;
  const char* columns;
  int since = 1;
  bool unique = false;
  bool if_not_exists = false;
  bool after_data = false;  // created by schema_step_after
  int dropped = 0;          // the version that drops it (0: kept)
};

// Tables in the order they are created and copied: parents before children.
const std::vector<TableDef>& tables() {
  using enum Decl;
  static const std::vector<TableDef> all = {
      {"users",
       {{"id", RowId, "PRIMARY KEY"},
        {"email", Caseless, "NOT NULL"},
        {"email_key", Text, "", kEmailKeyVersion},
        {"pw_hash", Text, "NOT NULL"},
        {"created_at", Int64, "NOT NULL"}}},
      {"tokens",
       {{"sha256", Text, "PRIMARY KEY"},
        {"user_id", Int64, "NOT NULL REFERENCES users(id) ON DELETE CASCADE"},
        {"created_at", Int64, "NOT NULL"},
        {"last_used_at", Int64, "NOT NULL"}}},
      {"spaces",
       {{"id", Text, "PRIMARY KEY"},
        {"name", Text, "NOT NULL"},
        {"owner_id", Int64, "NOT NULL REFERENCES users(id)"},
        {"created_at", Int64, "NOT NULL"},
        {"deleted_at", Int64, ""}}},
      {"members",
       {{"space_id", Text, "NOT NULL REFERENCES spaces(id) ON DELETE CASCADE"},
        {"user_id", Int64, "NOT NULL REFERENCES users(id) ON DELETE CASCADE"},
        {"role", Text, "NOT NULL"},
        {"added_at", Int64, "NOT NULL"},
        {"seq", InsertOrder, ""}},
       "PRIMARY KEY (space_id, user_id)"},
      {"records",
       {{"scope", Text, "NOT NULL"},
        {"kind", Int, "NOT NULL"},
        {"id", Text, "NOT NULL"},
        {"parent_id", Text, "NOT NULL"},
        {"updated_at", Int64, "NOT NULL"},
        {"deleted", Int, "NOT NULL"},
        {"rev", Int64, "NOT NULL"},
        {"json", Text, "NOT NULL"},
        // Of two records under one id, the one stored first keeps it.
        {"first_rev", Int64, "NOT NULL DEFAULT 0", kFirstRevVersion}},
       "UNIQUE (scope, kind, id)"},
      {"blobs",
       {{"scope", Text, "NOT NULL"},
        {"att_id", Text, "NOT NULL"},
        {"size", Int64, "NOT NULL"},
        {"sha256", Bytes, "NOT NULL"},
        {"data", Bytes, "NOT NULL"}},
       "PRIMARY KEY (scope, att_id)"},
      {"shares",
       {{"token", Text, "PRIMARY KEY"},
        {"scope", Text, "NOT NULL"},
        {"note_id", Text, "NOT NULL"},
        {"creator_id", Int64, "NOT NULL"},
        {"created_at", Int64, "NOT NULL"}}},
      {"calendars", {{"user_id", Int64, "PRIMARY KEY"}, {"secret", Text, "NOT NULL UNIQUE"}}},
      // Per-user tombstones: what a user may no longer see, and since when.
      {"revocations",
       {{"user_id", Int64, "NOT NULL"},
        {"kind", Int, "NOT NULL"},
        {"id", Text, "NOT NULL"},
        {"updated_at", Int64, "NOT NULL"},
        {"rev", Int64, "NOT NULL"},
        {"json", Text, "NOT NULL"}},
       "PRIMARY KEY (user_id, kind, id)",
       2},
      // Who moved a notebook into a space.
      {"space_movers",
       {{"space_id", Text, "NOT NULL"}, {"notebook_id", Text, "NOT NULL"}, {"user_id", Int64, "NOT NULL"}},
       "PRIMARY KEY (space_id, notebook_id)",
       2},
      {"meta", {{"key", Text, "PRIMARY KEY"}, {"value", Int64, "NOT NULL"}}},
      // The confusable skeleton of each account's address (auth.h,
      // email_skeleton): a new address may not look like one held. Of older
      // accounts with one skeleton only the first holds it.
      {"email_skeletons",
       {{"skeleton", Text, "PRIMARY KEY"}, {"user_id", Int64, "NOT NULL REFERENCES users(id) ON DELETE CASCADE"}},
       nullptr,
       kEmailSkeletonVersion,
       true},
      // Live attachments whose file the server lacks (missingBlobs), kept by
      // triggers in the transaction of every write to records or blobs, so a
      // page's list costs what is missing, not what is stored.
      {"missing_files",
       {{"scope", Text, "NOT NULL"}, {"att_id", Text, "NOT NULL"}},
       "PRIMARY KEY (scope, att_id)",
       5,
       true,
       true,
       false},
  };
  return all;
}

const std::vector<IndexDef>& indexes() {
  static const std::vector<IndexDef> all = {
      {"tokens_user", "tokens", "user_id"},
      {"members_user", "members", "user_id"},
      {"records_rev", "records", "scope, kind, rev"},
      {"records_parent", "records", "scope, kind, parent_id", 1, false, false, false, 9},
      {"revocations_rev", "revocations", "user_id, kind, rev", 2},
      // Shares by note.
      {"shares_note", "shares", "note_id", 2},
      // Addresses that differ only in Unicode case or compatibility forms
      // are one (auth.h, email_key); of several older accounts with one key
      // only the first holds it.
      {"users_email_key", "users", "email_key", kEmailKeyVersion, true, false, true},
      // The feed of all kinds in rev order, read a page at a time; files by
      // attachment id alone, for a copy that keeps a member's edit.
      {"records_scope_rev", "records", "scope, rev", 4, false, true},
      {"revocations_user_rev", "revocations", "user_id, rev", 4, false, true},
      {"blobs_att", "blobs", "att_id", 4, false, true},
      // Records by id alone: which scopes hold one id.
      {"records_id", "records", "kind, id", 7, false, true},
      {"email_skeletons_user", "email_skeletons", "user_id", kEmailSkeletonVersion, false, true},
      // Children by parent in revision order (moves and partings read a
      // notebook's notes and a note's attachments): without the revision
      // SQLite read them through records_rev, every attachment of the scope
      // for each note. The parent comes second so that no lookup of one
      // record by its key ever looks cheaper through this index.
      {"records_parent_rev", "records", "scope, parent_id, kind, rev", 9, false, true},
  };
  return all;
}

// Data a step writes after its tables exist.
constexpr const char* kStartRevision = "INSERT INTO meta(key, value) VALUES ('rev', 0);\n";

constexpr const char* kFillMissingFiles = R"sql(DELETE FROM missing_files;
INSERT INTO missing_files(scope, att_id)
  SELECT r.scope, r.id FROM records r WHERE r.kind = 4 AND r.deleted = 0 AND NOT EXISTS
    (SELECT 1 FROM blobs b WHERE b.scope = r.scope AND b.att_id = r.id);
)sql";

constexpr const char* kSqliteMissingTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS records_missing_insert AFTER INSERT ON records
WHEN new.kind = 4 AND new.deleted = 0 BEGIN
  INSERT OR IGNORE INTO missing_files(scope, att_id) SELECT new.scope, new.id
    WHERE NOT EXISTS (SELECT 1 FROM blobs WHERE scope = new.scope AND att_id = new.id);
END;
CREATE TRIGGER IF NOT EXISTS records_missing_update AFTER UPDATE OF scope, kind, id, deleted ON records
WHEN old.kind = 4 OR new.kind = 4 BEGIN
  DELETE FROM missing_files WHERE old.kind = 4 AND scope = old.scope AND att_id = old.id;
  INSERT OR IGNORE INTO missing_files(scope, att_id) SELECT new.scope, new.id
    WHERE new.kind = 4 AND new.deleted = 0 AND
      NOT EXISTS (SELECT 1 FROM blobs WHERE scope = new.scope AND att_id = new.id);
END;
CREATE TRIGGER IF NOT EXISTS records_missing_delete AFTER DELETE ON records
WHEN old.kind = 4 BEGIN
  DELETE FROM missing_files WHERE scope = old.scope AND att_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS blobs_missing_insert AFTER INSERT ON blobs BEGIN
  DELETE FROM missing_files WHERE scope = new.scope AND att_id = new.att_id;
END;
CREATE TRIGGER IF NOT EXISTS blobs_missing_update AFTER UPDATE OF scope, att_id ON blobs BEGIN
  DELETE FROM missing_files WHERE scope = new.scope AND att_id = new.att_id;
  INSERT OR IGNORE INTO missing_files(scope, att_id) SELECT old.scope, old.att_id
    WHERE EXISTS (SELECT 1 FROM records WHERE scope = old.scope AND kind = 4 AND id = old.att_id AND deleted = 0)
      AND NOT EXISTS (SELECT 1 FROM blobs WHERE scope = old.scope AND att_id = old.att_id);
END;
CREATE TRIGGER IF NOT EXISTS blobs_missing_delete AFTER DELETE ON blobs BEGIN
  INSERT OR IGNORE INTO missing_files(scope, att_id) SELECT old.scope, old.att_id
    WHERE EXISTS (SELECT 1 FROM records WHERE scope = old.scope AND kind = 4 AND id = old.att_id AND deleted = 0)
      AND NOT EXISTS (SELECT 1 FROM blobs WHERE scope = old.scope AND att_id = old.att_id);
END;
)sql";

// Every writer of either table holds the revision lock, so each trigger
// sees the other table as committed before it.
constexpr const char* kPostgresMissingTriggers = R"sql(
CREATE OR REPLACE FUNCTION records_missing() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP <> 'INSERT' THEN
    IF OLD.kind = 4 THEN
      DELETE FROM missing_files WHERE scope = OLD.scope AND att_id = OLD.id;
    END IF;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    IF NEW.kind = 4 AND NEW.deleted = 0 AND
       NOT EXISTS (SELECT 1 FROM blobs WHERE scope = NEW.scope AND att_id = NEW.id) THEN
      INSERT INTO missing_files(scope, att_id) VALUES (NEW.scope, NEW.id) ON CONFLICT DO NOTHING;
    END IF;
  END IF;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER records_missing AFTER INSERT OR UPDATE OF scope, kind, id, deleted OR DELETE ON records
  FOR EACH ROW EXECUTE FUNCTION records_missing();
CREATE OR REPLACE FUNCTION blobs_missing() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP <> 'DELETE' THEN
    DELETE FROM missing_files WHERE scope = NEW.scope AND att_id = NEW.att_id;
  END IF;
  IF TG_OP <> 'INSERT' THEN
    IF EXISTS (SELECT 1 FROM records WHERE scope = OLD.scope AND kind = 4 AND id = OLD.att_id AND deleted = 0) AND
       NOT EXISTS (SELECT 1 FROM blobs WHERE scope = OLD.scope AND att_id = OLD.att_id) THEN
      INSERT INTO missing_files(scope, att_id) VALUES (OLD.scope, OLD.att_id) ON CONFLICT DO NOTHING;
    END IF;
  END IF;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER blobs_missing AFTER INSERT OR UPDATE OF scope, att_id OR DELETE ON blobs
  FOR EACH ROW EXECUTE FUNCTION blobs_missing();
)sql";

static_assert(static_cast<int>(Kind::Attachment) == 4, "the missing-file statements name attachments by number");

// Shares name the scope of their record. Before moves carried them along, a
// share kept the scope its note had when it was shared: a share whose scope
// lost the note, or that its creator no longer sees, gets the scope where
// its creator sees the note now (their own first, a live note before a
// tombstone).
constexpr const char* kShareScopes = R"sql(UPDATE shares SET scope = (
  SELECT r.scope FROM records r
  WHERE r.kind = 3 AND r.id = shares.note_id AND r.scope IN (
    SELECT 'u:' || shares.creator_id
    UNION ALL
    SELECT 's:' || m.space_id FROM members m JOIN spaces s ON s.id = m.space_id
      WHERE m.user_id = shares.creator_id AND s.deleted_at IS NULL)
  ORDER BY r.deleted, r.scope LIKE 's:%', r.scope LIMIT 1)
WHERE NOT (EXISTS (SELECT 1 FROM records r WHERE r.scope = shares.scope AND r.kind = 3 AND r.id = shares.note_id)
    AND shares.scope IN (
      SELECT 'u:' || shares.creator_id
      UNION ALL
      SELECT 's:' || m.space_id FROM members m JOIN spaces s ON s.id = m.space_id
        WHERE m.user_id = shares.creator_id AND s.deleted_at IS NULL))
  AND EXISTS (
    SELECT 1 FROM records r
    WHERE r.kind = 3 AND r.id = shares.note_id AND r.scope IN (
      SELECT 'u:' || shares.creator_id
      UNION ALL
      SELECT 's:' || m.space_id FROM members m JOIN spaces s ON s.id = m.space_id
        WHERE m.user_id = shares.creator_id AND s.deleted_at IS NULL));
)sql";

static_assert(static_cast<int>(Kind::Note) == 3, "the share statements name notes by number");

bool sqlite(Engine e) { return e == Engine::Sqlite; }

std::string type_of(Engine e, Decl d) {
  switch (d) {
    case Decl::Int:
      return "INTEGER";
    case Decl::Int64:
      return sqlite(e) ? "INTEGER" : "BIGINT";
    case Decl::Text:
    case Decl::Caseless:
      return "TEXT";
    case Decl::Bytes:
      return sqlite(e) ? "BLOB" : "BYTEA";
    case Decl::RowId:
      return sqlite(e) ? "INTEGER" : "BIGINT GENERATED BY DEFAULT AS IDENTITY";
    case Decl::InsertOrder:
      return "BIGINT GENERATED ALWAYS AS IDENTITY";
  }
  return "";
}

std::string column_sql(Engine e, const ColumnDef& c) {
  std::string out = std::string(c.name) + " " + type_of(e, c.decl);
  if (*c.constraints != '\0') out += std::string(" ") + c.constraints;
  if (c.decl == Decl::Caseless && sqlite(e)) out += " UNIQUE COLLATE NOCASE";
  return out;
}

bool has_column(Engine e, const ColumnDef& c) { return !(c.decl == Decl::InsertOrder && sqlite(e)); }

std::string create_table(Engine e, const TableDef& t) {
  std::string out = std::string("CREATE TABLE ") + (t.if_not_exists ? "IF NOT EXISTS " : "") + t.name + " (\n";
  bool first = true;
  for (const auto& c : t.columns) {
    if (c.since > t.since || !has_column(e, c)) continue;
    out += (first ? "  " : ",\n  ") + column_sql(e, c);
    first = false;
  }
  if (t.keys != nullptr) out += std::string(",\n  ") + t.keys;
  out += "\n)";
  if (t.without_rowid && sqlite(e)) out += " WITHOUT ROWID";
  out += ";\n";
  // A caseless column's uniqueness is an index over lower() in PostgreSQL.
  for (const auto& c : t.columns) {
    if (c.decl == Decl::Caseless && !sqlite(e) && c.since <= t.since) {
      out += std::string("CREATE UNIQUE INDEX ") + t.name + "_" + c.name + " ON " + t.name + " (lower(" + c.name +
             "));\n";
    }
  }
  return out;
}

std::string create_index(const IndexDef& i) {
  return std::string("CREATE ") + (i.unique ? "UNIQUE " : "") + "INDEX " + (i.if_not_exists ? "IF NOT EXISTS " : "") +
         i.name + " ON " + i.table + "(" + i.columns + ");\n";
}

}  // namespace

std::string schema_step(Engine engine, int version) {
  std::string out;
  for (const auto& t : tables()) {
    if (t.since == version) {
      out += create_table(engine, t);
    } else if (t.since < version) {
      for (const auto& c : t.columns) {
        if (c.since == version && has_column(engine, c)) {
          // PostgreSQL's step may run again on a store whose version was set
          // back; SQLite's engine looks for the column itself.
          out += std::string("ALTER TABLE ") + t.name + (sqlite(engine) ? " ADD COLUMN " : " ADD COLUMN IF NOT EXISTS ") +
                 column_sql(engine, c) + ";\n";
        }
      }
    }
  }
  for (const auto& i : indexes()) {
    if (i.since == version && !i.after_data) out += create_index(i);
    if (i.dropped == version) out += std::string("DROP INDEX IF EXISTS ") + i.name + ";\n";
  }
  if (version == 1) out += kStartRevision;
  if (version == 5) {
    out += kFillMissingFiles;
    out += sqlite(engine) ? kSqliteMissingTriggers : kPostgresMissingTriggers;
  }
  if (version == 6) out += kShareScopes;
  if (version == 7) out += std::string("INSERT INTO meta(key, value) VALUES ('") + kRepairFlag + "', 1);\n";
  if (version == kFirstRevVersion) out += kFillFirstRev;
  return out;
}

std::string schema_step_after(Engine /*engine*/, int version) {
  std::string out;
  for (const auto& i : indexes()) {
    if (i.since == version && i.after_data) out += create_index(i);
  }
  return out;
}

const std::vector<TableColumns>& schema_tables() {
  static const std::vector<TableColumns> all = [] {
    std::vector<TableColumns> out;
    for (const auto& t : tables()) {
      if (!t.copied) continue;
      TableColumns tc{t.name, {}};
      for (const auto& c : t.columns) {
        if (c.decl == Decl::InsertOrder) continue;
        const std::string_view k = c.constraints;
        const bool nullable = k.find("NOT NULL") == std::string_view::npos && k.find("PRIMARY KEY") == std::string_view::npos;
        ColumnType type = ColumnType::Bytes;
        if (c.decl == Decl::Int || c.decl == Decl::Int64 || c.decl == Decl::RowId) {
          type = nullable ? ColumnType::OptInt : ColumnType::Int;
        } else if (c.decl == Decl::Text || c.decl == Decl::Caseless) {
          type = nullable ? ColumnType::OptText : ColumnType::Text;
        }
        tc.columns.push_back({c.name, type});
      }
      out.push_back(std::move(tc));
    }
    return out;
  }();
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
