// The schema version of the store: a store from before versions gets one
// and keeps its rows, a store at its version runs no step, a later version
// is refused untouched, and a step that fails leaves the version before it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/search/search.h"
#include "core/store/notes.h"
#include "core/store/schema.h"
#include "core/store/store.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {
namespace fs = std::filesystem;
using testing::query_int;
using testing::TempDir;

// Every file below `dir` with its bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  // Walks every entry below dir, keyed by its path relative to dir. Regular files map to their
  // bytes and other entries to "<folder>". Comparing two such maps therefore shows any file that
  // was changed, added or removed.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    out[name] = e.is_regular_file() ? testing::read_file(e.path()) : std::string("<folder>");
  }
  return out;
}

// Opens the store with the given steps in place of the program's own, so a test chooses which
// versions exist and what each step does.
StoreResult<Store> open_with(const fs::path& dir, std::vector<SchemaStep> steps) {
  OpenOptions options;
  options.schema_steps = std::move(steps);
  return Store::open(dir, options);
}

// Step versions must rise strictly from kFirstSchemaVersion, so the first step has to be above it.
// The last step must be kSchemaVersion.
TEST(SchemaVersion, TheProgramsStepsEndAtItsVersion) {
  EXPECT_EQ(last_schema_version(schema_steps()), kSchemaVersion);
  int64_t before = kFirstSchemaVersion;
  for (const SchemaStep& step : schema_steps()) {
    EXPECT_GT(step.version, before);
    before = step.version;
  }
}

TEST(SchemaVersion, ANewStoreHasTheProgramsVersion) {
  TempDir tmp;
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ(query_int(*store, "PRAGMA user_version"), kSchemaVersion);
}

// The shape of a store from before versions is checked once; after that
// the version answers, and a trigger taken away behind its back is not
// looked for again.
TEST(SchemaVersion, AnOlderStoreGetsTheVersionOnceAndKeepsItsRows) {
  // The old store is built from raw SQL with the early table layout and one notebook holding one
  // note.
  TempDir tmp;
  ASSERT_TRUE(testing::write_old_store(
      tmp.path(), std::string(testing::old_schema::kNotebooks) + testing::old_schema::kNotes +
                      "INSERT INTO notebooks VALUES ('nb1', 'Alt', NULL, 1, 1, 2, 0, 0);"
                      "INSERT INTO notes(id, notebook_id, title, content, text, created_at, updated_at) "
                      "VALUES ('n1', 'nb1', 'Apfel', '<p>Kuchen</p>', 'Kuchen', 1, 2);"));
  {
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_EQ(query_int(*store, "PRAGMA user_version"), kSchemaVersion);
    // The old notebook keeps its name and comes out with a NULL space_id. The "all" count includes
    // the old note.
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM notebooks WHERE name = 'Alt' AND space_id IS NULL"), 1);
    EXPECT_EQ(query_int(*store, "SELECT n FROM note_counts WHERE kind = 'all'"), 1);
    NoteQuery q;
    // The note is found by a lower-case word from its text, so the full-text rows for old notes
    // are in place after the open.
    q.search = "kuchen";
    auto found = search_notes(*store, q);
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().id, "n1");
    // The trigger is dropped before the second open. If that open checked the old layout again, it
    // would bring the trigger back; a count of 0 shows that it did not.
    testing::exec_sql(*store, "DROP TRIGGER notes_drop_tag_links");
  }
  auto again = Store::open(tmp.path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(query_int(*again, "SELECT count(*) FROM sqlite_master WHERE name = 'notes_drop_tag_links'"), 0);
  EXPECT_EQ(query_int(*again, "SELECT count(*) FROM notes"), 1);
}

TEST(SchemaVersion, AStoreAtItsVersionRunsNoStep) {
  TempDir tmp;
  int runs = 0;
  // Creating the table a second time fails.
  const std::vector<SchemaStep> steps = {
      {kFirstSchemaVersion + 1, [&](Store& s) -> StoreStatus {
         // The step counts its runs. Because CREATE TABLE extra fails if the table already exists,
         // running the step twice would also fail the open.
         ++runs;
         return s.conn().exec("CREATE TABLE extra (x INTEGER)");
       }}};
  {
    auto store = open_with(tmp.path(), steps);
    ASSERT_TRUE(store.ok()) << store.error().text();
    // With only this step given, the version after opening is that step's version, not
    // kSchemaVersion.
    EXPECT_EQ(query_int(*store, "PRAGMA user_version"), kFirstSchemaVersion + 1);
  }
  EXPECT_EQ(runs, 1);
  auto again = open_with(tmp.path(), steps);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The second open finds the store already at the last step's version, so runs stays at 1.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(query_int(*again, "PRAGMA user_version"), kFirstSchemaVersion + 1);
}

TEST(SchemaVersion, ALaterVersionIsRefusedAndLeftAlone) {
  TempDir tmp;
  {
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    NewNote draft;
    draft.title = "Bleibt";
    ASSERT_TRUE(create_note(*store, draft).ok());
    // The version is set one above the program's own.
    testing::exec_sql(*store, "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1));
  }
  const auto before = files_below(tmp.path());
  // This check makes sure the database file is among the compared files.
  ASSERT_TRUE(before.count("tarvellon.db"));
  auto refused = Store::open(tmp.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Datenbankfehler: Die Datenbank stammt von einer neueren Programmversion");
  // The refused open leaves every file below the folder byte for byte as it was, and creates none.
  EXPECT_EQ(files_below(tmp.path()), before);
}

// A store of the first version gets the table of sent forms, and its
// rows go with their record.
TEST(SchemaVersion, AFirstVersionStoreGetsTheTableOfSentForms) {
  TempDir tmp;
  {
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    // The sync_sent table is dropped and the version set back to the first one. The next open then
    // has to run the later steps, including the one that creates it.
    testing::exec_sql(*store, "DROP TABLE sync_sent; PRAGMA user_version = " + std::to_string(kFirstSchemaVersion));
  }
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ(query_int(*store, "PRAGMA user_version"), kSchemaVersion);
  NewNote draft;
  draft.title = "Gesendet";
  auto made = create_note(*store, draft);
  ASSERT_TRUE(made.ok());
  // A sent row is tied to the new note by kind 'notes' and its id. Deleting the note must delete
  // that row too.
  testing::exec_sql(*store, "INSERT INTO sync_sent(kind, id, updated_at, form) VALUES ('notes', '" + made->id +
                                "', 1, '{}')");
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM sync_sent"), 1);
  testing::exec_sql(*store, "DELETE FROM notes WHERE id = '" + made->id + "'");
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM sync_sent"), 0);
}

// A store of version 4 gets the note id in the notebook index, once; a
// new store has it from the start.
TEST(SchemaVersion, AVersionFourStoreGetsTheNoteIdInTheNotebookIndex) {
  // Lists the index's columns as one comma-joined string in seqno order.
  const std::string columns =
      "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info('notes_notebook_order') ORDER BY seqno)";
  TempDir tmp;
  std::string id;
  {
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_EQ(testing::query_text(*store, columns), "notebook_id,deleted,trashed_at,pinned,updated_at,id");
    NewNote draft;
    draft.title = "Im Notizbuch";
    auto made = create_note(*store, draft);
    ASSERT_TRUE(made.ok());
    id = made->id;
    // The index is rebuilt without id and the version set to 4, so the store looks like one made
    // before that step.
    testing::exec_sql(*store,
                      "DROP INDEX notes_notebook_order; "
                      "CREATE INDEX notes_notebook_order ON notes(notebook_id, deleted, trashed_at, pinned, updated_at); "
                      "PRAGMA user_version = 4");
  }
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ(query_int(*store, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(testing::query_text(*store, columns), "notebook_id,deleted,trashed_at,pinned,updated_at,id");
  // INDEXED BY forces the query to use the index. The query would fail if the index were gone.
  EXPECT_EQ(testing::query_text(*store, "SELECT n.id FROM notes n INDEXED BY notes_notebook_order "
                                        "WHERE n.notebook_id = (SELECT notebook_id FROM notes) AND n.deleted = 0"),
            id);
  // The integrity check also confirms that the rebuilt index agrees with the table.
  EXPECT_EQ(testing::query_text(*store, "PRAGMA integrity_check"), "ok");
}

// A process killed during a step leaves the store at the step before it,
// with that step's work; the next open goes on from there.
TEST(SchemaVersion, AStepThatFailsLeavesTheVersionBeforeIt) {
  // The first open brings the store to kSchemaVersion. The two test steps lie above it.
  TempDir tmp;
  { ASSERT_TRUE(Store::open(tmp.path()).ok()); }
  // Two steps after the program's own.
  const int64_t second = kSchemaVersion + 1;
  const int64_t third = kSchemaVersion + 2;
  int first_runs = 0;
  bool fail = true;
  // The lambda builds a fresh vector for each open, because open_with moves its steps into the
  // options.
  const auto steps = [&] {
    return std::vector<SchemaStep>{
        {second, [&](Store& s) -> StoreStatus {
           ++first_runs;
           return s.conn().exec("CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1)");
         }},
        {third, [&](Store& s) -> StoreStatus {
           // The third step creates table b and then fails. The first open must stop with b
           // undone, while the second step's table a and its version stay written.
           PX_TRY(s.conn().exec("CREATE TABLE b (x INTEGER)"));
           if (fail) return Err{StoreError::db("abgebrochen")};
           return {};
         }}};
  };
  auto failed = open_with(tmp.path(), steps());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Datenbankfehler: abgebrochen");
  {
    // The store is opened as a reader to inspect it.
    auto look = Store::open_reader(tmp.path());
    ASSERT_TRUE(look.ok()) << look.error().text();
    EXPECT_EQ(query_int(*look, "PRAGMA user_version"), second);
    EXPECT_EQ(query_int(*look, "SELECT count(*) FROM a"), 1);
    EXPECT_EQ(query_int(*look, "SELECT count(*) FROM sqlite_master WHERE name = 'b'"), 0);
  }
  fail = false;
  auto done = open_with(tmp.path(), steps());
  ASSERT_TRUE(done.ok()) << done.error().text();
  // The second open resumes at the third step, so the second step is not run again.
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(query_int(*done, "PRAGMA user_version"), third);
  EXPECT_EQ(query_int(*done, "SELECT count(*) FROM a"), 1);
  // Table b exists and is empty. It was created only by the successful third step.
  EXPECT_EQ(query_int(*done, "SELECT count(*) FROM b"), 0);
}

}  // namespace
}  // namespace pelvarix
