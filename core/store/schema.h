// The database schema: every table, index and trigger, and the steps that
// create them at open and bring an older store up to date.
#pragma once

#include <string>
#include <vector>

#include "core/store/notes.h"
#include "core/store/store.h"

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
// Drop the state of the map with its triggers, and the full-text table with
// its map, for a rebuild.
extern const char* const kDropFullTextState;
extern const char* const kDropFullTextTables;

// The table of server revisions and bases of synced records.
extern const char* const kSyncBaseTable;

// The wire form of a row of each synced table as SQL over the row `r` (OLD
// in a trigger, or a table alias), keys in wire order.
struct WireForm {
  const char* table;
  std::string json;
};
std::vector<WireForm> wire_forms(const std::string& r);

struct ColumnMigration {
  const char* table;
  const char* column;
  const char* type;
};

extern const ColumnMigration kColumnMigrations[5];

// Indexes beyond the schema that keep lists, counts and short prefix
// searches fast on large stores (note rows are wide, so queries should not
// have to read them).
extern const char* const kSpeedIndexes;

// The schema steps of open(), in their order, inside its write transaction:
// the schema batch, the column migrations, the speed indexes, the full-text
// map (and the prefix index unless a rebuild is due), the link table, the
// tag link cleanup, the kept counts and the sync bases. True when the
// full-text table was emptied for a rebuild, which fill_fulltext then does.
StoreResult<bool> run_schema_steps(Store& store, const RebuildProgress& progress);

// Creates the link table when the database lacks it and fills it from the
// notes.
StoreStatus add_note_links(Store& store);
// Removes tag links of deleted or missing notes and adds the triggers that
// keep it so (the tag counts rely on it).
StoreStatus add_tag_link_cleanup(Store& store);
// Adds the table of sidebar figures and the triggers that keep it, counting
// the figures afresh when either is missing or a figure cannot be right.
// Runs after add_tag_link_cleanup.
StoreStatus add_kept_counts(Store& store);
// Adds the table of server revisions and bases and the triggers that keep a
// record's base from its first local change until it is pushed.
StoreStatus add_sync_bases(Store& store);

}  // namespace pelvarix
