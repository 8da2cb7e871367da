// The database schema: every table, index and trigger, and the steps that
// create them at open and bring an older store up to date.
#pragma once

#include <span>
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

// The generation of what decides which notes a search lists (notes' notebook,
// state and pin, tag links, notebooks, stacks, tags and the full-text map):
// one row, moved by triggers in the transaction of every such change, so
// that a reader of any connection knows when the sets it keeps are out of
// date. Idempotent; the map's triggers go with its table.
const std::string& listing_generation_sql();
// What moves the generation: a table, the name its triggers carry, and the
// update that moves it (none: every update); an insert or delete always does.
// A search term that reads another column needs it here.
struct ListingWatch {
  const char* table;
  const char* name;
  const char* changed;
};
std::span<const ListingWatch> listing_watch_list();
enum class ListingTrigger { Added, Gone, Changed };
std::string listing_trigger_name(const ListingWatch& w, ListingTrigger on);

// The table of mail messages that could not be read (schema step 2).
extern const char* const kMailUnreadableTable;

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

// The schema version (PRAGMA user_version) that a store from before
// versions is brought to, once, by checking what it has piece by piece.
inline constexpr int64_t kFirstSchemaVersion = 1;
// The version this program writes: the last of schema_steps(), or the
// first version while there is none.
inline constexpr int64_t kSchemaVersion = 11;

// The steps after the first version, in their order.
const std::vector<SchemaStep>& schema_steps();
// The version `steps` end at.
int64_t last_schema_version(const std::vector<SchemaStep>& steps);

StoreResult<int64_t> schema_version(db::Connection& conn);
// The failure of a store of a later version than this program knows.
StoreError newer_store_error();

// Brings the schema to the version `steps` end at, each step in a write
// transaction of its own with its version, so that a step that fails
// leaves the store at the version before it. A store without a version
// first gets the first one from the checks below. A store of a later
// version is refused and left as it is.
StoreStatus upgrade_schema(Store& store, const std::vector<SchemaStep>& steps);

// The checks of open() that the version cannot answer, inside its write
// transaction: the full-text map (and the prefix index unless a rebuild is
// due) and the kept counts. True when the full-text table was emptied for
// a rebuild, which fill_fulltext then does.
StoreResult<bool> run_open_checks(Store& store, const RebuildProgress& progress, bool held_later = false);

// The checks that bring a store without a schema version to the first one,
// in this order after the schema batch, the column migrations, the speed
// indexes and the full-text map.
// Creates the link table when the database lacks it and fills it from the
// notes.
StoreStatus add_note_links(Store& store);
// Removes tag links of deleted or missing notes and adds the triggers that
// keep it so (the tag counts rely on it).
StoreStatus add_tag_link_cleanup(Store& store);
// Adds the table of sidebar figures and the triggers that keep it, counting
// the figures afresh when either is missing. Runs after
// add_tag_link_cleanup.
StoreStatus add_kept_counts(Store& store);
// Adds the table of server revisions and bases and the triggers that keep a
// record's base from its first local change until it is pushed.
StoreStatus add_sync_bases(Store& store);
// Adds the table of pushed forms no reply has answered yet, each dropped
// with its record.
StoreStatus add_sync_sent(Store& store);

}  // namespace pelvarix
