// The check of the full-text table at open, and its rebuild: batches,
// progress, a rebuild that stops or is killed, the same rows as the writes
// of single notes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/search/search.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/prefix_index.h"
#include "core/store/schema.h"
#include "core/store/trash.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_text;

using Progress = std::vector<std::pair<int64_t, int64_t>>;

// Opens the store, recording the rebuild's progress.
StoreResult<Store> open_recording(const std::filesystem::path& dir, Progress& seen, int64_t batch = 5000,
                                  std::function<bool(int64_t, int64_t)> answer = {}) {
  // seen is captured by reference and must outlive the open. Each progress call records (done,
  // total) and returns answer's verdict, or true (go on) when no answer is given.
  OpenOptions options;
  options.rebuild_batch_notes = batch;
  options.rebuild_progress = [&seen, answer](int64_t done, int64_t total) {
    seen.emplace_back(done, total);
    return answer ? answer(done, total) : true;
  };
  return Store::open(dir, options);
}

// On failure this records a test failure and returns a default Note, so callers go on with an
// empty id instead of stopping.
Note add_note(Store& store, const std::string& title, const std::string& content,
              std::vector<std::string> tags = {}) {
  NewNote draft;
  draft.title = title;
  draft.content = content;
  draft.tag_ids = std::move(tags);
  auto made = create_note(store, draft);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
  return made.ok() ? *made : Note{};
}

// Returns the ids in the order search_notes lists them, or an empty list if the search fails.
std::vector<std::string> found(Store& store, const std::string& text) {
  NoteQuery q;
  q.search = text;
  auto r = search_notes(store, q);
  EXPECT_TRUE(r.ok()) << r.error().text();
  std::vector<std::string> ids;
  if (r.ok()) {
    for (const auto& s : *r) ids.push_back(s.id);
  }
  return ids;
}

// The full-text rows by note, as text.
std::string fulltext_rows(Store& store) {
  // The subquery orders the rows by note id before group_concat joins them. COALESCE turns an
  // empty table into an empty text instead of NULL.
  return query_text(store,
                    "SELECT COALESCE(group_concat(line, '|'), '') FROM (SELECT note_id || '/' || title || '/' || "
                    "body || '/' || tags AS line FROM notes_fts ORDER BY note_id)");
}

// A store is in step when five things hold. The full-text rows, the map rows and the counter
// agree. No rebuild is flagged. The join finds a map entry with the same note id for every
// full-text row. The prefix table has one docsize row per full-text row. fulltext_map_matches
// agrees with all of this.
void expect_consistent(Store& store, const std::string& what) {
  const int64_t rows = query_int(store, "SELECT count(*) FROM notes_fts");
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM notes_fts_rows"), rows) << what;
  EXPECT_EQ(query_int(store, "SELECT map_rows FROM notes_fts_state"), rows) << what;
  EXPECT_EQ(query_int(store, "SELECT rebuilding FROM notes_fts_state"), 0) << what;
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM notes_fts f JOIN notes_fts_rows m ON m.fts_rowid = f.rowid "
                             "WHERE m.note_id = f.note_id"),
            rows)
      << what;
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM notes_fts_prefix_docsize"), rows) << what;
  auto matches = fulltext_map_matches(store);
  ASSERT_TRUE(matches.ok()) << what;
  EXPECT_TRUE(*matches) << what;
}

// Each case builds a store with three live notes and one deleted forever, damages it, closes it,
// and reopens it. rebuilt says whether that open must report rebuild progress. When it does, the
// last report is (3, 3): the three live notes.
TEST(FullTextOpen, FindsEachDamageAndLeavesAHealthyStoreAlone) {
  struct Case {
    const char* what;
    const char* damage;
    bool rebuilt;
    bool older = false;  // a store from before schema versions
  } cases[] = {
      {"healthy", "", false},
      {"map row missing", "DELETE FROM notes_fts_rows WHERE note_id = 'FIRST'", true},
      {"full-text row missing", "DELETE FROM notes_fts WHERE note_id = 'FIRST'", true},
      {"full-text row without map entry, below the last rowid",
       "INSERT INTO notes_fts(rowid, note_id, title, body, tags) VALUES (0, 'fremd', 'Quitte', 'Quitte', '')", true},
      {"full-text row without map entry, after the last one",
       "INSERT INTO notes_fts(note_id, title, body, tags) VALUES ('fremd', 'Quitte', 'Quitte', '')", true},
      {"map entry without full-text row", "INSERT INTO notes_fts_rows(fts_rowid, note_id) VALUES (0, 'fremd')", true},
      {"counter out of step", "UPDATE notes_fts_state SET map_rows = map_rows + 1", true},
      {"counter out of step downwards", "UPDATE notes_fts_state SET map_rows = map_rows - 1", true},
      {"rebuild that did not finish", "UPDATE notes_fts_state SET rebuilding = 1", true},
      {"older version without the counter, map in step",
       "DROP TABLE notes_fts_state; DROP TRIGGER notes_fts_rows_added; DROP TRIGGER notes_fts_rows_removed", false,
       true},
      {"older version without the counter, map row missing",
       "DROP TABLE notes_fts_state; DROP TRIGGER notes_fts_rows_added; DROP TRIGGER notes_fts_rows_removed; "
       "DELETE FROM notes_fts_rows WHERE note_id = 'FIRST'",
       true, true},
      {"older version without the counter's triggers",
       "DROP TRIGGER notes_fts_rows_removed; DELETE FROM notes_fts_rows WHERE note_id = 'FIRST'", true, true},
      {"older version without the map", "DROP TABLE notes_fts_rows", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::string first, apfel_id;
    {
      auto store = Store::open(dir.path());
      ASSERT_TRUE(store.ok()) << store.error().text();
      first = add_note(*store, "Apfel", "<p>rot</p>").id;
      add_note(*store, "Birne", "<p>gelb</p>");
      const Note gone = add_note(*store, "Pflaume", "<p>blau</p>");
      add_note(*store, "Kirsche", "<p>rot</p>");
      ASSERT_TRUE(trash_note(*store, gone.id).ok());
      ASSERT_TRUE(delete_note_forever(*store, gone.id).ok());
      std::string damage = c.damage;
      // Only the first "FIRST" is replaced by the first note's id. The 5 is the length of "FIRST".
      if (const auto at = damage.find("FIRST"); at != std::string::npos) damage.replace(at, 5, first);
      if (!damage.empty()) exec_sql(*store, damage);
      if (c.older) testing::forget_schema_version(*store);
    }
    Progress seen;
    auto store = open_recording(dir.path(), seen);
    ASSERT_TRUE(store.ok()) << store.error().text();
    // Progress is reported only when the open rebuilds, so an empty record means no rebuild ran.
    EXPECT_EQ(!seen.empty(), c.rebuilt);
    if (c.rebuilt) {
      EXPECT_EQ(seen.back(), std::make_pair(int64_t{3}, int64_t{3}));
    }
    expect_consistent(*store, c.what);
    // "apfel" finds only the first note, and "rot" finds two notes. The deleted note and the
    // foreign "Quitte" rows added by the damage are found nowhere.
    EXPECT_EQ(found(*store, "apfel"), std::vector<std::string>{first});
    EXPECT_EQ(found(*store, "rot").size(), 2u);
    EXPECT_EQ(found(*store, "pflaume").size(), 0u);
    EXPECT_EQ(found(*store, "quitte").size(), 0u);
    // The map and its counter stay in step with later writes.
    const Note added = add_note(*store, "Quitte", "<p>gelb</p>");
    EXPECT_EQ(found(*store, "quitte"), std::vector<std::string>{added.id});
    ASSERT_TRUE(trash_note(*store, added.id).ok());
    ASSERT_TRUE(delete_note_forever(*store, added.id).ok());
    expect_consistent(*store, c.what);
    // A second open finds nothing to do.
    Progress again;
    store = open_recording(dir.path(), again);
    ASSERT_TRUE(store.ok());
    // The second open reports no progress, so the first open left nothing for the check to find.
    EXPECT_TRUE(again.empty());
  }
}

// The pages that the check at open reads do not grow with the number of
// notes: it neither counts the full-text table nor the map.
// The map's rows decide which notes searches list: a rebuild, which makes
// the map anew, moves the listing generation and gives the new map its
// triggers; a text edit keeps the note's full-text rowid and moves nothing.
// A store of the version before the generation gets it.
TEST(FullTextOpen, TheListingGenerationFollowsTheMap) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "data";
  {
    auto store = Store::open(dir);
    ASSERT_TRUE(store.ok()) << store.error().text();
    const Note a = add_note(*store, "Apfel", "<p>rot</p>");
    add_note(*store, "Birne", "<p>gelb</p>");
    // The generation is the single row with id 1. It is read afresh on each call.
    const auto generation = [&] { return query_int(*store, "SELECT n FROM listing_generation WHERE id = 1"); };
    const int64_t made = generation();
    const int64_t rowid =
        query_int(*store, "SELECT fts_rowid FROM notes_fts_rows WHERE note_id = '" + a.id + "'");
    NotePatch text;
    text.content = "<p>gruen</p>";
    text.title = "Apfel gruen";
    ASSERT_TRUE(update_note(*store, a.id, text).ok());
    // A text edit keeps both the generation and the note's full-text rowid.
    EXPECT_EQ(generation(), made);
    EXPECT_EQ(query_int(*store, "SELECT fts_rowid FROM notes_fts_rows WHERE note_id = '" + a.id + "'"), rowid);
    EXPECT_EQ(found(*store, "gruen"), std::vector<std::string>{a.id});
    EXPECT_TRUE(found(*store, "rot").empty());
    expect_consistent(*store, "text edit");

    ASSERT_TRUE(rebuild_fulltext(*store).ok());
    const int64_t rebuilt = generation();
    EXPECT_GT(rebuilt, made);
    // Deleting a map row directly also moves the generation, so the map rebuilt above carries a
    // trigger that does it.
    exec_sql(*store, "DELETE FROM notes_fts_rows WHERE note_id = '" + a.id + "'");
    EXPECT_GT(generation(), rebuilt);
    // Drops the table and one trigger and sets user_version to 5. This makes the store look like
    // the version before the generation, so the next open must add them.
    exec_sql(*store,
             "DROP TABLE listing_generation; DROP TRIGGER listing_note_added; PRAGMA user_version = 5");
  }
  auto store = Store::open(dir);
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM listing_generation"), 1);
  // Each watched table's triggers, and no other.
  std::set<std::pair<std::string, std::string>> watched;
  // Builds the expected pairs of trigger name and table: three triggers for each watched table.
  for (const ListingWatch& w : listing_watch_list()) {
    for (const ListingTrigger on : {ListingTrigger::Added, ListingTrigger::Gone, ListingTrigger::Changed}) {
      watched.emplace(listing_trigger_name(w, on), w.table);
    }
  }
  std::set<std::pair<std::string, std::string>> made;
  // LIKE treats "_" as a wildcard, so the escape makes the pattern match only a literal "listing_"
  // prefix. Set equality then rules out both missing and extra listing triggers.
  auto triggers = store->conn().prepare_uncached(
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'listing\\_%' ESCAPE '\\'");
  ASSERT_TRUE(triggers.ok()) << triggers.error().text();
  while (*triggers->step()) made.emplace(*triggers->text(0), *triggers->text(1));
  EXPECT_EQ(made, watched);
  // Without this, an empty watch list would make the comparison above pass trivially.
  EXPECT_GT(watched.size(), 0u);
}

TEST(FullTextOpen, CheckReadsAsManyPagesWhateverTheStoreSize) {
  // Builds a store of notes + 1 notes (one made normally, the rest inserted by SQL). It then
  // returns the cache misses of the check and of add_prefix_index, or -1 if the store cannot be
  // opened.
  const auto pages_read = [](int64_t notes) -> int {
    testing::TempDir dir;
    {
      auto store = Store::open(dir.path());
      EXPECT_TRUE(store.ok());
      if (!store.ok()) return -1;
      const std::string nb = add_note(*store, "erste", "<p>x</p>").notebook_id;
      // The recursive query yields i from 1 to notes and inserts straight into notes, bypassing
      // create_note. rebuild_fulltext afterwards gives these notes their full-text and map rows.
      exec_sql(*store, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                           std::to_string(notes) +
                           ") INSERT INTO notes(id, notebook_id, title, text, created_at, updated_at) "
                           "SELECT 'n' || i, '" + nb + "', 'Titel ' || i, 'Wort' || i || ' und mehr', 1, 1 FROM k");
      EXPECT_TRUE(rebuild_fulltext(*store).ok());
    }
    // A read connection without the memory map and with a cache of two
    // pages: each page the check touches is read from the file.
    auto reader = Store::open_reader(dir.path());
    EXPECT_TRUE(reader.ok());
    if (!reader.ok()) return -1;
    exec_sql(*reader, "PRAGMA mmap_size = 0; PRAGMA cache_size = 2");
    int misses = 0, high = 0;
    // The first call has its reset flag set, which zeroes the miss counter. The second call reads
    // without resetting, so it counts only the misses of the two calls in between.
    sqlite3_db_status(reader->conn().raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
    auto matches = fulltext_map_matches(*reader);
    EXPECT_TRUE(matches.ok() && *matches);
    EXPECT_TRUE(add_prefix_index(*reader).ok());  // in step: reads and writes nothing more
    sqlite3_db_status(reader->conn().raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
    return misses;
  };
  // Both sizes have B-trees of the same depth; counting the rows would
  // read some 60 pages more for the larger store.
  const int small = pages_read(2000);
  const int large = pages_read(8000);
  ASSERT_GT(small, 0);
  // A margin of four pages allows small differences; counting the rows would exceed it many times
  // over.
  EXPECT_LE(large, small + 4) << "small " << small << ", large " << large;
}

class FullTextRebuildTest : public testing::StoreFixture {
 protected:
  // Every test starts with notebook "Eingang" as the default.
  void SetUp() override {
    StoreFixture::SetUp();
    nb_ = *create_notebook(store(), "Eingang", std::nullopt, std::nullopt);
    ASSERT_TRUE(set_default_notebook(store(), nb_.id).ok());
  }
  // Closes the fixture's store before opening, so the new open is the only connection. The caller
  // moves a good result back into store_.
  StoreResult<Store> reopen(Progress& seen, int64_t batch, std::function<bool(int64_t, int64_t)> answer = {}) {
    store_.reset();
    return open_recording(tmp_.path(), seen, batch, std::move(answer));
  }
  Notebook nb_;
};

TEST_F(FullTextRebuildTest, GivesTheRowsAndSearchResultsOfSingleWrites) {
  Tag obst = *create_tag(store(), "Obst");
  Tag rot = *create_tag(store(), "Rotes");
  Note a = add_note(store(), "Apfelkuchen", "<p>Rezept mit <b>Äpfeln</b></p>", {obst.id, rot.id, "fehlt"});
  Note b = add_note(store(), "Birnen", "<p>gelbe Früchte</p>", {rot.id, rot.id});
  Note c = add_note(store(), "Scan", "<p>Beleg</p>");
  exec("INSERT INTO attachments(id, note_id, name, mime, size, created_at, updated_at, recognition) VALUES "
       "('a1', '" + c.id + "', 'Rechnung.pdf', 'application/pdf', 1, 1, 1, 'Summe Zahlbetrag'), "
       "('a2', '" + c.id + "', 'Foto.png', 'image/png', 1, 1, 1, NULL), "
       "('a3', '" + c.id + "', 'Alt.png', 'image/png', 1, 1, 1, 'weg')");
  exec("UPDATE attachments SET deleted = 1 WHERE id = 'a3'");
  // The attachments were inserted by SQL, which bypasses indexing, so the note is reindexed to get
  // their recognition text into its row.
  ASSERT_TRUE(reindex_note(store(), c).ok());
  Note trashed = add_note(store(), "Papierkorb", "<p>Apfel</p>");
  ASSERT_TRUE(trash_note(store(), trashed.id).ok());
  Note gone = add_note(store(), "Gelöscht", "<p>Apfel</p>");
  ASSERT_TRUE(trash_note(store(), gone.id).ok());
  ASSERT_TRUE(delete_note_forever(store(), gone.id).ok());
  Note odd = add_note(store(), "Seltsam", "<p>x</p>", {obst.id});
  // tag_ids is replaced by text that is not a list. The reloaded note is then reindexed, so the
  // single-write row shows how a broken list is indexed.
  exec("UPDATE notes SET tag_ids = 'kaputt' WHERE id = '" + odd.id + "'");
  Note odd_now = *get_note(store(), odd.id).value();
  ASSERT_TRUE(reindex_note(store(), odd_now).ok());
  for (int i = 0; i < 7; ++i) add_note(store(), "Füller " + std::to_string(i), "<p>ap ab</p>");

  const std::vector<std::string> queries = {"apfel", "äpfeln", "rotes", "obst", "zahlbetrag", "foto",   "weg",
                                            "ap",    "a",      "gelb*", "tag:Obst", "rechnung", "füller"};
  const std::string rows = fulltext_rows(store());
  std::vector<std::vector<std::string>> results;
  for (const auto& q : queries) results.push_back(found(store(), q));
  // "apfel" lists only a: the trashed note and the note deleted forever also hold the word but are
  // not listed. "zahlbetrag" finds c through an attachment's recognition text. "weg" finds
  // nothing, because that text belongs to a deleted attachment.
  EXPECT_EQ(results[0], std::vector<std::string>{a.id});
  EXPECT_EQ(results[4], std::vector<std::string>{c.id});
  EXPECT_TRUE(results[6].empty());

  // The flag of an unfinished rebuild makes the next open rebuild. A batch of 2 splits the notes
  // into many batches.
  exec("UPDATE notes_fts_state SET rebuilding = 1");
  Progress seen;
  auto again = reopen(seen, 2);
  ASSERT_TRUE(again.ok()) << again.error().text();
  store_.emplace(std::move(again).value());
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(fulltext_rows(store()), rows);
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(found(store(), queries[i]), results[i]) << queries[i];
  expect_consistent(store(), "after the rebuild");
  (void)b;
}

// Each batch reaches both full-text tables as one segment, written when the
// batch is done, not one per note.
TEST_F(FullTextRebuildTest, WritesEachBatchAsOneSegmentPerTable) {
  for (int i = 0; i < 30; ++i) {
    add_note(store(), "Notiz " + std::to_string(i), "<p>Wort" + std::to_string(i) + " und mehr</p>");
  }
  exec("UPDATE notes_fts_state SET rebuilding = 1");
  Progress seen;
  auto again = reopen(seen, 10);
  ASSERT_TRUE(again.ok()) << again.error().text();
  store_.emplace(std::move(again).value());
  EXPECT_EQ(query_int(store(), "SELECT count(DISTINCT segid) FROM notes_fts_idx"), 3);
  EXPECT_EQ(query_int(store(), "SELECT count(DISTINCT segid) FROM notes_fts_prefix_idx"), 3);
  EXPECT_EQ(found(store(), "wort7").size(), 1u);
  expect_consistent(store(), "after the rebuild");
}

// The batches are written without a sync each; the connection gets its
// own setting back once the rebuild ends, finished or stopped.
TEST_F(FullTextRebuildTest, LeavesTheConnectionsSyncSetting) {
  for (int i = 0; i < 5; ++i) add_note(store(), "Notiz " + std::to_string(i), "<p>Text</p>");
  // 2 is FULL. During the batches the setting must read 1, which is NORMAL.
  const int64_t before = query_int(store(), "PRAGMA synchronous");
  ASSERT_EQ(before, 2);
  struct Case {
    const char* what;
    std::function<bool(int64_t, int64_t)> answer;
  } cases[] = {
      {"finished", {}},
      {"stopped", [](int64_t done, int64_t) { return done < 2; }},
  };
  for (const auto& c : cases) {
    Progress seen;
    const auto filled = rebuild_fulltext(store(), [&](int64_t done, int64_t total) {
      seen.emplace_back(done, total);
      // The first call reports nothing done and comes before any batch, so it is not checked.
      if (done > 0) {
        EXPECT_EQ(query_int(store(), "PRAGMA synchronous"), 1) << c.what;
      }
      return c.answer ? c.answer(done, total) : true;
    }, 2);
    // Only the case without an answer finishes; the stopped one fails. In both cases the setting
    // is back to FULL afterwards.
    EXPECT_EQ(filled.ok(), !c.answer) << c.what;
    EXPECT_EQ(query_int(store(), "PRAGMA synchronous"), before) << c.what;
  }
}

TEST_F(FullTextRebuildTest, ProgressCountsUpToTheTotal) {
  for (int i = 0; i < 7; ++i) add_note(store(), "Notiz " + std::to_string(i), "<p>Text</p>");
  Note gone = add_note(store(), "weg", "");
  ASSERT_TRUE(trash_note(store(), gone.id).ok());
  ASSERT_TRUE(delete_note_forever(store(), gone.id).ok());
  // Dropping the map and forgetting the schema version makes the next open rebuild.
  exec("DROP TABLE notes_fts_rows");
  testing::forget_schema_version(store());
  Progress seen;
  auto again = reopen(seen, 3);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The total is the 7 live notes; the note deleted forever is not counted. Batches of 3 report
  // after 3, 6 and a last short batch of 1.
  const Progress want = {{0, 7}, {3, 7}, {6, 7}, {7, 7}};
  EXPECT_EQ(seen, want);
  store_.emplace(std::move(again).value());
  expect_consistent(store(), "after the rebuild");
}

TEST_F(FullTextRebuildTest, StoppedRebuildRunsAgainAtTheNextOpen) {
  for (int i = 0; i < 6; ++i) add_note(store(), "Notiz " + std::to_string(i), "<p>Suchwort</p>");
  // A counter of 0 against six rows is out of step, which makes the open rebuild.
  exec("UPDATE notes_fts_state SET map_rows = 0");
  Progress seen;
  // done < 2 turns false after the first batch of 2, so the open stops and fails with the stop
  // text.
  auto stopped = reopen(seen, 2, [](int64_t done, int64_t) { return done < 2; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), kRebuildStoppedText);
  {
    auto look = Store::open_reader(tmp_.path());
    ASSERT_TRUE(look.ok());
    // The first batch was committed and the flag stays set, so a reader sees 2 rows and an
    // unfinished rebuild.
    EXPECT_EQ(query_int(*look, "SELECT rebuilding FROM notes_fts_state"), 1);
    EXPECT_EQ(query_int(*look, "SELECT count(*) FROM notes_fts"), 2);
  }
  Progress again_seen;
  auto again = reopen(again_seen, 2);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The next open rebuilds all six notes again, not just the four that were left.
  EXPECT_EQ(again_seen.back(), std::make_pair(int64_t{6}, int64_t{6}));
  store_.emplace(std::move(again).value());
  EXPECT_EQ(found(store(), "suchwort").size(), 6u);
  expect_consistent(store(), "after the second open");
}

// A process killed in the middle of a rebuild leaves a store that the next
// open rebuilds in full.
TEST_F(FullTextRebuildTest, KilledRebuildRunsAgainAtTheNextOpen) {
  for (int i = 0; i < 9; ++i) add_note(store(), "Notiz " + std::to_string(i), "<p>Suchwort</p>");
  exec("DROP TABLE notes_fts_rows");
  testing::forget_schema_version(store());
  store_.reset();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child opens with batches of 2. Once 4 notes are done it writes a byte into the pipe and
  // waits in the callback until it is killed. It reaches _exit(3) only if the open returns.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    OpenOptions options;
    options.rebuild_batch_notes = 2;
    options.rebuild_progress = [&](int64_t done, int64_t) {
      if (done >= 4) {
        const char byte = 'x';
        (void)!::write(pipe_fds[1], &byte, 1);
        for (;;) ::pause();
      }
      return true;
    };
    (void)Store::open(tmp_.path(), options);
    ::_exit(3);
  }
  ::close(pipe_fds[1]);
  // The parent closed its write end, so if the child ends without writing, read returns 0 instead
  // of blocking forever.
  char byte = 0;
  const ssize_t got = ::read(pipe_fds[0], &byte, 1);
  ::close(pipe_fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 1) << "the child did not reach the middle of the rebuild";
  // A normal exit of the child would mean the open returned before the kill.
  ASSERT_TRUE(WIFSIGNALED(status));
  {
    auto look = Store::open_reader(tmp_.path());
    ASSERT_TRUE(look.ok());
    EXPECT_EQ(query_int(*look, "SELECT rebuilding FROM notes_fts_state"), 1);
    // Two batches of 2 were committed before the kill, and the flag shows the rebuild as
    // unfinished.
    EXPECT_EQ(query_int(*look, "SELECT count(*) FROM notes_fts"), 4);
  }
  Progress seen;
  auto again = open_recording(tmp_.path(), seen, 2);
  ASSERT_TRUE(again.ok()) << again.error().text();
  ASSERT_FALSE(seen.empty());
  // Progress starts at 0 of 9, so the next open rebuilds in full instead of resuming after the 4
  // rows.
  EXPECT_EQ(seen.front(), std::make_pair(int64_t{0}, int64_t{9}));
  EXPECT_EQ(seen.back(), std::make_pair(int64_t{9}, int64_t{9}));
  store_.emplace(std::move(again).value());
  EXPECT_EQ(found(store(), "suchwort").size(), 9u);
  expect_consistent(store(), "after the next open");
}

}  // namespace
}  // namespace pelvarix
