/*
 * Exercises the note store end to end: creating, updating and saving notes, and the columns, tag
 * links and full-text rows that each write derives from a note. Most tests build notes through the
 * fixture's make helper, change rows behind the store's back with raw SQL, then read the result
 * back through the store and through direct queries. One group traces every SQL statement an
 * update runs to show that tag links cost the same number of writes whatever the tag count.
 * Another group plays the part of an older build that edits notes_fts without its notes_fts_rows
 * map, and checks that saves and a reopen of the store cope with that. The last tests cover the
 * content size limit, the move of an over-long title into the content, conflict copies for saves
 * into notes that are gone, and unreadable tag_ids.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/search/search.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

// Each test starts with one notebook set as the default, so notes made without a notebook land in
// nb_.
class NotesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    nb_ = *create_notebook(store(), "Eingang", std::nullopt, std::nullopt);
    ASSERT_TRUE(set_default_notebook(store(), nb_.id).ok());
  }
  Note make(const std::string& title, const std::string& content = "",
            std::vector<std::string> tags = {}) {
    NewNote n;
    n.title = title;
    n.content = content;
    n.tag_ids = std::move(tags);
    auto r = create_note(store(), n);
    // The ternary avoids calling error() on a success.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return *r;
  }
  std::string fts(const std::string& column, const std::string& id) {
    // Ids come from the store under test, so splicing them into SQL is enough here.
    return scalar_text("SELECT " + column + " FROM notes_fts WHERE note_id = '" + id + "'");
  }
  Notebook nb_;
};

TEST_F(NotesTest, CreateStoresDerivedColumns) {
  ScopedClockOverride clock([] { return int64_t{1234}; });
  Note n = make("  Titel \u3000",
                "<p>Hallo <b>Welt</b></p><script>alert(1)</script><img src=\"att:bild-1\" data-attachment-id=\"bild-1\">"
                "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\"><p>a</p></li>"
                "<li data-type=\"taskItem\" data-checked=\"false\"><p>b</p></li></ul>");
  EXPECT_EQ(n.title, "Titel");
  EXPECT_EQ(n.notebook_id, nb_.id);
  EXPECT_EQ(n.content.find("script"), std::string::npos);
  EXPECT_NE(n.text.find("Hallo Welt"), std::string::npos);
  EXPECT_EQ(n.created_at, 1234);
  EXPECT_EQ(n.updated_at, 1234);
  EXPECT_FALSE(n.pinned);
  EXPECT_EQ(get_note(store(), n.id)->value(), n);
  EXPECT_EQ(scalar("SELECT todo_open FROM notes"), 1);
  EXPECT_EQ(scalar("SELECT todo_done FROM notes"), 1);
  EXPECT_EQ(scalar_text("SELECT thumbnail FROM notes"), "bild-1");
  EXPECT_EQ(scalar("SELECT dirty FROM notes"), 1);
  EXPECT_EQ(fts("title", n.id), "Titel");
  // The full-text body is the text, a newline, and then the attachment part, which is empty here.
  EXPECT_EQ(fts("body", n.id), n.text + "\n");
}

// Only a live notebook that exists is kept. A deleted notebook, an unknown id and no id all fall
// back to the default nb_. Times given in the draft are stored as they are, and no title stores
// "".
TEST_F(NotesTest, CreateChoosesNotebookAndKeepsGivenTimes) {
  Notebook other = *create_notebook(store(), "Andere", std::nullopt, std::nullopt);
  Notebook gone = *create_notebook(store(), "Weg", std::nullopt, std::nullopt);
  exec("UPDATE notebooks SET deleted = 1 WHERE id = '" + gone.id + "'");
  struct Case {
    std::optional<std::string> given;
    std::string expected;
  } cases[] = {{other.id, other.id}, {gone.id, nb_.id}, {std::string("unbekannt"), nb_.id}, {std::nullopt, nb_.id}};
  for (const auto& c : cases) {
    NewNote n;
    n.notebook_id = c.given;
    n.created_at = 10;
    n.updated_at = 20;
    auto r = create_note(store(), n);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->notebook_id, c.expected);
    EXPECT_EQ(r->created_at, 10);
    EXPECT_EQ(r->updated_at, 20);
    EXPECT_EQ(r->title, "");
  }
}

// With no notebook left at all, create first makes a default notebook to hold the note.
TEST_F(NotesTest, CreateWithoutAnyNotebookMakesTheDefault) {
  exec("DELETE FROM notebooks");
  Note n = make("x");
  auto nb = get_notebook(store(), n.notebook_id)->value();
  EXPECT_EQ(nb.name, "Erstes Notizbuch");
  EXPECT_TRUE(nb.is_default);
}

TEST_F(NotesTest, TagListsAndLinks) {
  Tag a = *create_tag(store(), "alpha");
  Tag b = *create_tag(store(), "beta");
  // The same tag twice: tag_ids keeps both, note_tags holds one row, and the full-text tags column
  // repeats the name.
  Note n = make("x", "", {a.id, a.id});
  EXPECT_EQ(n.tag_ids, (std::vector<std::string>{a.id, a.id}));  // kept on create
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags"), 1);
  EXPECT_EQ(fts("tags", n.id), "alpha alpha");

  struct Case {
    std::vector<std::string> given, stored;
  } cases[] = {
      {{a.id, b.id, a.id}, {a.id, b.id, a.id}},
      {{a.id, a.id, b.id}, {a.id, b.id}},
      {{b.id, "fehlt", a.id}, {b.id, "fehlt", a.id}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    NotePatch p;
    p.tag_ids = c.given;
    auto r = update_note(store(), n.id, p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->tag_ids, c.stored);
    EXPECT_EQ(get_note(store(), n.id)->value().tag_ids, c.stored);
  }
  NotePatch p;
  p.tag_ids = std::vector<std::string>{b.id, "fehlt", a.id};
  ASSERT_TRUE(update_note(store(), n.id, p).ok());
  EXPECT_EQ(fts("tags", n.id), "beta alpha");  // a missing tag is skipped
  // Three rows, so the unknown id has a link row of its own even though the full-text tags skip
  // it.
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags"), 3);
  // tag_ids is stored as a JSON array of strings, in the order given.
  EXPECT_EQ(scalar_text("SELECT tag_ids FROM notes"), "[\"" + b.id + "\",\"fehlt\",\"" + a.id + "\"]");
}

// A patch sets only the fields it carries. Clearable distinguishes set, clear and absent, as the
// second patch shows.
TEST_F(NotesTest, UpdateFields) {
  Notebook other = *create_notebook(store(), "Andere", std::nullopt, std::nullopt);
  Note n = make("Titel", "<p>alt</p>");
  NotePatch p;
  p.title = "  roh  ";
  p.content = "<p>neu</p><img src=\"att:img-2\" data-attachment-id=\"img-2\">";
  p.notebook_id = other.id;
  p.pinned = true;
  p.source_url = Clearable<std::string>::set("https://example.org");
  p.share_token = Clearable<std::string>::set("tok");
  auto r = update_note(store(), n.id, p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->title, "  roh  ");  // not trimmed on update
  EXPECT_EQ(r->notebook_id, other.id);
  EXPECT_EQ(r->text, "neu");
  EXPECT_TRUE(r->pinned);
  EXPECT_EQ(r->source_url, std::optional<std::string>("https://example.org"));
  // The thumbnail follows the new content's image.
  EXPECT_EQ(scalar_text("SELECT thumbnail FROM notes"), "img-2");

  NotePatch clear;
  clear.source_url = Clearable<std::string>::clear();
  clear.share_token = Clearable<std::string>::clear();
  clear.notebook_id = "unbekannt";  // silently kept
  r = update_note(store(), n.id, clear);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->source_url, std::nullopt);
  EXPECT_EQ(r->share_token, std::nullopt);
  EXPECT_EQ(r->notebook_id, other.id);
  EXPECT_EQ(r->title, "  roh  ");  // absent fields stay

  // A missing id fails with a message naming it. A note marked deleted is treated as missing by
  // both update and get.
  auto missing = update_note(store(), "nix", NotePatch{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Nicht gefunden: Notiz nix");
  exec("UPDATE notes SET deleted = 1");
  EXPECT_FALSE(update_note(store(), n.id, NotePatch{}).ok());
  EXPECT_FALSE(get_note(store(), n.id)->has_value());
}

TEST_F(NotesTest, ReminderRules) {
  Note n = make("r");
  // coalesce turns a NULL reminder_notified_at into -1.
  auto notified = [&] { return scalar("SELECT coalesce(reminder_notified_at, -1) FROM notes"); };
  NotePatch set;
  set.reminder_at = Clearable<int64_t>::set(500);
  ASSERT_TRUE(update_note(store(), n.id, set).ok());
  // Marks the reminder as announced at 600 and done, by hand.
  exec("UPDATE notes SET reminder_notified_at = 600, reminder_done = 1");

  // The same time again: not done any more, the announcement is kept.
  auto r = update_note(store(), n.id, set);
  EXPECT_FALSE(r->reminder_done);
  EXPECT_EQ(notified(), 600);
  // A new time clears the announcement.
  exec("UPDATE notes SET reminder_done = 1");
  set.reminder_at = Clearable<int64_t>::set(700);
  r = update_note(store(), n.id, set);
  EXPECT_FALSE(r->reminder_done);
  EXPECT_EQ(notified(), -1);
  // Time and done together end done.
  set.reminder_done = true;
  r = update_note(store(), n.id, set);
  EXPECT_TRUE(r->reminder_done);
  // Absent keeps, clear removes.
  r = update_note(store(), n.id, NotePatch{});
  EXPECT_EQ(r->reminder_at, std::optional<int64_t>(700));
  NotePatch clear;
  clear.reminder_at = Clearable<int64_t>::clear();
  r = update_note(store(), n.id, clear);
  EXPECT_EQ(r->reminder_at, std::nullopt);
}

// updated_at never falls behind: each update stores the clock's time or one more than the stored
// value, whichever is larger. Here 1000 at create gives 1001, 50000 gives 50001, and a clock of
// 90000 gives 90000.
TEST_F(NotesTest, UpdatedAtAlwaysGrows) {
  int64_t now = 1000;
  ScopedClockOverride clock([&] { return now; });
  Note n = make("t");
  auto r = update_note(store(), n.id, NotePatch{});  // an empty patch still counts
  EXPECT_EQ(r->updated_at, 1001);
  exec("UPDATE notes SET updated_at = 50000, dirty = 0");
  r = update_note(store(), n.id, NotePatch{});
  EXPECT_EQ(r->updated_at, 50001);
  // The update marks the note dirty again after the raw reset.
  EXPECT_EQ(scalar("SELECT dirty FROM notes"), 1);
  now = 90000;
  EXPECT_EQ(update_note(store(), n.id, NotePatch{})->updated_at, 90000);
}

// Each attachment adds its name, a space and its recognition text after the body's newline. A NULL
// recognition leaves the trailing space, as the second check shows.
TEST_F(NotesTest, FullTextBodyCarriesAttachments) {
  Note n = make("t", "<p>abc</p>");
  exec("INSERT INTO attachments(id, note_id, name, mime, size, created_at, updated_at, recognition) VALUES "
       "('a1', '" + n.id + "', 'Scan.pdf', 'application/pdf', 1, 1, 1, 'Rechnung')");
  ASSERT_TRUE(reindex_note(store(), n).ok());
  EXPECT_EQ(fts("body", n.id), "abc\nScan.pdf Rechnung");
  exec("UPDATE attachments SET recognition = NULL");
  ASSERT_TRUE(reindex_note(store(), n).ok());
  EXPECT_EQ(fts("body", n.id), "abc\nScan.pdf ");
  // Reindexing twice still leaves one row, so reindexing replaces the note's row.
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 1);
}

TEST_F(NotesTest, DeletedNoteHasNoLinksOrFullText) {
  Tag a = *create_tag(store(), "a");
  Note n = make("t", "", {a.id});
  n.deleted = true;
  // Writing a deleted row drops its tag links, its full-text row and its map entry. Written this
  // way it is not marked dirty either.
  ASSERT_TRUE(write_note_row(store(), n, false).ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts_rows"), 0);
  EXPECT_EQ(scalar("SELECT dirty FROM notes"), 0);
}

// Each statement run (and each trigger run, as "-- TRIGGER name"), with
// whether it writes.
using Traced = std::vector<std::pair<std::string, bool>>;

// Callback for SQLITE_TRACE_STMT: stmt is the prepared statement and sql is its text, or "--
// TRIGGER name" when a trigger body starts. A statement that is not read-only counts as writing.
// The return value of 0 is what sqlite3_trace_v2 expects from this callback.
int record_statement(unsigned, void* ctx, void* stmt, void* sql) {
  static_cast<Traced*>(ctx)->emplace_back(static_cast<const char*>(sql),
                                          sqlite3_stmt_readonly(static_cast<sqlite3_stmt*>(stmt)) == 0);
  return 0;
}

// Every statement that fires a count trigger under a savepoint keeps a
// statement journal of its own, whose cost grows with what the savepoint
// wrote before it. A note's tag links are written by the same statements
// whatever the number of its tags, and links it keeps are left alone.
TEST_F(NotesTest, TagLinksTakeAFixedNumberOfStatements) {
  std::vector<std::string> tags;
  // All 1000 tags are created in one transaction, so the setup makes one commit.
  ASSERT_TRUE(atomically(store(), [&]() -> StoreStatus {
                for (int i = 0; i < 1000; ++i) {
                  PX_ASSIGN(Tag t, create_tag(store(), "Schlagwort " + std::to_string(i)));
                  tags.push_back(t.id);
                }
                return {};
              }).ok());
  const Note n = make("viele");
  std::vector<std::string> swapped = tags;
  // Swapping one tag in the middle must cost one link added and one link gone.
  swapped[500] = create_tag(store(), "neu")->id;
  struct Case {
    std::vector<std::string> tags;
    int links_added, links_gone;
  } cases[] = {
      {{tags[0]}, 1, 0},
      {tags, 999, 0},
      {swapped, 1, 1},
      {{}, 0, 1000},
  };
  // The first case's count of its own writes becomes the baseline every later case must match.
  std::optional<size_t> writes;
  for (const auto& c : cases) {
    Traced trace;
    NotePatch p;
    p.tag_ids = c.tags;
    // Inside a transaction, as a command or an import runs it: the write's
    // own level is a savepoint.
    sqlite3_trace_v2(store().conn().raw(), SQLITE_TRACE_STMT, &record_statement, &trace);
    auto r = atomically(store(), [&] { return update_note(store(), n.id, p); });
    sqlite3_trace_v2(store().conn().raw(), 0, nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    size_t own = 0;
    int added = 0, gone = 0;
    for (const auto& [sql, writing] : trace) {
      // rfind at position 0 tests for the "--" prefix, so trigger bodies are not counted as the
      // update's own writes.
      if (writing && sql.rfind("--", 0) != 0) ++own;
      if (sql.find("note_counts_link_added") != std::string::npos) ++added;
      if (sql.find("note_counts_link_gone") != std::string::npos) ++gone;
    }
    const std::string what = std::to_string(c.tags.size()) + " tags";
    if (!writes) writes = own;
    EXPECT_EQ(own, *writes) << what;
    EXPECT_EQ(added, c.links_added) << what;
    EXPECT_EQ(gone, c.links_gone) << what;
    EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE note_id = '" + n.id + "'"),
              static_cast<int64_t>(c.tags.size()))
        << what;
    // The count row of tags[0] reads 1 while the note holds it and 0 once it is gone.
    EXPECT_EQ(scalar("SELECT coalesce(sum(n), 0) FROM note_counts WHERE kind = 'tag' AND key = '" + tags[0] + "'"),
              c.tags.empty() ? 0 : 1)
        << what;
  }
}

TEST_F(NotesTest, FailedWriteLeavesNothingHalfDone) {
  Tag a = *create_tag(store(), "a");
  // Makes the full-text map insert fail partway through the create, after the note row and its tag
  // links have been written.
  exec("CREATE TRIGGER boom BEFORE INSERT ON notes_fts_rows BEGIN SELECT RAISE(ABORT, 'voll'); END");
  NewNote draft;
  draft.title = "x";
  draft.tag_ids = {a.id};
  auto r = create_note(store(), draft);
  ASSERT_FALSE(r.ok());
  // The database error comes back with the store's prefix in front of the trigger's message.
  EXPECT_EQ(r.error().text(), "Datenbankfehler: voll");
  EXPECT_EQ(scalar("SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 0);
  // The whole create was rolled back, and no transaction is left open.
  EXPECT_FALSE(store().conn().in_transaction());
}

// Drops the map, forgets the schema version and adds a stray full-text row for the same note. The
// reopen must rebuild the index so that it holds one row per note with the note's own title.
TEST_F(NotesTest, FullTextMapSurvivesReopenAndOldDatabasesAreRebuilt) {
  Note n = make("Apfelkuchen", "<p>Rezept</p>");
  exec("DROP TABLE notes_fts_rows");
  testing::forget_schema_version(store());
  exec("INSERT INTO notes_fts(note_id, title, body, tags) VALUES ('" + n.id + "', 'doppelt', 'x', '')");
  store_.reset();
  auto again = Store::open(tmp_.path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  store_.emplace(std::move(again).value());
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 1);
  EXPECT_EQ(fts("title", n.id), "Apfelkuchen");
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts_rows"), 1);
  // A save after the rebuild still leaves one row, and that row is found by a prefix search.
  ASSERT_TRUE(update_note(store(), n.id, NotePatch{}).ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'apfel*'"), 1);
}

// An older build on the same database removes full-text rows by note id and
// adds rows without touching the map.
class FullTextMapTest : public NotesTest {
 public:
  void delete_row_by_note_id(const Note& n) { exec("DELETE FROM notes_fts WHERE note_id = '" + n.id + "'"); }
  void delete_rows_titled(const std::string& title) { exec("DELETE FROM notes_fts WHERE title = '" + title + "'"); }
  // A note written the way the older build writes it.
  void add_foreign_note(const std::string& id, const std::string& word) {
    // Writes a note row and its full-text row without a map entry.
    exec("INSERT INTO notes(id, notebook_id, title, text, created_at, updated_at) VALUES ('" + id + "', '" + nb_.id +
         "', '" + word + "', '" + word + "', 1, 1)");
    exec("INSERT INTO notes_fts(note_id, title, body, tags) VALUES ('" + id + "', '" + word + "', '" + word +
         "', '')");
  }

 protected:
  // Ids of the notes that search_notes returns, in the order it returns them; empty after a
  // failure.
  std::vector<std::string> found(const std::string& text) {
    NoteQuery q;
    q.search = text;
    auto r = search_notes(store(), q);
    EXPECT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const auto& s : *r) ids.push_back(s.id);
    }
    return ids;
  }
  void reopen() {
    // Resetting closes the store before the same file is opened again.
    store_.reset();
    auto again = Store::open(tmp_.path());
    ASSERT_TRUE(again.ok()) << again.error().text();
    store_.emplace(std::move(again).value());
  }
  void expect_map_matches_table() {
    // One map row per full-text row, and every map row points at a full-text row of the same note.
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), scalar("SELECT count(*) FROM notes_fts_rows"));
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts f JOIN notes_fts_rows m ON m.fts_rowid = f.rowid "
                     "WHERE m.note_id <> f.note_id"),
              0);
  }
};

// After the foreign delete, c's full-text row takes the rowid the map still assigns to b. Saving b
// and then c must leave each note found by its own word, and the map consistent.
TEST_F(FullTextMapTest, SaveAfterAForeignDeleteSucceeds) {
  Note a = make("Apfel");
  Note b = make("Birne");
  delete_row_by_note_id(b);  // b had the largest rowid, which the next row reuses
  Note c = make("Kirsche");
  EXPECT_EQ(found("kirsche"), std::vector<std::string>{c.id});
  ASSERT_TRUE(update_note(store(), b.id, NotePatch{}).ok());
  ASSERT_TRUE(update_note(store(), c.id, NotePatch{}).ok());
  EXPECT_EQ(found("birne"), std::vector<std::string>{b.id});
  EXPECT_EQ(found("kirsche"), std::vector<std::string>{c.id});
  EXPECT_EQ(found("apfel"), std::vector<std::string>{a.id});
  expect_map_matches_table();
}

TEST_F(FullTextMapTest, SaveReplacesTheRowOfAStaleMapEntry) {
  Note a = make("Apfel");
  Note b = make("Birne");
  delete_row_by_note_id(b);
  // fremd's row sits where the map still points for b.
  add_foreign_note("fremd", "Quitte");  // takes b's rowid
  ASSERT_TRUE(update_note(store(), b.id, NotePatch{}).ok());
  EXPECT_EQ(found("quitte").size(), 0u);  // unmapped until the next open
  // b's save gives b a row of its own and leaves fremd's full-text row in the table.
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts WHERE note_id = 'fremd'"), 1);
  EXPECT_EQ(found("birne"), std::vector<std::string>{b.id});
  (void)a;
}

TEST_F(FullTextMapTest, OpenRepairsTheMap) {
  // Each case empties all three tables, makes two notes, applies one kind of foreign change, and
  // reopens. The map must then match the table, each listed word must be found exactly once, and a
  // note made afterwards must be searchable.
  struct Case {
    const char* what;
    std::function<void(FullTextMapTest&, const Note& last)> change;
    std::vector<std::string> words;  // each found once after the repair
  } cases[] = {
      {"last row deleted by note id", [](FullTextMapTest& t, const Note& last) { t.delete_row_by_note_id(last); },
       {"apfel", "birne"}},
      {"another note's row in place of the last one",
       [](FullTextMapTest& t, const Note& last) {
         t.delete_row_by_note_id(last);
         t.add_foreign_note("fremd", "Quitte");
       },
       {"apfel", "birne", "quitte"}},
      {"row added without map entry",
       [](FullTextMapTest& t, const Note&) { t.add_foreign_note("fremd", "Quitte"); },
       {"apfel", "birne", "quitte"}},
      {"row of an older note deleted",
       [](FullTextMapTest& t, const Note&) { t.delete_rows_titled("Apfel"); },
       {"apfel", "birne"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM notes; DELETE FROM notes_fts; DELETE FROM notes_fts_rows;");
    make("Apfel");
    Note last = make("Birne");
    c.change(*this, last);
    reopen();
    expect_map_matches_table();
    for (const auto& w : c.words) EXPECT_EQ(found(w).size(), 1u) << w;
    Note added = make("Kirsche");
    EXPECT_EQ(found("kirsche"), std::vector<std::string>{added.id});
  }
}

// Purging a leaves the map starting above rowid 1, which shows whether the reopen renumbered the
// rows.
TEST_F(FullTextMapTest, OpenLeavesAMatchingMapAlone) {
  Note a = make("Apfel");
  make("Birne");
  make("Kirsche");
  ASSERT_TRUE(trash_note(store(), a.id).ok());
  ASSERT_TRUE(delete_note_forever(store(), a.id).ok());
  const int64_t first = scalar("SELECT min(fts_rowid) FROM notes_fts_rows");
  ASSERT_GT(first, 1);
  reopen();
  // A rebuild would have numbered the rows from 1 again.
  EXPECT_EQ(scalar("SELECT min(fts_rowid) FROM notes_fts_rows"), first);
  expect_map_matches_table();
}

// The limit counts bytes. The umlaut string reaches kMaxNoteContentBytes in bytes with half as
// many characters, so one more byte exceeds it only if bytes are counted. dirty is cleared first
// so that any half-done write would show.
TEST_F(NotesTest, ContentOverTheLimitIsRefusedAndNothingChanges) {
  Note kept = make("Bleibt", "<p>alt</p>");
  exec("UPDATE notes SET dirty = 0");
  std::string umlauts;
  while (umlauts.size() < kMaxNoteContentBytes) umlauts += "\u00e4";  // two bytes, half as many characters
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"one byte over", std::string(kMaxNoteContentBytes + 1, 'x')},
      {"bytes, not characters", umlauts + "x"},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.content.size(), kMaxNoteContentBytes);
    NewNote draft;
    draft.title = "Neu";
    draft.content = c.content;
    auto created = create_note(store(), draft);
    ASSERT_FALSE(created.ok()) << c.what;
    // The same message for a create and an update.
    EXPECT_EQ(created.error().text(), "Die Notiz ist zu groß (höchstens 32 MB).") << c.what;

    NotePatch patch;
    patch.title = "Neu";
    patch.content = c.content;
    auto updated = update_note(store(), kept.id, patch);
    ASSERT_FALSE(updated.ok()) << c.what;
    EXPECT_EQ(updated.error().text(), "Die Notiz ist zu groß (höchstens 32 MB).") << c.what;

    EXPECT_EQ(scalar("SELECT count(*) FROM notes"), 1) << c.what;
    // The refused update changed nothing in the kept note, its dirty flag or the full-text table.
    EXPECT_EQ(get_note(store(), kept.id)->value(), kept) << c.what;
    EXPECT_EQ(scalar("SELECT dirty FROM notes"), 0) << c.what;
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 1) << c.what;
  }
  NotePatch small;
  small.content = std::string(1000, 'x');
  // Content well under the limit is accepted.
  EXPECT_TRUE(update_note(store(), kept.id, small).ok());
}

// The first kMaxTitleChars characters stay as the title. The rest becomes an escaped paragraph in
// front of the content, so "&" is stored as "&amp;".
TEST_F(NotesTest, TheRestOfATooLongTitleMovesToTheContentOnce) {
  Note n = make("Kurz", "<p>Text</p>");
  const std::string title = testing::repeat("t", kMaxTitleChars) + "Rest & mehr";
  const std::string want = "<p>Rest &amp; mehr</p><p>Text</p>";
  struct Case {
    const char* what;
    std::optional<std::string> content;
  } cases[] = {
      {"title alone", std::nullopt},
      {"title alone again", std::nullopt},
      {"with the content the page holds", "<p>Text</p>"},
      {"with the content as stored", want},
  };
  for (const auto& c : cases) {
    NotePatch patch;
    patch.title = title;
    patch.content = c.content;
    auto updated = update_note(store(), n.id, patch);
    ASSERT_TRUE(updated.ok()) << c.what;
    EXPECT_EQ(updated->title, testing::repeat("t", kMaxTitleChars)) << c.what;
    EXPECT_EQ(updated->content, want) << c.what;
    EXPECT_EQ(get_note(store(), n.id)->value().content, want) << c.what;
  }
}

// A save with a base into a note that is gone (purged here or elsewhere,
// pulled as deleted, or removed with a space's notebooks) keeps what it
// typed as a new note, answered as the conflict copy, with the title and
// tags the note was shown with where the save sends them (the row of a
// purged note holds none); a note only trashed takes the save.
TEST_F(NotesTest, ASaveIntoAGoneNoteKeepsTheTypedTextAsACopy) {
  const Notebook trip = *create_notebook(store(), "Reise", std::nullopt, std::nullopt);
  const Tag kept = *create_tag(store(), "Bleibt");
  const Tag gone = *create_tag(store(), "Weg");
  // The store trims titles, so the purged case with no title stores "(Kopie)", not " (Kopie)".
  const CopyTitle copy_title = [](std::string_view t) { return std::string(t) + " (Kopie)"; };
  enum class How { Purged, PulledAsDeleted, Removed, Trashed };
  struct Case {
    const char* what;
    How how;
    const char* patch_title;  // null: not sent
    const char* patch_content;
    // The title and tags the note is shown with; null: not sent.
    const char* shown_title;
    std::optional<std::vector<std::string>> shown_tags;
    // The copy: title, content, notebook ("" for the default one), tags,
    // and the title of the note it is named beside.
    const char* title;
    const char* content;
    std::string notebook;
    std::vector<std::string> tags;
    const char* note_title;
  };
  const Case cases[] = {
      {"purged: its notebook stays", How::Purged, nullptr, "<p>Plan</p><p>neu</p>", nullptr, std::nullopt,
       "(Kopie)", "<p>Plan</p><p>neu</p>", trip.id, {}, ""},
      {"purged, sent with the title and tags shown", How::Purged, nullptr, "<p>Plan</p><p>neu</p>", "Plan",
       std::vector<std::string>{kept.id, gone.id}, "Plan (Kopie)", "<p>Plan</p><p>neu</p>", trip.id,
       {kept.id, gone.id}, "Plan"},
      {"pulled as deleted with its notebook: the default notebook and the tags that exist", How::PulledAsDeleted,
       "Plan B", nullptr, nullptr, std::nullopt, "Plan B (Kopie)", "<p>Plan</p>", "", {kept.id}, "Plan B"},
      {"pulled as deleted, sent with what is shown: the typed title, the shown tags that exist",
       How::PulledAsDeleted, "Plan B", "<p>neu</p>", "Plan", std::vector<std::string>{gone.id, kept.id},
       "Plan B (Kopie)", "<p>neu</p>", "", {kept.id}, "Plan B"},
      {"removed with its notebook", How::Removed, "Plan C", "<p>neu</p>", nullptr, std::nullopt, "Plan C (Kopie)",
       "<p>neu</p>", "", {}, "Plan C"},
      {"removed, sent with the title shown and no tags", How::Removed, nullptr, "<p>neu</p>", "Plan",
       std::vector<std::string>{}, "Plan (Kopie)", "<p>neu</p>", "", {}, "Plan"},
      {"trashed: the save is stored", How::Trashed, "Plan D", "<p>neu</p>", "Plan", std::nullopt, nullptr, nullptr,
       "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NewNote draft;
    draft.title = "Plan";
    draft.content = "<p>Plan</p>";
    draft.notebook_id = trip.id;
    draft.tag_ids = {kept.id, gone.id};
    const Note n = *create_note(store(), draft);
    // Purged goes through the store. PulledAsDeleted marks the note, the Reise notebook and the
    // Weg tag deleted by hand. Removed deletes the rows by hand. Trashed goes through the trash.
    switch (c.how) {
      case How::Purged:
        ASSERT_TRUE(delete_note_forever(store(), n.id).ok());
        break;
      case How::PulledAsDeleted:
        exec("UPDATE notes SET deleted = 1 WHERE id = '" + n.id + "'");
        exec("UPDATE notebooks SET deleted = 1 WHERE id = '" + trip.id + "'");
        exec("UPDATE tags SET deleted = 1 WHERE id = '" + gone.id + "'");
        break;
      case How::Removed:
        exec("DELETE FROM note_tags WHERE note_id = '" + n.id + "'; DELETE FROM notes WHERE id = '" + n.id + "'");
        break;
      case How::Trashed:
        ASSERT_TRUE(trash_note(store(), n.id).ok());
        break;
    }
    NotePatch patch;
    SaveBase base;
    // A base field is set only alongside the patch field it belongs to, as the note stood when it
    // was loaded.
    if (c.patch_title) {
      patch.title = c.patch_title;
      base.title = "Plan";
    }
    if (c.patch_content) {
      patch.content = c.patch_content;
      base.content = "<p>Plan</p>";
    }
    if (c.shown_title) base.shown_title = c.shown_title;
    base.shown_tag_ids = c.shown_tags;
    const int64_t notes_before = scalar("SELECT count(*) FROM notes WHERE deleted = 0");
    auto saved = save_note(store(), n.id, patch, base, copy_title);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    // A null expected title marks the trashed case: the save lands in the note itself, and no copy
    // is made.
    if (!c.title) {
      ASSERT_TRUE(saved->note.has_value());
      EXPECT_FALSE(saved->copy.has_value());
      EXPECT_EQ(get_note(store(), n.id)->value().title, c.patch_title);
      EXPECT_EQ(scalar("SELECT count(*) FROM notes WHERE deleted = 0"), notes_before);
      continue;
    }
    EXPECT_FALSE(saved->note.has_value());
    ASSERT_TRUE(saved->copy.has_value());
    EXPECT_EQ(saved->note_title, c.note_title);
    const Note copy = get_note(store(), saved->copy->id)->value();
    EXPECT_EQ(copy, *saved->copy);
    EXPECT_NE(copy.id, n.id);
    EXPECT_EQ(copy.title, c.title);
    EXPECT_EQ(copy.content, c.content);
    // "" stands for the default notebook nb_.
    EXPECT_EQ(copy.notebook_id, c.notebook.empty() ? nb_.id : c.notebook);
    EXPECT_EQ(copy.tag_ids, c.tags);
    EXPECT_EQ(scalar("SELECT dirty FROM notes WHERE id = '" + copy.id + "'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM notes WHERE deleted = 0"), notes_before + 1);
    // Undoes the deleted flags set by the pulled case, so the next case starts from a live
    // notebook and live tags.
    exec("UPDATE notebooks SET deleted = 0; UPDATE tags SET deleted = 0");
  }
  // A save of a gone note that types nothing finds nothing, and stores nothing.
  const Note n = make("Leer");
  ASSERT_TRUE(delete_note_forever(store(), n.id).ok());
  NotePatch pin;
  pin.pinned = true;
  const int64_t notes_before = scalar("SELECT count(*) FROM notes");
  SaveBase shown;
  shown.title = "Leer";
  shown.shown_title = "Leer";
  // Only pinned is patched, so nothing typed is left to keep as a copy.
  auto r = save_note(store(), n.id, pin, shown, copy_title);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Nicht gefunden: Notiz " + n.id);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes"), notes_before);
}

TEST_F(NotesTest, UpdateFieldNotFound) {
  // The error names the table and the id.
  auto r = update_field(store(), FieldUpdate::TagName, "nix", SqlValue(std::string("a")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Nicht gefunden: tags nix");
}

TEST_F(NotesTest, TagIdsColumnThatIsNotAListReadsEmpty) {
  Note n = make("t");
  // Text that is not JSON, an object, an array of numbers, and JSON null all read as an empty tag
  // list.
  for (const char* bad : {"kaputt", "{\"a\":1}", "[1,2]", "null"}) {
    exec(std::string("UPDATE notes SET tag_ids = '") + bad + "'");
    EXPECT_TRUE(get_note(store(), n.id)->value().tag_ids.empty()) << bad;
  }
}

}  // namespace
}  // namespace pelvarix
