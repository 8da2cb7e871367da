// Note lists read their keys first and then their rows with one statement;
// the rows and their order must be those of the list's single SELECT.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/search/search.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class ListReads : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    clock_ = std::make_unique<ScopedClockOverride>([this] { return now_ += 1000; });
    Stack stack = *create_stack(store(), "Stapel");
    notebooks_ = {create_notebook(store(), "Eins", stack.id, std::nullopt)->id,
                  create_notebook(store(), "Zwei", std::nullopt, std::nullopt)->id};
    stack_ = stack.id;
    parent_tag_ = create_tag(store(), "rot")->id;
    child_tag_ = create_tag(store(), "hellrot")->id;
    ASSERT_TRUE(set_tag_parent(store(), child_tag_, parent_tag_).ok());
    // Distinct times, titles, reminders and relevance, so that every order
    // is fully defined.
    for (int i = 0; i < 40; ++i) {
      NewNote n;
      n.title = std::string(i % 2 ? "Notiz " : "notiz ") + static_cast<char>('A' + i);
      std::string body;
      for (int k = 0; k <= i; ++k) body += "wort ";
      for (int k = i; k < 40; ++k) body += "füllung ";
      n.content = "<p>" + body + "</p>" + (i % 7 == 0 ? "<ul data-type=\"taskList\"><li data-type=\"taskItem\" "
                                                        "data-checked=\"false\"><p>tun</p></li></ul>"
                                                      : "");
      n.notebook_id = notebooks_[i % 2];
      if (i % 3 == 0) n.tag_ids = {parent_tag_};
      if (i % 4 == 0) n.tag_ids.push_back(child_tag_);
      n.reminder_at = 1000 + (i * 7919) % 40;
      n.created_at = 5000000 - i * 1000;
      const Note note = *create_note(store(), n);
      ids_.push_back(note.id);
      NotePatch p;
      if (i % 5 == 0) p.pinned = true;
      if (i % 6 == 0) p.share_token = Clearable<std::string>::set("t");
      if (i % 8 == 0) p.reminder_done = true;
      ASSERT_TRUE(update_note(store(), note.id, p).ok());
    }
    for (int i : {3, 13, 27}) ASSERT_TRUE(trash_note(store(), ids_[i]).ok());
  }
  void TearDown() override { clock_.reset(); }

  // The rows of the list's single SELECT.
  std::vector<NoteSummary> single_select(const NoteQuery& q) {
    auto has_tokens = fts_token_test(store().conn());
    EXPECT_TRUE(has_tokens.ok());
    const CompiledQuery compiled = compile_note_query(q, now_ms(), *has_tokens);
    auto stmt = store().conn().prepare_uncached(compiled.sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().text();
    for (size_t i = 0; i < compiled.params.size(); ++i) {
      std::visit([&](const auto& v) { stmt->bind(static_cast<int>(i + 1), v); }, compiled.params[i]);
    }
    auto rows = stmt->collect(&summary_from_row);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    return rows.ok() ? *rows : std::vector<NoteSummary>{};
  }

  std::vector<std::string> ids_, notebooks_;
  std::string stack_, parent_tag_, child_tag_;
  int64_t now_ = 1700000000000;
  std::unique_ptr<ScopedClockOverride> clock_;
};

TEST_F(ListReads, ListsEqualTheSingleSelect) {
  std::vector<NoteQuery> queries;
  const auto add = [&](auto fill) {
    NoteQuery q;
    fill(q);
    queries.push_back(q);
  };
  add([](NoteQuery&) {});
  for (NoteSort sort : {NoteSort::UpdatedDesc, NoteSort::UpdatedAsc, NoteSort::CreatedDesc, NoteSort::CreatedAsc,
                        NoteSort::TitleAsc, NoteSort::TitleDesc, NoteSort::ReminderAsc}) {
    add([&](NoteQuery& q) { q.sort = sort; });
    add([&](NoteQuery& q) { q.sort = sort, q.search = "wort"; });
    add([&](NoteQuery& q) { q.sort = sort, q.trashed = true; });
  }
  add([&](NoteQuery& q) { q.notebook_id = notebooks_[1]; });
  add([&](NoteQuery& q) { q.stack_id = stack_; });
  add([&](NoteQuery& q) { q.tag_id = parent_tag_; });
  add([&](NoteQuery& q) { q.tag_id = child_tag_, q.search = "wort"; });
  add([&](NoteQuery& q) { q.tag_id = parent_tag_, q.trashed = true; });
  add([&](NoteQuery& q) { q.tag_id = parent_tag_, q.notebook_id = notebooks_[0], q.pinned_only = true; });
  add([&](NoteQuery& q) { q.tag_id = parent_tag_, q.stack_id = stack_, q.search = "todo:true notebook:Eins"; });
  add([&](NoteQuery& q) { q.tag_id = parent_tag_, q.sort = NoteSort::TitleDesc, q.limit = 3; });
  add([](NoteQuery& q) { q.pinned_only = true; });
  add([](NoteQuery& q) { q.reminders_only = true, q.sort = NoteSort::ReminderAsc; });
  add([](NoteQuery& q) { q.shared_only = true; });
  for (const char* text : {"wo", "w", "f", "n", "N wort", "intitle:n", "ä", "any: w zzz", "-füllung w", "wort füll",
                           "any: wort zzz", "-füllung", "wort -tun", "todo:true", "tag:rot wort", "tag:rot w",
                           "intitle:notiz wort", "\"wort wort wort\"", "zzz", "notebook:Zwei"}) {
    add([&](NoteQuery& q) { q.search = text; });
    add([&](NoteQuery& q) { q.search = text, q.trashed = true; });
  }
  for (int64_t limit : {0, 1, 7, -1}) {
    add([&](NoteQuery& q) { q.limit = limit; });
    add([&](NoteQuery& q) { q.limit = limit, q.search = "wort"; });
  }
  // Each search both with its matches looked up one by one and with all
  // live notes read in one pass.
  for (size_t threshold : {size_t{100000}, size_t{0}}) {
    set_whole_pass_threshold(threshold);
    for (size_t i = 0; i < queries.size(); ++i) {
      auto got = search_notes(store(), queries[i]);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, single_select(queries[i])) << "query " << i << ", " << queries[i].search.value_or("")
                                                 << ", threshold " << threshold;
    }
  }
  set_whole_pass_threshold(2000);
}

// A tag view reads its notes' ids from one index alone.
TEST_F(ListReads, TagViewKeysReadTheTagsIndexOnce) {
  NoteQuery q;
  q.tag_id = parent_tag_;
  const CompiledQuery compiled = compile_note_query(q, now_ms(), HasTokens{});
  auto plan = store().conn().prepare_uncached("EXPLAIN QUERY PLAN " + compiled.key_sql);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  for (size_t i = 0; i < compiled.key_params.size(); ++i) {
    std::visit([&](const auto& v) { plan->bind(static_cast<int>(i + 1), v); }, compiled.key_params[i]);
  }
  std::vector<std::string> reads;
  for (;;) {
    auto row = plan->step();
    ASSERT_TRUE(row.ok());
    if (!*row) break;
    const std::string detail = *plan->text(3);
    if (detail.find("note_tags") != std::string::npos) reads.push_back(detail);
  }
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_NE(reads[0].find("COVERING INDEX note_tags_tag_note"), std::string::npos) << reads[0];
}

// "tag:" terms give the notes that comparing tag names in the single SELECT
// gives: one tag and no children, names as LIKE patterns without case for
// ASCII letters, deleted tags only where a note is left out.
TEST_F(ListReads, TagTermsListTheNotesOfTheNamedTags) {
  const std::string grau = create_tag(store(), "Grau")->id;
  const std::string gross = create_tag(store(), "\u00c4rger")->id;
  for (size_t i : {0, 4, 9, 13, 22}) {
    NotePatch p;
    p.tag_ids = std::vector<std::string>{grau, gross};
    ASSERT_TRUE(update_note(store(), ids_[i], p).ok());
  }
  // A deleted tag whose links are left (as a pull may leave them).
  exec("UPDATE tags SET deleted = 1 WHERE id = '" + grau + "'");

  std::vector<NoteQuery> queries;
  for (const char* text :
       {"tag:rot", "tag:ROT", "tag:hellrot", "tag:*rot", "tag:rot*", "tag:r*t", "tag:fehlt", "-tag:rot",
        "-tag:hellrot", "-tag:fehlt", "tag:rot wort", "tag:rot w", "tag:hellrot -füllung", "-tag:rot wort",
        "tag:rot tag:hellrot", "tag:rot -tag:hellrot", "tag:hellrot tag:rot", "tag:grau", "-tag:grau",
        "tag:\u00c4rger", "tag:\u00e4rger", "-tag:\u00c4rger", "tag:rot todo:true", "tag:rot notebook:Eins",
        "any: tag:rot wort zzz", "tag:\"hell rot\"", "tag:rot -wort", "tag:rot_"}) {
    for (int64_t limit : {int64_t{5000}, int64_t{3}, int64_t{1}, int64_t{-1}}) {
      NoteQuery q;
      q.search = text;
      q.limit = limit;
      queries.push_back(q);
    }
    NoteQuery trashed;
    trashed.search = text;
    trashed.trashed = true;
    queries.push_back(trashed);
    NoteQuery sorted;
    sorted.search = text;
    sorted.sort = NoteSort::TitleAsc;
    queries.push_back(sorted);
    NoteQuery in_view;
    in_view.search = text;
    in_view.tag_id = parent_tag_;
    queries.push_back(in_view);
    NoteQuery in_notebook;
    in_notebook.search = text;
    in_notebook.notebook_id = notebooks_[0];
    queries.push_back(in_notebook);
  }
  for (const NoteQuery& q : queries) {
    auto got = search_notes(store(), q);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, single_select(q)) << *q.search << ", limit " << q.limit.value_or(0) << ", trashed "
                                      << q.trashed;
  }
}

// A "tag:" term alone reads its tag's notes from the tag index, as the tag
// view does, instead of testing every note.
TEST_F(ListReads, TagTermKeysReadTheTagsIndex) {
  NoteQuery q;
  q.search = "tag:rot";
  const TagIdsOf ids_of = [&](std::string_view, bool) { return "[\"" + parent_tag_ + "\"]"; };
  const CompiledQuery compiled = compile_note_query(q, now_ms(), HasTokens{}, ids_of);
  auto plan = store().conn().prepare_uncached("EXPLAIN QUERY PLAN " + compiled.key_sql);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  for (size_t i = 0; i < compiled.key_params.size(); ++i) {
    std::visit([&](const auto& v) { plan->bind(static_cast<int>(i + 1), v); }, compiled.key_params[i]);
  }
  std::vector<std::string> steps;
  for (;;) {
    auto row = plan->step();
    ASSERT_TRUE(row.ok());
    if (!*row) break;
    steps.push_back(*plan->text(3));
  }
  bool tag_index = false;
  for (const auto& d : steps) {
    EXPECT_EQ(d.find("SCAN n"), std::string::npos) << d;
    tag_index |= d.find("COVERING INDEX note_tags_tag_note") != std::string::npos;
  }
  EXPECT_TRUE(tag_index);
  ASSERT_TRUE(compiled.tag_scan.has_value());
  EXPECT_EQ(compiled.tag_scan->ids_json, std::optional<std::string>("[\"" + parent_tag_ + "\"]"));
}

int record_statement(unsigned, void* ctx, void*, void* sql) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(static_cast<const char*>(sql));
  return 0;
}

// A tag view with more notes than its limit reads the live notes in list
// order and keeps the tag's when that scan is expected to be short; it stops
// a scan that runs long. Otherwise it looks up the tag's notes. Each way
// gives the single SELECT's rows.
TEST_F(ListReads, BigTagViewsScanTheNotesInListOrder) {
  // Eight notes of their own tag, older than everything else, and sixty
  // untagged notes older than the others: the tag's notes come last.
  const std::string old_tag = create_tag(store(), "alt")->id;
  now_ = 1000;
  for (int i = 0; i < 8; ++i) {
    NewNote n;
    n.title = "alt " + std::to_string(i);
    n.tag_ids = {old_tag};
    ASSERT_TRUE(create_note(store(), n).ok());
  }
  now_ = 100000;
  for (int i = 0; i < 60; ++i) {
    NewNote n;
    n.title = "mittel " + std::to_string(i);
    ASSERT_TRUE(create_note(store(), n).ok());
  }
  struct Case {
    std::string tag;
    std::optional<int64_t> limit;
    bool scanned, looked_up;
  };
  const Case cases[] = {
      // Short scans.
      {parent_tag_, 5, true, false},
      {parent_tag_, 1, true, false},
      {child_tag_, 3, true, false},
      {parent_tag_, 12, true, false},
      // Expected short, but the tag's notes come last: the scan stops.
      {old_tag, 2, true, true},
      // Expected long, or no more notes than the limit.
      {old_tag, 7, false, true},
      {child_tag_, 9, false, true},
      {parent_tag_, 20, false, true},
      {parent_tag_, std::nullopt, false, true},
      {parent_tag_, -1, false, true},
      {parent_tag_, 0, false, true},
  };
  for (const Case& c : cases) {
    NoteQuery q;
    q.tag_id = c.tag;
    q.limit = c.limit;
    std::vector<std::string> statements;
    sqlite3_trace_v2(store().conn().raw(), SQLITE_TRACE_STMT, &record_statement, &statements);
    auto got = search_notes(store(), q);
    sqlite3_trace_v2(store().conn().raw(), 0, nullptr, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().text();
    const std::string what = c.tag + " limit " + std::to_string(c.limit.value_or(5000));
    EXPECT_EQ(*got, single_select(q)) << what;
    bool scanned = false, looked_up = false;
    for (const auto& sql : statements) {
      scanned |= sql.find("FROM notes INDEXED BY notes_live_order") != std::string::npos;
      looked_up |= sql.find("SELECT DISTINCT note_id") != std::string::npos;
    }
    EXPECT_EQ(scanned, c.scanned) << what;
    EXPECT_EQ(looked_up, c.looked_up) << what;
  }
}

// Notes of a tag changed at the same moment keep one order (highest id
// first, as in the single SELECT), whether the view is scanned or looked up.
TEST_F(ListReads, TagViewTiesKeepOneOrder) {
  const std::string tag = create_tag(store(), "gleich")->id;
  clock_.reset();
  ScopedClockOverride fixed([] { return int64_t{1800000000000}; });
  std::vector<std::string> same;
  for (int i = 0; i < 6; ++i) {
    NewNote n;
    n.title = "gleich " + std::to_string(i);
    n.tag_ids = {tag};
    same.push_back(create_note(store(), n)->id);
  }
  std::sort(same.rbegin(), same.rend());
  NoteQuery all;
  all.tag_id = tag;
  auto looked_up = search_notes(store(), all);
  ASSERT_TRUE(looked_up.ok());
  ASSERT_EQ(looked_up->size(), 6u);
  for (size_t i = 0; i < same.size(); ++i) EXPECT_EQ((*looked_up)[i].id, same[i]) << i;
  // The order of the list's single SELECT, which walks the notes in list order.
  EXPECT_EQ(*looked_up, single_select(all));
  for (int64_t limit : {1, 3, 5}) {
    NoteQuery q = all;
    q.limit = limit;
    auto scanned = search_notes(store(), q);
    ASSERT_TRUE(scanned.ok());
    EXPECT_EQ(*scanned, std::vector<NoteSummary>(looked_up->begin(), looked_up->begin() + limit)) << limit;
  }
}

// A match whose note is gone (a full-text row left without its note) gives
// way to the next match, however the matches are joined to their notes.
TEST_F(ListReads, AMatchWithoutItsNoteGivesWayToTheNext) {
  exec("INSERT INTO notes_fts(note_id, title, body, tags) VALUES ('weg', 'wort wort wort', 'wort wort', '')");
  exec("INSERT INTO notes_fts_rows(fts_rowid, note_id) VALUES (last_insert_rowid(), 'weg')");
  for (size_t threshold : {size_t{100000}, size_t{0}}) {
    set_whole_pass_threshold(threshold);
    // Eight pinned notes go first; the tenth row is the first past them.
    for (int64_t limit : {1, 3, 10, -1}) {
      for (bool trashed : {false, true}) {
        NoteQuery q;
        q.search = "wort";
        q.limit = limit;
        q.trashed = trashed;
        auto got = search_notes(store(), q);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, single_select(q)) << "limit " << limit << ", threshold " << threshold << ", trash " << trashed;
        if (!trashed && limit > 0) {
          EXPECT_EQ(got->size(), static_cast<size_t>(limit));
        }
      }
    }
  }
  set_whole_pass_threshold(2000);
}

int count_statement(unsigned, void* ctx, void*, void*) {
  ++*static_cast<int*>(ctx);
  return 0;
}

TEST_F(ListReads, ALongListTakesAFixedNumberOfStatements) {
  int statements = 0;
  sqlite3_trace_v2(store().conn().raw(), SQLITE_TRACE_STMT, &count_statement, &statements);
  NoteQuery all;
  auto rows = search_notes(store(), all);
  sqlite3_trace_v2(store().conn().raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 37u);
  // BEGIN, the keys, the rows, COMMIT.
  EXPECT_EQ(statements, 4);
}

}  // namespace
}  // namespace pelvarix
