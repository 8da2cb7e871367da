/*
 * Tests compile_note_query, which turns a NoteQuery (fixed filters plus free search text) into a
 * list statement, a key statement, their bind parameters and an optional ranked_match. The SQL is
 * compared as exact text, so these tests pin down the order of the conditions, which table the
 * statement reads, the ORDER BY and LIMIT tail, and parameters that follow the placeholders'
 * order. Time is fixed at kNow, and tests with date terms set a time zone so that day and week
 * bounds come out the same on every run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/search/query.h"
#include "tests/search/scoped_tz.h"

namespace pelvarix {
namespace {

using Params = std::vector<QueryParam>;

// Every expected list statement starts with this column list and FROM. Each test appends its own
// table source, and the spaces and newlines must match exactly because the comparison is string
// equality.
const std::string kHead =
    "SELECT n.id, n.notebook_id, n.title, substr(n.text, 1, 400), n.tag_ids, n.pinned, "
    "n.reminder_at, n.reminder_done,\n"
    "                    n.trashed_at, n.created_at, n.updated_at, n.thumbnail, n.todo_open, "
    "n.todo_done, n.share_token\n"
    "             FROM ";

// Every query outside the trash opens its WHERE with this. Trash queries use trashed_at IS NOT
// NULL instead, as SortsLimitsAndTrash shows.
const std::string kLive = "n.deleted = 0 AND n.trashed_at IS NULL";

// Wednesday 2024-03-13 15:30 in Berlin; Monday 00:00 of that week.
constexpr int64_t kNow = 1710340200000;
// The bound that created:week should bind when compiled at kNow with ScopedTz("Europe/Berlin").
constexpr int64_t kMonday = 1710111600000;

// Passes a default HasTokens. Tests that need a specific token test call compile_note_query
// directly.
CompiledQuery compile(const NoteQuery& q) { return compile_note_query(q, kNow, HasTokens{}); }

// Only search is set, so sort, limit and the filters keep their defaults: UpdatedDesc and LIMIT
// 5000, as NoFilters shows.
NoteQuery with_search(std::string text) {
  NoteQuery q;
  q.search = std::move(text);
  return q;
}

// With nothing set, only notes is read, pinned notes come first and then the most recently
// updated, and nothing is bound.
TEST(SearchSql, NoFilters) {
  const CompiledQuery c = compile(NoteQuery{});
  EXPECT_EQ(c.sql, kHead + "notes n WHERE " + kLive +
                       " ORDER BY n.pinned DESC, n.updated_at DESC LIMIT 5000");
  EXPECT_TRUE(c.params.empty());
}

// Conditions come out in a fixed order, not the order they were written: notebook before tag even
// though tag: came first. So the parameters are "Projekte", "arbeit", then kMonday. The quotes are
// dropped, and a name without wildcards is bound as its own LIKE pattern.
TEST(SearchSql, WorkedExampleFilters) {
  testing::ScopedTz tz("Europe/Berlin");
  const CompiledQuery c =
      compile(with_search("tag:arbeit notebook:\"Projekte\" todo:true created:week"));
  EXPECT_EQ(c.sql,
            kHead + "notes n WHERE " + kLive +
                " AND n.notebook_id IN (SELECT id FROM notebooks WHERE deleted = 0 AND name LIKE ? "
                "ESCAPE '\\')"
                " AND n.id IN (SELECT nt.note_id FROM note_tags nt JOIN tags t ON t.id = "
                "nt.tag_id WHERE t.deleted = 0 AND t.name LIKE ? ESCAPE '\\')"
                " AND n.todo_open > 0 AND n.created_at >= ?"
                " ORDER BY n.pinned DESC, n.updated_at DESC LIMIT 5000");
  EXPECT_EQ(c.params, (Params{std::string("Projekte"), std::string("arbeit"), kMonday}));
}

// Free words move the FROM to notes_fts joined to notes by id, and all the words become one MATCH
// parameter. Unquoted words get a trailing *, the quoted phrase does not, any: joins the plain
// words with OR, intitle: becomes a "title :" column filter, and the exclusion becomes a trailing
// NOT. The default sort then ranks by bm25 after pinned.
TEST(SearchSql, WorkedExampleMatch) {
  const CompiledQuery c = compile(
      with_search("any: Besprechung \"Diese Woche\" -Entscheidungen intitle:Projekt"));
  EXPECT_EQ(c.sql, kHead + "notes_fts CROSS JOIN notes n INDEXED BY notes_by_id_state ON n.id = notes_fts.note_id WHERE " + kLive +
                       " AND notes_fts MATCH ?"
                       " ORDER BY n.pinned DESC, bm25(notes_fts, 0.0, 10.0, 1.0, 5.0) LIMIT 5000");
  EXPECT_EQ(c.params, (Params{std::string(R"(("Besprechung"* OR "Diese Woche") AND )"
                                          R"(title : "Projekt"* NOT "Entscheidungen")")}));
}

// With only an exclusion there is no MATCH. The word becomes NOT LIKE over title and text, wrapped
// in % on both sides.
TEST(SearchSql, WorkedExampleExclusion) {
  const CompiledQuery c = compile(with_search("-Entscheidungen reminder:true"));
  EXPECT_EQ(c.sql, kHead + "notes n WHERE " + kLive +
                       " AND (n.title || ' ' || n.text) NOT LIKE ? ESCAPE '\\'"
                       " AND n.reminder_at IS NOT NULL"
                       " ORDER BY n.pinned DESC, n.updated_at DESC LIMIT 5000");
  EXPECT_EQ(c.params, (Params{std::string("%Entscheidungen%")}));
}

// Fixed fields give conditions in the order notebook, stack, tag, pinned, reminders, shared, and
// only the first three bind a value. The tag condition walks child tags recursively, skipping
// deleted ones.
TEST(SearchSql, FixedFiltersInOrder) {
  NoteQuery q;
  q.notebook_id = "nb";
  q.stack_id = "st";
  q.tag_id = "tg";
  q.pinned_only = true;
  q.reminders_only = true;
  q.shared_only = true;
  const CompiledQuery c = compile(q);
  EXPECT_EQ(c.sql,
            kHead + "notes n WHERE " + kLive +
                " AND n.notebook_id = ?"
                " AND n.notebook_id IN (SELECT id FROM notebooks WHERE stack_id = ? AND "
                "deleted = 0)"
                " AND n.id IN (SELECT note_id FROM note_tags WHERE tag_id IN (\n"
                "                   WITH RECURSIVE sub(id) AS (SELECT ? UNION SELECT t.id FROM "
                "tags t JOIN sub ON t.parent_id = sub.id WHERE t.deleted = 0)\n"
                "                   SELECT id FROM sub))"
                " AND n.pinned = 1 AND n.reminder_at IS NOT NULL AND n.share_token IS NOT NULL"
                " ORDER BY n.pinned DESC, n.updated_at DESC LIMIT 5000");
  EXPECT_EQ(c.params, (Params{std::string("nb"), std::string("st"), std::string("tg")}));
}

TEST(SearchSql, SearchConditionsInOrder) {
  testing::ScopedTz tz("Europe/Berlin");
  NoteQuery q = with_search(
      "updated:20240115 created:2024-01-15 reminder:x todo:* -tag:b_ tag:a% stack:S* "
      "notebook:N -x -y%");
  q.reminders_only = true;
  const CompiledQuery c = compile(q);
  EXPECT_EQ(c.sql,
            kHead + "notes n WHERE " + kLive +
                " AND n.reminder_at IS NOT NULL"
                " AND (n.title || ' ' || n.text) NOT LIKE ? ESCAPE '\\'"
                " AND (n.title || ' ' || n.text) NOT LIKE ? ESCAPE '\\'"
                " AND n.notebook_id IN (SELECT id FROM notebooks WHERE deleted = 0 AND name LIKE ? "
                "ESCAPE '\\')"
                " AND n.notebook_id IN (SELECT nb.id FROM notebooks nb JOIN stacks s ON s.id = "
                "nb.stack_id WHERE s.deleted = 0 AND s.name LIKE ? ESCAPE '\\')"
                " AND n.id IN (SELECT nt.note_id FROM note_tags nt JOIN tags t ON t.id = "
                "nt.tag_id WHERE t.deleted = 0 AND t.name LIKE ? ESCAPE '\\')"
                " AND n.id NOT IN (SELECT nt.note_id FROM note_tags nt JOIN tags t ON t.id = "
                "nt.tag_id WHERE t.name LIKE ? ESCAPE '\\')"
                " AND (n.todo_open + n.todo_done) > 0"
                " AND n.reminder_at IS NOT NULL"
                " AND n.created_at >= ? AND n.updated_at >= ?"
                " ORDER BY n.pinned DESC, n.updated_at DESC LIMIT 5000");
  // Both spellings of the same day bind this one value, so created and updated share a bound.
  const int64_t jan15 = 1705273200000;
  EXPECT_EQ(c.params, (Params{std::string("%x%"), std::string("%y\\%%"), std::string("N"),
                              std::string("S%"), std::string("a\\%"), std::string("b\\_"),
                              jan15, jan15}));
}

TEST(SearchSql, TodoVariants) {
  struct Case {
    std::string search, cond;
  } cases[] = {
      {"todo:true", " AND n.todo_open > 0"},
      {"todo:false", " AND n.todo_done > 0"},
      {"todo:*", " AND (n.todo_open + n.todo_done) > 0"},
      {"reminder:false", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compile(with_search(c.search)).sql,
              kHead + "notes n WHERE " + kLive + c.cond +
                  " ORDER BY n.pinned DESC, n.updated_at DESC LIMIT 5000")
        << c.search;
  }
}

// Each sort maps to one ORDER BY tail, led by pinned DESC outside the trash only. The limit is
// copied as given, including 0, negatives and INT64_MIN, and an absent limit gives 5000.
// ReminderAsc puts done reminders last and notes without a reminder after those with one.
TEST(SearchSql, SortsLimitsAndTrash) {
  struct Case {
    NoteSort sort;
    bool trashed;
    std::optional<int64_t> limit;
    std::string tail;
  } cases[] = {
      {NoteSort::UpdatedDesc, false, std::nullopt, "n.pinned DESC, n.updated_at DESC LIMIT 5000"},
      {NoteSort::UpdatedAsc, false, 10, "n.pinned DESC, n.updated_at ASC LIMIT 10"},
      {NoteSort::CreatedDesc, false, 0, "n.pinned DESC, n.created_at DESC LIMIT 0"},
      {NoteSort::CreatedAsc, false, -1, "n.pinned DESC, n.created_at ASC LIMIT -1"},
      {NoteSort::TitleAsc, false, std::nullopt,
       "n.pinned DESC, n.title COLLATE NOCASE ASC LIMIT 5000"},
      {NoteSort::TitleDesc, false, INT64_MIN,
       "n.pinned DESC, n.title COLLATE NOCASE DESC LIMIT -9223372036854775808"},
      {NoteSort::ReminderAsc, false, std::nullopt,
       "n.pinned DESC, n.reminder_done ASC, n.reminder_at IS NULL, n.reminder_at ASC LIMIT 5000"},
      {NoteSort::UpdatedDesc, true, std::nullopt, "n.updated_at DESC LIMIT 5000"},
      {NoteSort::TitleAsc, true, 3, "n.title COLLATE NOCASE ASC LIMIT 3"},
  };
  for (const auto& c : cases) {
    NoteQuery q;
    q.sort = c.sort;
    q.trashed = c.trashed;
    q.limit = c.limit;
    const std::string where =
        c.trashed ? "n.deleted = 0 AND n.trashed_at IS NOT NULL" : kLive;
    EXPECT_EQ(compile(q).sql, kHead + "notes n WHERE " + where + " ORDER BY " + c.tail);
  }
}

// A MATCH keeps a non-relevance sort as it is. In the trash, UpdatedDesc orders by bm25 alone,
// without pinned DESC.
TEST(SearchSql, MatchOrderOnlyForUpdatedDesc) {
  NoteQuery q = with_search("Angebot");
  q.sort = NoteSort::TitleAsc;
  const CompiledQuery c = compile(q);
  EXPECT_EQ(c.sql, kHead + "notes_fts CROSS JOIN notes n INDEXED BY notes_by_id_state ON n.id = notes_fts.note_id WHERE " + kLive +
                       " AND notes_fts MATCH ? ORDER BY n.pinned DESC, n.title COLLATE NOCASE ASC "
                       "LIMIT 5000");
  q.trashed = true;
  q.sort = NoteSort::UpdatedDesc;
  EXPECT_EQ(compile(q).sql,
            kHead +
                "notes_fts CROSS JOIN notes n INDEXED BY notes_by_id_state ON n.id = notes_fts.note_id WHERE n.deleted = 0 AND "
                "n.trashed_at IS NOT NULL AND notes_fts MATCH ? ORDER BY bm25(notes_fts, 0.0, "
                "10.0, 1.0, 5.0) LIMIT 5000");
}

// Empty text and text made only of whitespace, including the no-break and ideographic spaces,
// compile the same as no search and bind nothing.
TEST(SearchSql, BlankSearchIsNoSearch) {
  const std::string plain = compile(NoteQuery{}).sql;
  for (const char* blank : {"", "   ", "\t\n", "\u00A0\u3000"}) {
    const CompiledQuery c = compile(with_search(blank));
    EXPECT_EQ(c.sql, plain) << blank;
    EXPECT_TRUE(c.params.empty());
  }
}

// In this token test, a term has tokens only if it contains a lowercase ASCII letter. In c, "-"
// and "&" are dropped, and with no positive term left, "-x" moves out of the MATCH into NOT LIKE.
// In d, "a" keeps the MATCH, so x stays inside it as NOT and "-&" is dropped.
TEST(SearchSql, TermsWithoutTokensMoveExclusionsOutOfTheMatch) {
  const HasTokens letters = [](std::string_view t) {
    return t.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos;
  };
  const CompiledQuery c = compile_note_query(with_search("- & -x"), kNow, letters);
  EXPECT_EQ(c.sql, kHead + "notes n WHERE " + kLive +
                       " AND (n.title || ' ' || n.text) NOT LIKE ? ESCAPE '\\'"
                       " ORDER BY n.pinned DESC, n.updated_at DESC LIMIT 5000");
  EXPECT_EQ(c.params, (Params{std::string("%x%")}));

  const CompiledQuery d = compile_note_query(with_search("a -& -x"), kNow, letters);
  EXPECT_EQ(d.params, (Params{std::string(R"(("a"*) NOT "x")")}));
}

// key_sql reads notes_fts_prefix when a positive, unquoted term is short: "B", "Be", "Bä",
// intitle:x, or "B" next to a longer word. A quoted "B", a three-letter term or a short exclusion
// keeps notes_fts. The key statement binds the same parameters as the list, and the list statement
// never reads the prefix table.
TEST(SearchSql, KeyQueryMatchesShortWordsInThePrefixTable) {
  struct Case {
    std::string search;
    bool prefix_table;
  } cases[] = {
      {"B", true},          {"Be", true},        {"Bä", true},     {"Bes", false},        {"Rechnung B", true},
      {"intitle:x", true},  {"intitle:xyz", false}, {"\"B\"", false}, {"any: Bes Ka", true}, {"-B Rechnung", false},
  };
  for (const auto& c : cases) {
    const CompiledQuery q = compile(with_search(c.search));
    const std::string table = c.prefix_table ? "notes_fts_prefix" : "notes_fts";
    EXPECT_NE(q.key_sql.find("FROM " + table + " CROSS JOIN notes_fts_rows m ON m.fts_rowid = " + table + ".rowid"),
              std::string::npos)
        << c.search << ": " << q.key_sql;
    EXPECT_NE(q.key_sql.find(" " + table + " MATCH ?"), std::string::npos) << c.search;
    EXPECT_NE(q.key_sql.find("bm25(" + table + ", 0.0, 10.0, 1.0, 5.0)"), std::string::npos) << c.search;
    EXPECT_EQ(q.key_params, q.params) << c.search;
    // The list statement itself stays as it is.
    EXPECT_EQ(q.sql.find("notes_fts_prefix"), std::string::npos);
  }
}

TEST(SearchSql, RankedMatchOnlyForAMatchAloneInRelevanceOrder) {
  NoteQuery plain = with_search("Rechnung");
  ASSERT_TRUE(compile(plain).ranked_match.has_value());
  EXPECT_EQ(compile(plain).ranked_match->expression, "(\"Rechnung\"*)");
  EXPECT_EQ(compile(plain).ranked_match->limit, 5000);
  NoteQuery trash = with_search("B");
  trash.trashed = true;
  trash.limit = -1;
  ASSERT_TRUE(compile(trash).ranked_match.has_value());
  EXPECT_EQ(compile(trash).ranked_match->table, "notes_fts_prefix");
  EXPECT_TRUE(compile(trash).ranked_match->trashed);
  EXPECT_EQ(compile(trash).ranked_match->limit, -1);
  NoteQuery sorted = with_search("Rechnung");
  sorted.sort = NoteSort::TitleAsc;
  NoteQuery in_notebook = with_search("Rechnung");
  in_notebook.notebook_id = "nb";
  for (const NoteQuery& q : {sorted, in_notebook, with_search("Rechnung todo:true"), with_search("-Rechnung"),
                             NoteQuery{}}) {
    EXPECT_FALSE(compile(q).ranked_match.has_value()) << q.search.value_or("");
  }
}

// With tag_id set, key_sql starts from the tag's distinct notes, including child tags, instead of
// filtering with n.id IN. That is why "t1" leads key_params, ahead of the other conditions' "nb",
// "st" and "Eins".
TEST(SearchSql, TagViewKeysStartFromTheTagsNotes) {
  NoteQuery q;
  q.tag_id = "t1";
  const CompiledQuery c = compile(q);
  EXPECT_EQ(c.key_sql.rfind("SELECT n.rowid FROM (SELECT DISTINCT note_id FROM note_tags WHERE tag_id IN (WITH "
                            "RECURSIVE sub(id) AS (SELECT ? UNION ",
                            0),
            0u)
      << c.key_sql;
  // The join alone keeps the tag's notes: no second pass over them.
  EXPECT_EQ(c.key_sql.find("n.id IN"), std::string::npos) << c.key_sql;
  EXPECT_EQ(c.key_params, (Params{std::string("t1")}));

  // The tag's id goes first, before those of the other conditions.
  NoteQuery more;
  more.notebook_id = "nb";
  more.stack_id = "st";
  more.tag_id = "t1";
  more.search = "todo:true notebook:Eins";
  const CompiledQuery m = compile(more);
  EXPECT_EQ(m.key_sql.find("n.id IN"), std::string::npos) << m.key_sql;
  EXPECT_EQ(m.key_params, (Params{std::string("t1"), std::string("nb"), std::string("st"), std::string("Eins")}));
  // Each '?' must have exactly one parameter. If a literal '?' appeared in the SQL, this count
  // would be off.
  size_t placeholders = 0;
  for (char ch : m.key_sql) placeholders += ch == '?' ? 1 : 0;
  EXPECT_EQ(placeholders, m.key_params.size()) << m.key_sql;
}

// Quotes, comments and SQL keywords in the search must reach only the parameters. None of these
// fragments may appear in sql, and the placeholder count must equal the parameter count, so no
// text was spliced into the statement.
TEST(SearchSql, UserTextOnlyInParameters) {
  const std::string texts[] = {
      "'); DROP TABLE notes; --",
      "notebook:x' OR '1'='1 tag:\"a') OR 1=1 --\"",
      "stack:\"; DELETE FROM notes\" -\"' OR ''='\" intitle:x'--",
      "\" OR 1=1 --",
  };
  for (const auto& text : texts) {
    const CompiledQuery c = compile(with_search(text));
    EXPECT_EQ(c.sql.find("DROP"), std::string::npos);
    EXPECT_EQ(c.sql.find("DELETE"), std::string::npos);
    EXPECT_EQ(c.sql.find("1=1"), std::string::npos);
    EXPECT_EQ(c.sql.find("''"), std::string::npos);
    EXPECT_EQ(c.sql.find("'1'"), std::string::npos);
    size_t placeholders = 0;
    for (char ch : c.sql) placeholders += ch == '?' ? 1 : 0;
    EXPECT_EQ(placeholders, c.params.size()) << text;
  }
}

}  // namespace
}  // namespace pelvarix
