// A tag that a pull brings with the name of a local tag in another case
// joins it after the pull, under the store lock: the work grows with the
// notes, never with their square. Counted by SQLite's statement trace
// rather than by time.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store/held_writes.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/sync_records.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class TagMergeTest : public testing::StoreFixture {
 protected:
  // A note per tag list, created in one transaction.
  std::vector<Note> make_notes(const std::vector<std::vector<std::string>>& lists) {
    std::vector<Note> made;
    EXPECT_TRUE(atomically(store(), [&]() -> StoreStatus {
                  for (size_t i = 0; i < lists.size(); ++i) {
                    NewNote n;
                    n.title = "Notiz " + std::to_string(i);
                    n.content = "<p>Text " + std::to_string(i) + "</p>";
                    n.tag_ids = lists[i];
                    PX_ASSIGN(Note note, create_note(store(), n));
                    made.push_back(std::move(note));
                  }
                  return {};
                }).ok());
    return made;
  }

  // The pull brings a tag older than the local one of its name in another
  // case: every desk keeps the pulled one.
  void pull_older(const std::string& id, const std::string& name) {
    Tag t;
    t.id = id;
    t.name = name;
    t.created_at = 1;
    t.updated_at = 1;
    ASSERT_TRUE(atomically(store(), [&] { return write_pulled_tag(store(), t); }).ok());
  }
};

struct Counted {
  int savepoints = 0;     // SAVEPOINT statements
  int note_writes = 0;    // statements writing note rows
  int fulltext_rows = 0;  // rows added to the full-text table
};

int count_statement(unsigned, void* ctx, void*, void* sql) {
  const std::string s(static_cast<const char*>(sql));
  auto& c = *static_cast<Counted*>(ctx);
  if (s.rfind("SAVEPOINT", 0) == 0) ++c.savepoints;
  if (s.rfind("INSERT INTO notes(", 0) == 0 || s.rfind("UPDATE notes ", 0) == 0) ++c.note_writes;
  if (s.rfind("INSERT INTO notes_fts(", 0) == 0) ++c.fulltext_rows;
  return 0;
}

template <class F>
Counted counted(Store& store, F&& fn) {
  Counted c;
  sqlite3_trace_v2(store.conn().raw(), SQLITE_TRACE_STMT, &count_statement, &c);
  fn();
  sqlite3_trace_v2(store.conn().raw(), 0, nullptr, nullptr);
  return c;
}

// The merge under the lock writes no note: it holds the move of the notes
// to the kept tag. The batches after it write the notes' tag lists a few
// dozen at a time in one statement each, then their full-text rows, never
// more notes than asked and no savepoint per note; inside a savepoint every
// statement that fires a trigger costs more the more the savepoint wrote.
TEST_F(TagMergeTest, APulledMergeWritesTheNotesAndTheirFullTextRowsInBatches) {
  const Tag other = *create_tag(store(), "Anderes");
  std::optional<int> savepoints;
  for (int notes : {10, 100}) {
    SCOPED_TRACE(notes);
    const std::string name = "projekt" + std::to_string(notes);
    const std::string pulled = "konto-" + std::to_string(notes);
    const Tag local = *create_tag(store(), name);
    make_notes(std::vector<std::vector<std::string>>(notes, {other.id, local.id}));
    pull_older(pulled, "P" + name.substr(1));
    const Counted c = counted(store(), [&] { ASSERT_TRUE(clean_pulled_tags(store()).ok()); });
    EXPECT_EQ(c.note_writes, 0);
    EXPECT_EQ(c.fulltext_rows, 0);
    if (!savepoints) savepoints = c.savepoints;
    EXPECT_EQ(c.savepoints, *savepoints);
    EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE tag_id = '" + pulled + "'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM held_tag_moves"), 1);
    int calls = 0, rows = 0;
    for (bool more = true; more; ++calls) {
      const Counted b = counted(store(), [&] {
        auto r = write_held_batch(store(), 30);
        ASSERT_TRUE(r.ok()) << r.error().text();
        more = *r;
      });
      EXPECT_LE(b.note_writes, 1);
      EXPECT_LE(b.fulltext_rows, 30);
      EXPECT_LE(b.savepoints, 2);
      rows += b.fulltext_rows;
    }
    EXPECT_EQ(rows, notes);
    EXPECT_LE(calls, 2 * ((notes + 29) / 30) + 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE tag_id = '" + pulled + "'"), notes);
    EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:" + name + "'"), notes);
  }
}

// An older store whose one note carries many tags to clean: the note's
// full-text row is written once, not once per renamed tag.
TEST_F(TagMergeTest, CleaningManyTagsOfOneNoteWritesItsFullTextRowOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back("t" + std::to_string(i));
  exec("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 199) "
       "INSERT INTO tags(id, name, created_at, updated_at) SELECT 't' || i, 'Wort' || char(8203) || i, 1, 1 FROM k");
  const Note n = make_notes({ids}).front();
  const Counted c =
      counted(store(), [&] { ASSERT_TRUE(atomically(store(), [&] { return clean_stored_tag_names(store()); }).ok()); });
  EXPECT_EQ(c.fulltext_rows, 1);
  EXPECT_EQ(scalar_text("SELECT tags FROM notes_fts WHERE note_id = '" + n.id + "'").substr(0, 13),
            "Wort0 Wort1 W");
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:Wort199'"), 1);
}

// Every note keeps its tags in their order, once each, the kept tag in the
// place of the merged one; its links, the sidebar counts, its full-text
// row (at the latest at the next open) and its dirty mark follow. Notes
// without the tag stay as they are.
TEST_F(TagMergeTest, EveryNoteKeepsItsTagsWithTheKeptTagInPlaceOfTheMergedOne) {
  const std::string a = create_tag(store(), "Alpha")->id;
  const std::string b = create_tag(store(), "Beta")->id;
  const std::string local = create_tag(store(), "projekt")->id;
  pull_older("konto-projekt", "Projekt");
  const std::string kept = "konto-projekt";
  struct Case {
    std::vector<std::string> before, after;
    bool trashed;
  };
  const std::vector<Case> cases = {
      {{local}, {kept}, false},
      {{a, local, b}, {a, kept, b}, false},
      {{kept, local}, {kept}, false},
      {{local, kept, a}, {kept, a}, false},
      {{b, local}, {b, kept}, true},
      {{a, b}, {a, b}, false},
  };
  std::vector<std::vector<std::string>> lists;
  for (int round = 0; round < 50; ++round) {
    for (const auto& c : cases) lists.push_back(c.before);
  }
  const std::vector<Note> notes = make_notes(lists);
  for (size_t i = 0; i < notes.size(); ++i) {
    if (cases[i % cases.size()].trashed) exec("UPDATE notes SET trashed_at = 1 WHERE id = '" + notes[i].id + "'");
  }
  exec("UPDATE notes SET dirty = 0");
  const int64_t generation = scalar("SELECT n FROM listing_generation");

  auto changed = clean_pulled_tags(store());
  ASSERT_TRUE(changed.ok()) << changed.error().text();
  // Full-text rows left for later batches are written at the next open.
  store_.reset();
  auto reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  store_.emplace(std::move(reopened).value());
  const std::set<std::string> reported(changed->notes.begin(), changed->notes.end());
  const std::map<std::string, std::string> names = {{a, "Alpha"}, {b, "Beta"}, {kept, "Projekt"}};
  for (size_t i = 0; i < notes.size(); ++i) {
    const Case& c = cases[i % cases.size()];
    const Note& before = notes[i];
    SCOPED_TRACE(i);
    const bool moved = c.before != c.after;
    auto now = get_note(store(), before.id);
    ASSERT_TRUE(now.ok() && now->has_value());
    EXPECT_EQ((*now)->tag_ids, c.after);
    EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE note_id = '" + before.id + "'"),
              static_cast<int64_t>(c.after.size()));
    for (const auto& t : c.after) {
      EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE note_id = '" + before.id + "' AND tag_id = '" + t + "'"),
                1);
    }
    EXPECT_EQ(scalar("SELECT dirty FROM notes WHERE id = '" + before.id + "'"), moved ? 1 : 0);
    EXPECT_EQ((*now)->updated_at > before.updated_at, moved);
    EXPECT_EQ(reported.count(before.id), moved ? 1u : 0u);
    std::string words;
    for (const auto& t : c.after) words += (words.empty() ? "" : " ") + names.at(t);
    EXPECT_EQ(scalar_text("SELECT tags FROM notes_fts WHERE note_id = '" + before.id + "'"), words);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE tag_id = '" + local + "'"), 0);
  EXPECT_EQ(scalar("SELECT deleted FROM tags WHERE id = '" + local + "'"), 1);
  // The kept counts are those counted afresh.
  for (const std::string& t : {a, b, kept, local}) {
    EXPECT_EQ(scalar("SELECT coalesce(sum(n), 0) FROM note_counts WHERE kind = 'tag' AND key = '" + t + "'"),
              scalar("SELECT count(*) FROM note_tags nt JOIN notes n ON n.id = nt.note_id WHERE nt.tag_id = '" + t +
                     "' AND n.deleted = 0 AND n.trashed_at IS NULL"))
        << t;
  }
  EXPECT_GT(scalar("SELECT n FROM listing_generation"), generation);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:projekt'"), 250);
}

}  // namespace
}  // namespace pelvarix
