// A count reads a match from the full-text table once, as the list does:
// its cost stays near that of counting the match rows alone, measured by
// SQLite's own step and page counters rather than by time.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "core/search/search.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "tests/test_support.h"
#include "tools/datagen/datagen.h"

namespace pelvarix {
namespace {

// SQLite's virtual machine steps for a call.
int count_step(void* steps) {
  ++*static_cast<int64_t*>(steps);
  return 0;
}

int64_t steps_of(Store& store, const std::function<void()>& fn) {
  int64_t steps = 0;
  sqlite3_progress_handler(store.conn().raw(), 1, &count_step, &steps);
  fn();
  sqlite3_progress_handler(store.conn().raw(), 0, nullptr, nullptr);
  return steps;
}

class CountCost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<testing::TempDir>();
    auto s = Store::open(tmp_->path() / "data");
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<Store>(std::move(s).value());
    datagen::Shape shape;
    shape.notes = 2000;
    shape.vocab = datagen::Vocab::Small;
    auto made = datagen::generate(*store_, shape);
    ASSERT_TRUE(made.ok()) << made.error().text();
    generated_ = std::make_unique<datagen::Generated>(std::move(made).value());
    auto words = datagen::pick_search_words(*store_);
    ASSERT_TRUE(words.ok()) << words.error().text();
    word_ = new std::string(words->common.word);
    // The tag of most notes.
    auto tag = store_->conn().prepare_uncached(
        "SELECT t.id, t.name FROM tags t JOIN note_tags nt ON nt.tag_id = t.id GROUP BY t.id "
        "ORDER BY count(*) DESC, t.id LIMIT 1");
    ASSERT_TRUE(tag.ok());
    ASSERT_TRUE(*tag->step());
    tag_ = new std::pair<std::string, std::string>(*tag->text(0), *tag->text(1));
  }
  static void TearDownTestSuite() {
    store_.reset();
    generated_.reset();
    tmp_.reset();
    delete word_;
    delete tag_;
  }

  // The match rows of the search text counted in the full-text table alone.
  static int64_t floor_of(const std::string& search, int64_t& rows) {
    auto has_tokens = fts_token_test(store_->conn());
    EXPECT_TRUE(has_tokens.ok());
    const auto match = build_fts_query(parse_query(search, 0), *has_tokens);
    EXPECT_TRUE(match.has_value());
    return steps_of(*store_, [&] {
      auto stmt = store_->conn().prepare_uncached("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH ?1");
      ASSERT_TRUE(stmt.ok());
      stmt->bind(1, *match);
      ASSERT_TRUE(*stmt->step());
      rows = *stmt->int64(0);
    });
  }

  static inline std::unique_ptr<testing::TempDir> tmp_;
  static inline std::unique_ptr<Store> store_;
  static inline std::unique_ptr<datagen::Generated> generated_;
  static inline std::string* word_ = nullptr;
  static inline std::pair<std::string, std::string>* tag_ = nullptr;  // id and name
};

// Counted as the list of many matches is read: the match's rows less those
// of the few notes that decide them. Measured on a word in most notes.
TEST_F(CountCost, ACountOfAMatchAloneCostsLittleMoreThanTheMatch) {
  set_whole_pass_threshold(0);
  int64_t matches = 0;
  const int64_t floor = floor_of(*word_, matches);
  ASSERT_GT(matches, 1500) << *word_;
  for (const bool trashed : {false, true}) {
    NoteQuery q;
    q.search = *word_;
    q.trashed = trashed;
    int64_t counted = -1;
    const int64_t steps = steps_of(*store_, [&] {
      auto n = count_notes(*store_, q);
      ASSERT_TRUE(n.ok()) << n.error().text();
      counted = *n;
    });
    EXPECT_LE(static_cast<double>(steps), 2.5 * static_cast<double>(floor))
        << "trash " << trashed << ": " << steps << " steps, the match alone " << floor;
    // The count is the list's length.
    q.limit = -1;
    auto listed = search_notes(*store_, q);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    EXPECT_EQ(counted, static_cast<int64_t>(listed->size())) << trashed;
    EXPECT_GT(counted, 0) << trashed;
  }
  set_whole_pass_threshold(2000);
}

// The notes that decide a count are read once and kept while nothing
// changes: a second count costs about the match alone, and every change,
// through this connection or another, committed or rolled back, is seen.
TEST_F(CountCost, AKeptDecidingSetFollowsEveryChange) {
  set_whole_pass_threshold(0);
  auto reader_opened = Store::open_reader(store_->dir());
  ASSERT_TRUE(reader_opened.ok()) << reader_opened.error().text();
  Store reader = std::move(reader_opened).value();
  NoteQuery q;
  q.search = *word_;
  const auto counted = [&](Store& st, bool trashed) {
    NoteQuery t = q;
    t.trashed = trashed;
    auto n = count_notes(st, t);
    EXPECT_TRUE(n.ok()) << n.error().text();
    return n.ok() ? *n : -1;
  };
  const auto listed = [&](Store& st, bool trashed) {
    NoteQuery t = q;
    t.trashed = trashed;
    t.limit = -1;
    auto l = search_notes(st, t);
    EXPECT_TRUE(l.ok()) << l.error().text();
    return l.ok() ? static_cast<int64_t>(l->size()) : -1;
  };
  int64_t matches = 0;
  const int64_t floor = floor_of(*word_, matches);
  int64_t live = -1;
  const int64_t first_steps = steps_of(reader, [&] { live = counted(reader, false); });
  const int64_t steps = steps_of(reader, [&] { EXPECT_EQ(counted(reader, false), live); });
  // Reading the match's rows one by one costs more steps than counting
  // them inside SQLite; reading the deciding notes again would cost more.
  EXPECT_LE(static_cast<double>(steps), 2.0 * static_cast<double>(floor)) << steps << " steps, the match alone " << floor;
  // The first count read the deciding notes, the second did not.
  const int64_t deciding = steps_of(reader, [&] {
    auto st = reader.conn().prepare_uncached(decisive_fts_rowids(false));
    ASSERT_TRUE(st.ok());
    while (*st->step()) {
    }
  });
  EXPECT_GE(first_steps - steps, deciding / 2) << first_steps << " then " << steps << ", deciding " << deciding;

  // A note of the match, trashed by the writer.
  NoteQuery all = q;
  all.limit = 1;
  auto first = search_notes(*store_, all);
  ASSERT_TRUE(first.ok() && !first->empty());
  const std::string id = first->front().id;
  const int64_t trashed = counted(reader, true);
  ASSERT_TRUE(trash_note(*store_, id).ok());
  EXPECT_EQ(counted(reader, false), live - 1);
  EXPECT_EQ(counted(reader, true), trashed + 1);
  EXPECT_EQ(listed(reader, false), live - 1);
  ASSERT_TRUE(restore_note(*store_, id).ok());
  EXPECT_EQ(counted(reader, false), live);
  EXPECT_EQ(counted(reader, true), trashed);

  // The writer's own count, then a change it commits itself: its own
  // commits do not move data_version.
  EXPECT_EQ(counted(*store_, false), live);
  ASSERT_TRUE(trash_note(*store_, id).ok());
  EXPECT_EQ(counted(*store_, false), live - 1);
  ASSERT_TRUE(restore_note(*store_, id).ok());
  EXPECT_EQ(counted(*store_, false), live);

  // The writer's own count inside a transaction that is rolled back.
  EXPECT_EQ(counted(*store_, false), live);
  ASSERT_TRUE(store_->conn().exec("BEGIN").ok());
  ASSERT_TRUE(trash_note(*store_, id).ok());
  EXPECT_EQ(counted(*store_, false), live - 1);
  EXPECT_EQ(listed(*store_, false), live - 1);
  ASSERT_TRUE(store_->conn().exec("ROLLBACK").ok());
  EXPECT_EQ(counted(*store_, false), live);
  EXPECT_EQ(listed(*store_, false), live);
  EXPECT_EQ(counted(reader, false), live);
  set_whole_pass_threshold(2000);
}

// The full-text rowids of the listed notes of a notebook and of a stack,
// and of all the notes of a tag with its descendants and of the tags named
// (less than the search reads, which keeps the listed ones); each with one
// parameter.
constexpr const char* kNotebookSet =
    "SELECT m.fts_rowid FROM notes n INDEXED BY notes_notebook_order CROSS JOIN notes_fts_rows m "
    "ON m.note_id = n.id WHERE n.notebook_id = ?1 AND n.deleted = 0 AND n.trashed_at IS NULL";
constexpr const char* kStackSet =
    "SELECT m.fts_rowid FROM notebooks nb CROSS JOIN notes n INDEXED BY notes_notebook_order "
    "ON n.notebook_id = nb.id AND n.deleted = 0 AND n.trashed_at IS NULL CROSS JOIN notes_fts_rows m "
    "ON m.note_id = n.id WHERE nb.stack_id = ?1 AND nb.deleted = 0";
constexpr const char* kTagSet =
    "SELECT m.fts_rowid FROM note_tags nt CROSS JOIN notes_fts_rows m ON m.note_id = nt.note_id "
    "WHERE nt.tag_id IN (WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT t.id FROM tags t JOIN sub "
    "ON t.parent_id = sub.id WHERE t.deleted = 0) SELECT id FROM sub)";
constexpr const char* kNamedTagSet =
    "SELECT m.fts_rowid FROM note_tags nt CROSS JOIN notes_fts_rows m ON m.note_id = nt.note_id "
    "WHERE nt.tag_id IN (SELECT id FROM tags WHERE name = ?1 AND deleted = 0)";
constexpr const char* kNamedNotebookSet =
    "SELECT m.fts_rowid FROM notebooks nb CROSS JOIN notes n INDEXED BY notes_notebook_order "
    "ON n.notebook_id = nb.id AND n.deleted = 0 AND n.trashed_at IS NULL CROSS JOIN notes_fts_rows m "
    "ON m.note_id = n.id WHERE nb.name = ?1 AND nb.deleted = 0";

// Steps of reading every row of a statement with at most one parameter.
int64_t read_steps(Store& store, const std::string& sql, const std::optional<std::string>& param, int64_t* rows) {
  return steps_of(store, [&] {
    auto stmt = store.conn().prepare_uncached(sql);
    ASSERT_TRUE(stmt.ok()) << stmt.error().text() << "\n" << sql;
    if (param) stmt->bind(1, *param);
    int64_t n = 0;
    for (;;) {
      auto row = stmt->step();
      ASSERT_TRUE(row.ok()) << row.error().text();
      if (!*row) break;
      ++n;
    }
    if (rows) *rows = n;
  });
}

// A match in a notebook, a stack, a tag, a search naming them, or the
// trash reads the scope's notes and the match's rows once each, for the
// count and for the first rows: its steps stay near those of reading the
// two sets, and it lists what the single statement lists.
TEST_F(CountCost, AMatchInAScopeCostsLittleMoreThanItsTwoSets) {
  // With many matches, as a word in most of the notes of a big store has.
  set_whole_pass_threshold(0);
  const std::string& w = *word_;
  std::string notebook_name, stack_name;
  {
    auto nb = store_->conn().prepare_uncached("SELECT name FROM notebooks WHERE id = ?1");
    ASSERT_TRUE(nb.ok());
    nb->bind(1, generated_->notebook_ids.at(0));
    ASSERT_TRUE(*nb->step());
    notebook_name = *nb->text(0);
    auto st = store_->conn().prepare_uncached("SELECT name FROM stacks WHERE id = ?1");
    ASSERT_TRUE(st.ok());
    st->bind(1, generated_->stack_ids.at(0));
    ASSERT_TRUE(*st->step());
    stack_name = *st->text(0);
  }
  const std::string stack_by_name =
      std::string(kStackSet).replace(std::string(kStackSet).find("nb.stack_id = ?1"), 16,
                                     "nb.stack_id IN (SELECT id FROM stacks WHERE name = ?1 AND deleted = 0)");
  struct Case {
    const char* name;
    std::function<void(NoteQuery&)> fill;
    std::string set_sql;  // the scope's notes as full-text rowids
    std::string param;
  };
  const Case cases[] = {
      {"notebook", [](NoteQuery& q) { q.notebook_id = generated_->notebook_ids.at(0); }, kNotebookSet,
       generated_->notebook_ids.at(0)},
      {"stack", [](NoteQuery& q) { q.stack_id = generated_->stack_ids.at(0); }, kStackSet,
       generated_->stack_ids.at(0)},
      {"tag", [](NoteQuery& q) { q.tag_id = tag_->first; }, kTagSet, tag_->first},
      {"notebook term", [&](NoteQuery& q) { q.search = "notebook:\"" + notebook_name + "\" " + w; },
       kNamedNotebookSet, notebook_name},
      {"stack term", [&](NoteQuery& q) { q.search = "stack:\"" + stack_name + "\" " + w; }, stack_by_name,
       stack_name},
      {"tag term", [&](NoteQuery& q) { q.search = "tag:\"" + tag_->second + "\" " + w; }, kNamedTagSet,
       tag_->second},
      {"trash", [](NoteQuery& q) { q.trashed = true; }, std::string(decisive_fts_rowids(true)), ""},
  };
  auto has_tokens = fts_token_test(store_->conn());
  ASSERT_TRUE(has_tokens.ok());
  const std::string match = *build_fts_query(parse_query(w, 0), *has_tokens);
  int64_t matches = 0;
  const int64_t match_floor =
      read_steps(*store_, "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1", match, &matches);
  const int64_t ranked_floor = read_steps(
      *store_, "SELECT rowid, bm25(notes_fts, 0.0, 10.0, 1.0, 5.0) FROM notes_fts WHERE notes_fts MATCH ?1", match,
      nullptr);
  ASSERT_GT(matches, 1500) << w;
  for (const Case& c : cases) {
    NoteQuery q;
    q.search = w;
    c.fill(q);
    q.limit = 60;
    int64_t in_set = 0;
    const int64_t set_floor = read_steps(*store_, c.set_sql, c.param.empty() ? std::nullopt : std::optional(c.param),
                                         &in_set);
    ASSERT_GT(in_set, 10) << c.name;
    // A reader of its own keeps nothing from an earlier search.
    for (const bool list : {false, true}) {
      auto opened = Store::open_reader(store_->dir());
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      Store reader = std::move(opened).value();
      const int64_t steps = steps_of(reader, [&] {
        if (list) {
          auto rows = search_notes(reader, q);
          ASSERT_TRUE(rows.ok()) << rows.error().text();
        } else {
          auto n = count_notes(reader, q);
          ASSERT_TRUE(n.ok()) << n.error().text();
        }
      });
      const int64_t floor = set_floor + (list ? ranked_floor : match_floor);
      EXPECT_LE(static_cast<double>(steps), 1.5 * static_cast<double>(floor))
          << c.name << (list ? " list: " : " count: ") << steps << " steps, the two sets " << floor;
    }

    // The same notes as the single statement, and as many as counted.
    NoteQuery all = q;
    all.limit = -1;
    const CompiledQuery compiled = compile_note_query(all, 0, *has_tokens, [&](std::string_view pattern, bool deleted) {
      auto ids = store_->conn().prepare_uncached(
          "SELECT json_group_array(id) FROM tags WHERE name LIKE ?1 ESCAPE '\\' AND (?2 OR deleted = 0)");
      EXPECT_TRUE(ids.ok());
      ids->bind(1, pattern).bind(2, int64_t{deleted ? 1 : 0});
      EXPECT_TRUE(*ids->step());
      return *ids->text(0);
    });
    std::set<std::string> expected;
    {
      auto stmt = store_->conn().prepare_uncached(compiled.sql);
      ASSERT_TRUE(stmt.ok()) << stmt.error().text();
      for (size_t i = 0; i < compiled.params.size(); ++i) {
        std::visit([&](const auto& v) { stmt->bind(static_cast<int>(i + 1), v); }, compiled.params[i]);
      }
      while (*stmt->step()) expected.insert(*stmt->text(0));
    }
    EXPECT_FALSE(expected.empty()) << c.name;
    auto listed = search_notes(*store_, all);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    std::set<std::string> got;
    for (const auto& n : *listed) got.insert(n.id);
    EXPECT_EQ(got, expected) << c.name;
    EXPECT_EQ(listed->size(), expected.size()) << c.name;
    auto counted = count_notes(*store_, all);
    ASSERT_TRUE(counted.ok()) << counted.error().text();
    EXPECT_EQ(*counted, static_cast<int64_t>(expected.size())) << c.name;
  }
  set_whole_pass_threshold(2000);
}

// A tag's set holds only the notes the view lists, so a match in a tag
// reads none of the notes in the trash, however many there are.
TEST_F(CountCost, AMatchInATagReadsNoneOfTheTrash) {
  set_whole_pass_threshold(0);
  std::vector<std::string> trashed;
  {
    auto others = store_->conn().prepare_uncached(
        "SELECT id FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND id NOT IN "
        "(SELECT note_id FROM note_tags WHERE tag_id = ?1) ORDER BY id LIMIT 700");
    ASSERT_TRUE(others.ok());
    others->bind(1, tag_->first);
    while (*others->step()) trashed.push_back(*others->text(0));
  }
  ASSERT_EQ(trashed.size(), 700u);
  ASSERT_TRUE(store_->conn().exec("BEGIN").ok());
  for (const auto& id : trashed) ASSERT_TRUE(trash_note(*store_, id).ok());
  ASSERT_TRUE(store_->conn().exec("COMMIT").ok());
  const std::string& w = *word_;
  int64_t matches = 0;
  const int64_t match_floor = floor_of(w, matches);
  ASSERT_GT(matches, 1500) << w;
  struct Case {
    const char* name;
    NoteQuery query;
    const char* set_sql;  // all of the tag's notes, listed or not
    std::string param;
  };
  NoteQuery view, term;
  view.search = w;
  view.tag_id = tag_->first;
  term.search = "tag:\"" + tag_->second + "\" " + w;
  for (const Case& c : {Case{"tag", view, kTagSet, tag_->first}, Case{"tag term", term, kNamedTagSet, tag_->second}}) {
    int64_t in_set = 0;
    const int64_t set_floor = read_steps(*store_, c.set_sql, c.param, &in_set);
    ASSERT_GT(in_set, 10) << c.name;
    auto opened = Store::open_reader(store_->dir());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Store reader = std::move(opened).value();
    int64_t counted = -1;
    const int64_t steps = steps_of(reader, [&] {
      auto n = count_notes(reader, c.query);
      ASSERT_TRUE(n.ok()) << n.error().text();
      counted = *n;
    });
    EXPECT_LE(static_cast<double>(steps), 1.5 * static_cast<double>(set_floor + match_floor))
        << c.name << ": " << steps << " steps, the two sets " << set_floor + match_floor;
    NoteQuery all = c.query;
    all.limit = -1;
    auto listed = search_notes(*store_, all);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    EXPECT_EQ(counted, static_cast<int64_t>(listed->size())) << c.name;
    EXPECT_GT(counted, 0) << c.name;
  }
  ASSERT_TRUE(store_->conn().exec("BEGIN").ok());
  for (const auto& id : trashed) ASSERT_TRUE(restore_note(*store_, id).ok());
  ASSERT_TRUE(store_->conn().exec("COMMIT").ok());
  set_whole_pass_threshold(2000);
}

// The sets of notebooks, stacks and tags are read from indexes alone, the
// notes' rows untouched.
TEST_F(CountCost, ScopeSetsAreReadFromIndexesAlone) {
  NoteQuery notebook, stack, tag, terms;
  notebook.notebook_id = generated_->notebook_ids.at(0);
  stack.stack_id = generated_->stack_ids.at(0);
  tag.tag_id = tag_->first;
  terms.search = "notebook:a stack:b tag:c";
  auto has_tokens = fts_token_test(store_->conn());
  ASSERT_TRUE(has_tokens.ok());
  const TagIdsOf ids_of = [&](std::string_view, bool) { return "[\"" + tag_->first + "\"]"; };
  size_t sets = 0;
  for (const bool trashed : {false, true}) {
    for (NoteQuery q : {notebook, stack, tag, terms}) {
      q.search = q.search.value_or("") + " " + *word_;
      q.trashed = trashed;
      const CompiledQuery compiled = compile_note_query(q, 0, *has_tokens, ids_of);
      ASSERT_TRUE(compiled.scoped_match.has_value()) << *q.search;
      for (const ScopeSet& set : compiled.scoped_match->scopes) {
        ++sets;
        auto plan = store_->conn().prepare_uncached("EXPLAIN QUERY PLAN " + set.sql);
        ASSERT_TRUE(plan.ok()) << plan.error().text();
        for (;;) {
          auto row = plan->step();
          ASSERT_TRUE(row.ok());
          if (!*row) break;
          const std::string detail = *plan->text(3);
          for (const char* alias : {"n ", "m ", "nt "}) {
            if (detail.rfind(std::string("SEARCH ") + alias, 0) == 0 || detail.rfind(std::string("SCAN ") + alias, 0) == 0) {
              EXPECT_NE(detail.find("COVERING INDEX"), std::string::npos) << detail << "\n" << set.sql;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(sets, 12u);
}

// The notes of a scope are read once and kept while nothing changes; a
// note moved out of the notebook, a tag taken off and a note trashed, by
// another connection or by the counting one, are seen by the next count.
TEST_F(CountCost, AKeptScopeFollowsEveryChange) {
  auto reader_opened = Store::open_reader(store_->dir());
  ASSERT_TRUE(reader_opened.ok()) << reader_opened.error().text();
  Store reader = std::move(reader_opened).value();
  NoteQuery in_notebook;
  in_notebook.search = *word_;
  in_notebook.notebook_id = generated_->notebook_ids.at(0);
  NoteQuery in_tag;
  in_tag.search = *word_;
  in_tag.tag_id = tag_->first;
  const auto counted = [](Store& st, const NoteQuery& q) {
    auto n = count_notes(st, q);
    EXPECT_TRUE(n.ok()) << n.error().text();
    return n.ok() ? *n : -1;
  };
  const auto first_of = [](Store& st, const NoteQuery& q) {
    NoteQuery one = q;
    one.limit = 1;
    auto l = search_notes(st, one);
    EXPECT_TRUE(l.ok() && !l->empty());
    return l.ok() && !l->empty() ? l->front() : NoteSummary{};
  };
  for (Store* st : {&reader, store_.get()}) {
    const int64_t notebook_live = counted(*st, in_notebook);
    const int64_t tag_live = counted(*st, in_tag);
    ASSERT_GT(notebook_live, 1);
    ASSERT_GT(tag_live, 1);
    EXPECT_EQ(counted(*st, in_notebook), notebook_live);

    // Moved to another notebook and back.
    const NoteSummary moved = first_of(*st, in_notebook);
    NotePatch away;
    away.notebook_id = generated_->notebook_ids.at(1);
    ASSERT_TRUE(update_note(*store_, moved.id, away).ok());
    EXPECT_EQ(counted(*st, in_notebook), notebook_live - 1);
    EXPECT_NE(first_of(*st, in_notebook).id, moved.id);
    NotePatch back;
    back.notebook_id = generated_->notebook_ids.at(0);
    ASSERT_TRUE(update_note(*store_, moved.id, back).ok());
    EXPECT_EQ(counted(*st, in_notebook), notebook_live);

    // Its tags taken off and given back.
    const NoteSummary untagged = first_of(*st, in_tag);
    NotePatch bare;
    bare.tag_ids = std::vector<std::string>{};
    ASSERT_TRUE(update_note(*store_, untagged.id, bare).ok());
    EXPECT_EQ(counted(*st, in_tag), tag_live - 1);
    NotePatch tagged;
    tagged.tag_ids = untagged.tag_ids;
    ASSERT_TRUE(update_note(*store_, untagged.id, tagged).ok());
    EXPECT_EQ(counted(*st, in_tag), tag_live);

    // Trashed and restored.
    ASSERT_TRUE(trash_note(*store_, untagged.id).ok());
    EXPECT_EQ(counted(*st, in_tag), tag_live - 1);
    ASSERT_TRUE(restore_note(*store_, untagged.id).ok());
    EXPECT_EQ(counted(*st, in_tag), tag_live);
  }
}

// Another connection's commits: one that changes no note's place (a text
// edit) leaves the reader's kept sets as they are; one that does (a note
// moved, tagged, trashed, pinned, made or deleted, a notebook moved to
// another stack, a tag given a parent, a notebook or stack renamed) is seen
// by the next search, which answers as a reader that kept nothing. A tag
// renamed moves no kept set: searches name tags by their ids.
TEST_F(CountCost, KeptSetsOutliveCommitsThatMoveNoNote) {
  set_whole_pass_threshold(0);
  auto reader_opened = Store::open_reader(store_->dir());
  ASSERT_TRUE(reader_opened.ok()) << reader_opened.error().text();
  Store reader = std::move(reader_opened).value();
  // Nor does it map the file: each commit of another connection would
  // unmap it, and the next search would fault in every page it reads.
  EXPECT_EQ(testing::query_int(reader, "PRAGMA mmap_size"), 0);
  const std::string& nb0 = generated_->notebook_ids.at(0);
  const std::string& nb1 = generated_->notebook_ids.at(1);
  const std::string& stack0_id = generated_->stack_ids.at(0);
  const auto name_of = [&](const char* table, const std::string& id) {
    auto st = store_->conn().prepare_uncached(std::string("SELECT name FROM ") + table + " WHERE id = ?1");
    EXPECT_TRUE(st.ok());
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return std::string(*st->text(0));
  };
  const std::string nb0_name = name_of("notebooks", nb0);
  const std::string stack0_name = name_of("stacks", stack0_id);
  std::vector<NoteQuery> queries(8);
  for (NoteQuery& q : queries) q.search = *word_;
  queries[1].notebook_id = nb0;
  queries[2].tag_id = tag_->first;
  queries[3].stack_id = stack0_id;
  queries[4].trashed = true;
  queries[5].search = "notebook:\"" + nb0_name + "\" " + *word_;
  queries[6].search = "stack:\"" + stack0_name + "\" " + *word_;
  queries[7].search = "tag:\"" + tag_->second + "\" " + *word_;
  // A query's count and its first rows in order, and those of all.
  using Answer = std::pair<int64_t, std::vector<std::string>>;
  const auto answer = [](Store& st, NoteQuery q) {
    auto n = count_notes(st, q);
    EXPECT_TRUE(n.ok()) << n.error().text();
    q.limit = 60;
    auto rows = search_notes(st, q);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const NoteSummary& r : *rows) ids.push_back(r.id);
    }
    return Answer(n.ok() ? *n : -1, std::move(ids));
  };
  const auto answers = [&](Store& st) {
    std::vector<Answer> out;
    for (const NoteQuery& q : queries) out.push_back(answer(st, q));
    return out;
  };
  const auto afresh = [&] {
    auto opened = Store::open_reader(store_->dir());
    EXPECT_TRUE(opened.ok());
    return answers(*opened);
  };
  // The sets the reader read during `fn`.
  const auto reads_of = [&](const std::function<void()>& fn) {
    const int64_t before = reader.kept_rowid_reads();
    fn();
    return reader.kept_rowid_reads() - before;
  };
  const auto before = answers(reader);
  ASSERT_GT(before[1].first, 1);
  ASSERT_GT(before[2].first, 1);
  ASSERT_GT(before[3].first, 1);
  for (size_t i = 5; i < 8; ++i) ASSERT_GT(before[i].first, 1) << i;
  // With nothing changed: each query's scope takes the place of the one
  // before it, the other sets are kept.
  const int64_t idle = reads_of([&] { EXPECT_EQ(answers(reader), before); });

  // A note of the match in the notebook, without the tag.
  NoteQuery in_nb0;
  in_nb0.search = *word_;
  in_nb0.notebook_id = nb0;
  in_nb0.limit = -1;
  auto listed = search_notes(reader, in_nb0);
  ASSERT_TRUE(listed.ok());
  const auto untagged = std::find_if(listed->begin(), listed->end(), [&](const NoteSummary& s) {
    return std::find(s.tag_ids.begin(), s.tag_ids.end(), tag_->first) == s.tag_ids.end();
  });
  ASSERT_TRUE(untagged != listed->end());
  const std::string id = untagged->id;
  in_nb0.limit = 1;
  auto stored = get_note(*store_, id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  const Note note = **stored;

  // Text edits of a note in every scope: the rows change, no set is read
  // again.
  for (size_t i = 0; i < queries.size(); ++i) {
    (void)answer(reader, queries[i]);
    NotePatch text;
    text.content = "<p>" + *word_ + " quorzelbap " + std::to_string(i) + "</p>";
    text.title = "Neuer Titel " + std::to_string(i) + " " + *word_;
    ASSERT_TRUE(update_note(*store_, id, text).ok());
    Answer seen;
    EXPECT_EQ(reads_of([&] { seen = answer(reader, queries[i]); }), 0) << "query " << i;
    EXPECT_EQ(seen, afresh()[i]) << "query " << i;
  }
  NoteQuery edited = in_nb0;
  edited.search = "quorzelbap";
  auto found = search_notes(reader, edited);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, id);

  struct Change {
    const char* name;
    std::function<StoreStatus()> run;
    // The queries whose counts move, and by how much.
    std::vector<std::pair<size_t, int64_t>> moved = {};
    bool keeps_sets = false;  // every kept set is read no more than with nothing changed
  };
  const auto patched = [&](const NotePatch& p) -> StoreStatus {
    auto r = update_note(*store_, id, p);
    if (!r.ok()) return Err{r.error()};
    return {};
  };
  const std::string& other_tag = generated_->tag_ids.at(0) == tag_->first ? generated_->tag_ids.at(1)
                                                                            : generated_->tag_ids.at(0);
  // The note's tags and the one the queries name.
  std::vector<std::string> more_tags = note.tag_ids;
  more_tags.push_back(tag_->first);
  std::string made;
  const std::optional<std::string> stack0 = generated_->stack_ids.at(0);
  const Change changes[] = {
      {"moved", [&] { NotePatch p; p.notebook_id = nb1; return patched(p); }},
      {"moved back", [&] { NotePatch p; p.notebook_id = nb0; return patched(p); }},
      {"tagged", [&] { NotePatch p; p.tag_ids = more_tags; return patched(p); }, {{2, 1}, {7, 1}}},
      {"untagged", [&] { NotePatch p; p.tag_ids = note.tag_ids; return patched(p); }, {{2, -1}, {7, -1}}},
      {"pinned or unpinned", [&] { NotePatch p; p.pinned = !note.pinned; return patched(p); }},
      {"as it was", [&] { NotePatch p; p.pinned = note.pinned; return patched(p); }},
      {"trashed", [&] { return trash_note(*store_, id); }},
      {"restored", [&] { return restore_note(*store_, id); }},
      {"notebook out of its stack", [&] { return move_notebook_to_stack(*store_, nb0, std::nullopt); }},
      {"notebook into the stack", [&] { return move_notebook_to_stack(*store_, nb0, stack0); }},
      {"tag under another", [&] { return set_tag_parent(*store_, other_tag, tag_->first); }},
      {"tag on its own", [&] { return set_tag_parent(*store_, other_tag, std::nullopt); }},
      {"notebook renamed", [&] { return rename_notebook(*store_, nb0, nb0_name + " alt"); },
       {{5, -before[5].first}}},
      {"notebook named back", [&] { return rename_notebook(*store_, nb0, nb0_name); }, {{5, before[5].first}}},
      {"stack renamed", [&] { return rename_stack(*store_, stack0_id, stack0_name + " alt"); },
       {{6, -before[6].first}}},
      {"stack named back", [&] { return rename_stack(*store_, stack0_id, stack0_name); }, {{6, before[6].first}}},
      {"tag renamed", [&] { return rename_tag(*store_, tag_->first, tag_->second + " alt"); },
       {{2, 0}, {7, -before[7].first}}, true},
      {"tag named back", [&] { return rename_tag(*store_, tag_->first, tag_->second); },
       {{2, 0}, {7, before[7].first}}, true},
      {"made", [&]() -> StoreStatus {
         NewNote n;
         n.title = *word_;
         n.notebook_id = nb0;
         n.tag_ids = {tag_->first};
         auto c = create_note(*store_, n);
         if (!c.ok()) return Err{c.error()};
         made = c->id;
         return {};
       }},
      {"deleted", [&] { return delete_note_forever(*store_, made); }},
  };
  for (const Change& c : changes) {
    const auto prior = answers(reader);
    auto done = c.run();
    ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().text();
    std::vector<Answer> seen;
    const int64_t reads = reads_of([&] { seen = answers(reader); });
    if (c.keeps_sets) {
      EXPECT_EQ(reads, idle) << c.name;
    } else {
      EXPECT_GT(reads, idle) << c.name;
    }
    EXPECT_EQ(seen, afresh()) << c.name;
    for (const auto& [query, by] : c.moved) {
      EXPECT_EQ(seen[query].first, prior[query].first + by) << c.name << ", query " << query;
    }
  }
  NotePatch back;
  back.title = note.title;
  back.content = note.content;
  ASSERT_TRUE(patched(back).ok());
  const auto after = answers(reader);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].first, before[i].first) << i;
  set_whole_pass_threshold(2000);
}

// Every statement that joins the full-text table to the notes starts from
// the match and finds each match's note by its id. Its steps do not show
// the other order, which runs the match inside SQLite once per note.
TEST_F(CountCost, JoinsStartFromTheMatch) {
  auto has_tokens = fts_token_test(store_->conn());
  ASSERT_TRUE(has_tokens.ok());
  const TagIdsOf tag_ids = [](std::string_view, bool) { return "[\"" + tag_->first + "\"]"; };
  const std::string& w = *word_;
  struct Case {
    const char* name;
    std::function<void(NoteQuery&)> fill;
  };
  const Case cases[] = {
      {"notebook", [](NoteQuery& q) { q.notebook_id = generated_->notebook_ids.at(0); }},
      {"stack", [](NoteQuery& q) { q.stack_id = generated_->stack_ids.at(0); }},
      {"tag view", [](NoteQuery& q) { q.tag_id = tag_->first; }},
      {"tag term", [&](NoteQuery& q) { q.search = "tag:x " + w; }},
      {"notebook term", [&](NoteQuery& q) { q.search = "notebook:* " + w; }},
      {"pinned", [](NoteQuery& q) { q.pinned_only = true; }},
      {"title order", [](NoteQuery& q) { q.sort = NoteSort::TitleAsc; }},
      {"short prefix", [&](NoteQuery& q) { q.search = w.substr(0, 2) + " todo:*"; }},
  };
  for (const Case& c : cases) {
    NoteQuery q;
    q.search = w;
    c.fill(q);
    const CompiledQuery compiled = compile_note_query(q, 0, *has_tokens, tag_ids);
    ASSERT_TRUE(compiled.key_sql.find(" MATCH ?") != std::string::npos) << c.name;
    for (const std::string* sql : {&compiled.key_sql, &compiled.count_sql, &compiled.sql}) {
      auto plan = store_->conn().prepare_uncached("EXPLAIN QUERY PLAN " + *sql);
      ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().text();
      // The loops of the statement itself, outermost first.
      std::vector<std::string> loops;
      for (;;) {
        auto row = plan->step();
        ASSERT_TRUE(row.ok());
        if (!*row) break;
        const int64_t up = *plan->int64(1);
        const std::string detail = *plan->text(3);
        if (up == 0 && (detail.rfind("SCAN", 0) == 0 || detail.rfind("SEARCH", 0) == 0)) loops.push_back(detail);
      }
      ASSERT_FALSE(loops.empty()) << c.name << ": " << *sql;
      EXPECT_EQ(loops.front().rfind("SCAN notes_fts", 0), 0u) << c.name << ": " << loops.front() << "\n" << *sql;
      bool by_id = false;
      for (const auto& l : loops) {
        if (l.rfind("SEARCH n ", 0) == 0) by_id = l.find("notes_by_id_state (id=?") != std::string::npos;
      }
      EXPECT_TRUE(by_id) << c.name << ": " << *sql;
    }
  }
}

}  // namespace
}  // namespace pelvarix
