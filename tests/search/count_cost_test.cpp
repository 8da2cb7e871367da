// A count reads a match from the full-text table once, as the list does:
// its cost stays near that of counting the match rows alone, measured by
// SQLite's own step and page counters rather than by time.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/search/search.h"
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
