/*
 * Integration tests of search_notes against a real store in a temporary directory. The fixture
 * writes stacks, notebooks, tags and notes, with their tag links and full-text rows, straight into
 * the tables with SQL. Each test then checks which note ids come back, and in what order, for
 * filters, text queries, sorts, limits and the mapping into NoteSummary. SetUp always creates
 * notebook nb1, which notes use by default. note() sets updated_at, which decides most expected
 * orders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/search/search.h"
#include "core/util/clock.h"
#include "tests/search/scoped_tz.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

using Ids = std::vector<std::string>;

// One notes row with defaults. add_note binds its fields one to one, and writes tags both as a
// bracketed id list and as note_tags links. raw_tag_ids replaces the built list so malformed
// stored values can be tested.
struct NoteRow {
  std::string id;
  std::string notebook = "nb1";
  std::string title;
  std::string text;
  std::vector<std::string> tags;
  bool pinned = false;
  std::optional<int64_t> reminder_at;
  bool reminder_done = false;
  std::optional<int64_t> trashed_at;
  std::optional<std::string> share_token;
  int64_t todo_open = 0;
  int64_t todo_done = 0;
  std::optional<std::string> thumbnail;
  int64_t created_at = 1000;
  int64_t updated_at = 1000;
  bool deleted = false;
  std::optional<std::string> raw_tag_ids;  // stored as is instead of the tags
};

class SearchNotes : public ::testing::Test {
 protected:
  // Each test gets a fresh database in its own directory. nb1 is created because NoteRow defaults
  // to it.
  void SetUp() override {
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store_.emplace(std::move(opened).value());
    add_notebook("nb1", "Allgemein");
  }

  db::Connection& conn() { return store_->conn(); }

  // Entries bind to ?1, ?2, ... in order, so their order must match the placeholders.
  void run(const std::string& sql, const std::vector<std::optional<std::string>>& texts) {
    auto stmt = conn().prepare(sql);
    ASSERT_TRUE(stmt.ok()) << stmt.error().text();
    for (size_t i = 0; i < texts.size(); ++i) stmt->bind(static_cast<int>(i + 1), texts[i]);
    auto done = stmt->run();
    ASSERT_TRUE(done.ok()) << done.error().text();
  }

  void add_stack(const std::string& id, const std::string& name, bool deleted = false) {
    // The deleted flag is spliced in as a literal 1 or 0, while the id and name are bound.
    run("INSERT INTO stacks(id, name, created_at, updated_at, deleted) VALUES (?1, ?2, 0, 0, " +
            std::string(deleted ? "1" : "0") + ")",
        {id, name});
  }

  void add_notebook(const std::string& id, const std::string& name,
                    std::optional<std::string> stack = std::nullopt, bool deleted = false) {
    run("INSERT INTO notebooks(id, name, stack_id, created_at, updated_at, deleted) "
        "VALUES (?1, ?2, ?3, 0, 0, " +
            std::string(deleted ? "1" : "0") + ")",
        {id, name, stack});
  }

  void add_tag(const std::string& id, const std::string& name,
               std::optional<std::string> parent = std::nullopt, bool deleted = false) {
    run("INSERT INTO tags(id, name, parent_id, created_at, updated_at, deleted) "
        "VALUES (?1, ?2, ?3, 0, 0, " +
            std::string(deleted ? "1" : "0") + ")",
        {id, name, parent});
  }

  // The note row, its tag links and its full-text row.
  void add_note(const NoteRow& n) {
    // For tags t1 and t2 this gives ["t1","t2"]; no tags give [].
    std::string tag_ids = "[";
    for (size_t i = 0; i < n.tags.size(); ++i) tag_ids += (i ? ",\"" : "\"") + n.tags[i] + "\"";
    tag_ids += "]";
    {
      auto stmt = conn().prepare(
          "INSERT INTO notes(id, notebook_id, title, content, text, tag_ids, pinned, reminder_at, "
          "reminder_done, trashed_at, share_token, todo_open, todo_done, thumbnail, created_at, "
          "updated_at, deleted) VALUES (?1, ?2, ?3, '', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
          "?13, ?14, ?15, ?16)");
      ASSERT_TRUE(stmt.ok()) << stmt.error().text();
      stmt->bind(1, n.id).bind(2, n.notebook).bind(3, n.title).bind(4, n.text);
      // raw_tag_ids, when set, is stored instead of the built list.
      stmt->bind(5, n.raw_tag_ids.value_or(tag_ids)).bind(6, n.pinned).bind(7, n.reminder_at);
      stmt->bind(8, n.reminder_done).bind(9, n.trashed_at).bind(10, n.share_token);
      stmt->bind(11, n.todo_open).bind(12, n.todo_done).bind(13, n.thumbnail);
      stmt->bind(14, n.created_at).bind(15, n.updated_at).bind(16, n.deleted);
      auto done = stmt->run();
      ASSERT_TRUE(done.ok()) << done.error().text();
    }
    // A deleted note keeps only its notes row, with no tag links and no full-text rows.
    if (n.deleted) return;
    std::string names;
    for (const auto& tag : n.tags) {
      // OR IGNORE skips a link that would conflict instead of failing the test.
      run("INSERT OR IGNORE INTO note_tags(note_id, tag_id) VALUES (?1, ?2)", {n.id, tag});
      auto stmt = conn().prepare("SELECT name FROM tags WHERE id = ?1");
      ASSERT_TRUE(stmt.ok());
      stmt->bind(1, tag);
      auto row = stmt->step();
      ASSERT_TRUE(row.ok());
      // A tag id with no tags row, such as zz in TagSubtree, keeps its link but adds no name to
      // the full-text tags column.
      if (!*row) continue;
      if (!names.empty()) names += " ";
      names += *stmt->text(0);
    }
    run("INSERT INTO notes_fts(note_id, title, body, tags) VALUES (?1, ?2, ?3, ?4)",
        {n.id, n.title, n.text + "\n", names});
    // This must follow the notes_fts insert directly, because last_insert_rowid() reads the rowid
    // of the latest insert on this connection.
    run("INSERT INTO notes_fts_rows(fts_rowid, note_id) VALUES (last_insert_rowid(), ?1)", {n.id});
    // last_insert_rowid() now reflects the notes_fts_rows insert just before, so the order of
    // these three statements matters.
    run("INSERT INTO notes_fts_prefix(rowid, note_id, title, body, tags) VALUES (last_insert_rowid(), ?1, ?2, ?3, ?4)",
        {n.id, n.title, n.text + "\n", names});
  }

  // A failed search counts as a test failure and yields an empty list, so the caller's comparison
  // fails too instead of the test crashing.
  std::vector<NoteSummary> search(const NoteQuery& q) {
    auto result = search_notes(*store_, q);
    EXPECT_TRUE(result.ok()) << result.error().text();
    return result.ok() ? std::move(result).value() : std::vector<NoteSummary>{};
  }

  Ids ids(const NoteQuery& q) {
    Ids out;
    for (const auto& s : search(q)) out.push_back(s.id);
    return out;
  }

  // A text query with every other NoteQuery field at its default.
  Ids ids(const std::string& text) {
    NoteQuery q;
    q.search = text;
    return ids(q);
  }

  testing::TempDir dir_;
  std::optional<Store> store_;
};

// Free-text results come in relevance order, so some cases compare sorted ids.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Rows are listed newest first unless said otherwise; updated_at sets the order.
NoteRow note(std::string id, int64_t updated, std::string title = "", std::string text = "") {
  NoteRow n;
  n.id = std::move(id);
  n.updated_at = updated;
  n.title = std::move(title);
  n.text = std::move(text);
  return n;
}

// An explicit notebook id returns notes of a deleted notebook, but a stack filter skips deleted
// notebooks. Stack and notebook filters must both hold, so nb1, outside s1, yields nothing. The
// default listing includes the note in the deleted notebook.
TEST_F(SearchNotes, NotebookAndStack) {
  add_stack("s1", "Arbeit");
  add_notebook("nb2", "Projekte", "s1");
  add_notebook("nb3", "Alt", "s1", /*deleted=*/true);
  NoteRow a = note("a", 3), b = note("b", 2), c = note("c", 1);
  b.notebook = "nb2";
  c.notebook = "nb3";
  add_note(a);
  add_note(b);
  add_note(c);

  NoteQuery q;
  EXPECT_EQ(ids(q), (Ids{"a", "b", "c"}));
  q.notebook_id = "nb3";
  EXPECT_EQ(ids(q), (Ids{"c"}));
  q = NoteQuery{};
  q.stack_id = "s1";
  EXPECT_EQ(ids(q), (Ids{"b"}));  // the deleted notebook of the stack is left out
  q.notebook_id = "nb1";
  EXPECT_EQ(ids(q), (Ids{}));
}

// A tag filter takes the tag and its descendants through parent_id, skipping deleted descendants
// and their subtrees: t1 reaches t2 and t3 but not t4 or t5. The loop between ta and tb ends, and
// the link to the unknown zz matches no case.
TEST_F(SearchNotes, TagSubtree) {
  add_tag("t1", "Wurzel");
  add_tag("t2", "Kind", "t1");
  add_tag("t3", "Enkel", "t2");
  add_tag("t4", "Geloescht", "t1", /*deleted=*/true);
  add_tag("t5", "Unter Geloescht", "t4");
  add_tag("ta", "Kreis A", "tb");
  add_tag("tb", "Kreis B", "ta");
  add_tag("td", "Tot", std::nullopt, /*deleted=*/true);
  const std::pair<const char*, const char*> links[] = {
      {"n1", "t1"}, {"n2", "t2"}, {"n3", "t3"}, {"n4", "t4"}, {"n5", "t5"},
      {"na", "ta"}, {"nb", "tb"}, {"nd", "td"}, {"nx", "zz"},
  };
  // Descending updated_at makes the link order the expected result order.
  int64_t t = 100;
  for (const auto& [id, tag] : links) {
    NoteRow n = note(id, t--);
    n.tags = {tag};
    add_note(n);
  }
  struct Case {
    std::string tag;
    Ids out;
  } cases[] = {
      {"t1", {"n1", "n2", "n3"}},
      {"t2", {"n2", "n3"}},
      {"t4", {"n4", "n5"}},  // the given tag counts even when deleted
      {"ta", {"na", "nb"}},  // a parent cycle ends
      {"td", {"nd"}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    NoteQuery q;
    q.tag_id = c.tag;
    EXPECT_EQ(ids(q), c.out) << c.tag;
  }
}

// The default listing hides trashed and deleted notes and puts pinned first, so the older pinned
// note leads. The trash lists by updated_at alone, and deleted notes stay hidden even when also
// trashed.
TEST_F(SearchNotes, TrashAndPinnedOrder) {
  NoteRow old_pinned = note("pinned", 1);
  old_pinned.pinned = true;
  NoteRow trashed_pinned = note("trashed-pinned", 2);
  trashed_pinned.pinned = true;
  trashed_pinned.trashed_at = 50;
  NoteRow trashed = note("trashed", 3);
  trashed.trashed_at = 60;
  NoteRow gone = note("gone", 9);
  gone.deleted = true;
  NoteRow gone_trashed = note("gone-trashed", 9);
  gone_trashed.deleted = true;
  gone_trashed.trashed_at = 1;
  for (const auto& n : {note("new", 5), old_pinned, trashed_pinned, trashed, gone, gone_trashed})
    add_note(n);

  NoteQuery q;
  EXPECT_EQ(ids(q), (Ids{"pinned", "new"}));
  q.trashed = true;
  EXPECT_EQ(ids(q), (Ids{"trashed", "trashed-pinned"}));  // no pinned first in the trash
  q.pinned_only = true;
  EXPECT_EQ(ids(q), (Ids{"trashed-pinned"}));
}

// pinned_first is on by default. Pinned notes lead in the sort's own order, then the rest follow;
// turned off, the sort alone decides. Under ReminderAsc a done reminder still counts for
// reminders_only but sorts after open ones: soon at 20, later at 30, then done despite its time of
// 10.
TEST_F(SearchNotes, WithoutPinnedFirstTheSortAloneDecides) {
  NoteRow pinned = note("pinned", 1, "Alt", "plan");
  pinned.pinned = true;
  NoteRow done = note("done", 4, "Erledigt", "plan");
  done.reminder_at = 10;
  done.reminder_done = true;
  done.pinned = true;
  NoteRow later = note("later", 2, "Später", "plan");
  later.reminder_at = 30;
  NoteRow soon = note("soon", 3, "Bald", "plan");
  soon.reminder_at = 20;
  soon.pinned = true;
  // The best full-text match, not pinned.
  NoteRow best = note("new", 5, "Plan Plan", "plan plan plan");
  for (const auto& n : {pinned, done, later, soon, best}) add_note(n);

  struct Case {
    NoteSort sort;
    bool reminders;
    std::string search;
    Ids pinned_first;
    Ids by_sort;
  } cases[] = {
      {NoteSort::UpdatedDesc, false, "", {"done", "soon", "pinned", "new", "later"},
       {"new", "done", "soon", "later", "pinned"}},
      {NoteSort::ReminderAsc, true, "", {"soon", "done", "later"}, {"soon", "later", "done"}},
  };
  for (const auto& c : cases) {
    NoteQuery q;
    q.sort = c.sort;
    q.reminders_only = c.reminders;
    EXPECT_EQ(ids(q), c.pinned_first);
    q.pinned_first = false;
    EXPECT_EQ(ids(q), c.by_sort);
  }

  // The ranked full-text path keeps the same rule.
  NoteQuery q;
  q.search = "plan";
  Ids ranked = ids(q);
  ASSERT_EQ(ranked.size(), 5u);
  // The three pinned notes come first; their relevance order among themselves is left open.
  EXPECT_EQ(sorted(Ids(ranked.begin(), ranked.begin() + 3)), (Ids{"done", "pinned", "soon"}));
  q.pinned_first = false;
  ranked = ids(q);
  ASSERT_EQ(ranked.size(), 5u);
  // Without pinned first, the best match leads even though it is not pinned.
  EXPECT_EQ(ranked[0], "new");
}

// Any share token that is not null makes a note shared, the empty one included, so e is listed.
// reminders_only needs a reminder time.
TEST_F(SearchNotes, PinnedRemindersShared) {
  NoteRow p = note("p", 4), r = note("r", 3), s = note("s", 2), e = note("e", 1);
  p.pinned = true;
  r.reminder_at = 5;
  s.share_token = "tok";
  e.share_token = "";
  for (const auto& n : {p, r, s, e, note("plain", 0)}) add_note(n);

  NoteQuery q;
  q.pinned_only = true;
  EXPECT_EQ(ids(q), (Ids{"p"}));
  q = NoteQuery{};
  q.reminders_only = true;
  EXPECT_EQ(ids(q), (Ids{"r"}));
  q = NoteQuery{};
  q.shared_only = true;
  EXPECT_EQ(ids(q), (Ids{"s", "e"}));
}

// Words match as prefixes over title, text and tag names. A quoted phrase needs adjacent words in
// order, so split fails it. Diacritics are folded and tokenless terms drop out. intitle: looks
// only at the title. A search of only tokenless terms sets no text filter and lists every note.
// NUL bytes in the query are dropped.
TEST_F(SearchNotes, TextSearch) {
  add_tag("tg", "Entwurf");
  add_note(note("plan", 6, "Projektplan", "Die Besprechung diese Woche zum Plan"));
  add_note(note("woche", 5, "Notiz", "Woche diese, nicht Diese Woche? doch: diese Woche"));
  add_note(note("split", 4, "Andere", "diese eine Woche"));
  add_note(note("tom", 3, "Tom & Jerry", "Katz und Maus"));
  NoteRow tagged = note("tagged", 2, "Projekt Entwurf", "Entwurfsfassung");
  tagged.tags = {"tg"};
  add_note(tagged);
  add_note(note("accent", 1, "Café", "Crème brûlée"));

  struct Case {
    std::string search;
    Ids out;
  } cases[] = {
      {"Proj", {"tagged", "plan"}},
      {"\"diese Woche\"", {"plan", "woche"}},
      {"diese Woche", {"plan", "woche", "split"}},
      {"any: Katz Besprechung", {"plan", "tom"}},
      {"cafe creme", {"accent"}},          // diacritics are removed
      {"Tom & Jerry", {"tom"}},
      {"Projekt - Plan", {"plan"}},
      {"Projekt -Plan", {"tagged"}},
      {"intitle:Not", {"woche"}},
      {"intitle:Woche", {}},
      {"\U0001F600", {"plan", "woche", "split", "tom", "tagged", "accent"}},
      {"nichts", {}},
      {std::string("Tom\0 Je\0rry", 11), {"tom"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(ids(c.search)), sorted(c.out)) << c.search;
}

TEST_F(SearchNotes, ExclusionWithAndWithoutPositiveWord) {
  add_tag("tg", "Entwurf");
  NoteRow tagged = note("tagged", 4, "Projekt", "Fassung");
  tagged.tags = {"tg"};
  add_note(tagged);
  add_note(note("prefix", 3, "Projekt", "Entwurfsfassung"));
  add_note(note("exact", 2, "Projekt Entwurf", ""));
  add_note(note("other", 1, "Anderes", "Text"));

  // Without a positive word: a substring test on title and text only.
  EXPECT_EQ(ids("-Entwurf"), (Ids{"tagged", "other"}));
  EXPECT_EQ(ids("-entwurf"), (Ids{"tagged", "other"}));  // LIKE ignores ASCII case
  // Each exclusion must hold; other contains Text, so only tagged remains.
  EXPECT_EQ(ids("-Entwurf -Text"), (Ids{"tagged"}));
  // With one: whole tokens in every column, the tags included.
  EXPECT_EQ(ids("Projekt -Entwurf"), (Ids{"prefix"}));
  // A trailing "*" is an ordinary character in the substring test.
  EXPECT_EQ(ids("-Entw*"), (Ids{"tagged", "prefix", "exact", "other"}));
  // Percent and underscore are literal.
  add_note(note("pct", 0, "100% sicher", ""));
  // % is matched literally; only pct's title contains 100%, and pct was added after this line's
  // earlier queries.
  EXPECT_EQ(ids("-100%"), (Ids{"tagged", "prefix", "exact", "other"}));
  // _ is literal too, and no title or text has one, so nothing is dropped.
  EXPECT_EQ(ids("-_"), (Ids{"tagged", "prefix", "exact", "other", "pct"}));
}

// tag: compares the whole name in any letter case, without child tags; * is a wildcard at either
// end. Only live tags match, while -tag: also excludes notes linked to a deleted tag. An empty
// tag: matches nothing.
TEST_F(SearchNotes, TagNames) {
  add_tag("t1", "Arbeit");
  add_tag("t2", "Arbeit Kind", "t1");
  add_tag("t3", "Privat", std::nullopt, /*deleted=*/true);
  NoteRow a = note("a", 3), k = note("k", 2), p = note("p", 1);
  a.tags = {"t1"};
  k.tags = {"t2"};
  p.tags = {"t3"};
  for (const auto& n : {a, k, p, note("none", 0)}) add_note(n);

  struct Case {
    std::string search;
    Ids out;
  } cases[] = {
      {"tag:arbeit", {"a"}},  // that name only, no child tags
      {"tag:Arbeit*", {"a", "k"}},
      {"tag:\"Arbeit Kind\"", {"k"}},
      {"tag:Privat", {}},  // only live tags
      {"-tag:Privat", {"a", "k", "none"}},  // without regard to deleted
      {"-tag:arbeit", {"k", "p", "none"}},
      {"tag:Arbeit* -tag:*Kind", {"a"}},
      {"tag:", {}},
      {"tag:a tag:b", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.search), c.out) << c.search;
}

// A "tag:" value is read by the rule of tag names (NFC, characters that
// show nothing removed), as the tag's name was stored.
TEST_F(SearchNotes, TagValuesFollowTheNameRule) {
  // A decomposed e with a combining acute equals the stored precomposed é after NFC. A zero width
  // space in the value is removed, even inside quotes.
  add_tag("t1", "Caf\u00E9");
  // The zero width joiner in this name is kept by the rule, so the value without it finds nothing.
  // A value of only U+200B becomes empty and matches no tag.
  add_tag("t2", "\u09B0\u200D\u09CD\u09AF\u09BE\u09AC");
  NoteRow c = note("c", 3), b = note("b", 2);
  c.tags = {"t1"};
  b.tags = {"t2"};
  for (const auto& n : {c, b, note("none", 1)}) add_note(n);
  struct Case {
    std::string search;
    Ids out;
  } cases[] = {
      {"tag:cafe\u0301", {"c"}},
      {"tag:Cafe\u0301*", {"c"}},
      {"tag:\"Caf\u00E9\u200B\"", {"c"}},
      {"-tag:cafe\u0301", {"b", "none"}},
      {"tag:\u09B0\u200D\u09CD\u09AF\u09BE\u09AC", {"b"}},
      {"tag:\u09B0\u09CD\u09AF\u09BE\u09AC", {}},
      {"tag:\u200B", {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(ids(cs.search), cs.out) << cs.search;
}

// notebook: and stack: compare whole names in any letter case. * is the only wildcard, while % and
// _ are literal. A deleted notebook or stack never matches. The minus is ignored, so
// -notebook:Proj* acts like notebook:Proj*. Two notebook: terms must both fit the same notebook,
// leaving only Projektideen.
TEST_F(SearchNotes, NotebookAndStackNames) {
  add_stack("s1", "Arbeit");
  add_stack("s2", "Weg", /*deleted=*/true);
  add_notebook("nb2", "Projekte", "s1");
  add_notebook("nb3", "Projektideen", "s2");
  add_notebook("nb4", "100%_sicher");
  add_notebook("nb5", "100xysicher");
  add_notebook("nb6", "Projekt alt", std::nullopt, /*deleted=*/true);
  int64_t t = 10;
  for (const char* nb : {"nb1", "nb2", "nb3", "nb4", "nb5", "nb6"}) {
    NoteRow n = note(std::string("in-") + nb, t--);
    n.notebook = nb;
    add_note(n);
  }
  struct Case {
    std::string search;
    Ids out;
  } cases[] = {
      {"notebook:Projekte", {"in-nb2"}},
      {"notebook:projekte", {"in-nb2"}},
      {"notebook:Proj", {}},
      {"notebook:Proj*", {"in-nb2", "in-nb3"}},
      {"-notebook:Proj*", {"in-nb2", "in-nb3"}},
      {"notebook:100%_sicher", {"in-nb4"}},
      {"notebook:100*sicher", {"in-nb4", "in-nb5"}},
      {"notebook:Proj* notebook:*ideen", {"in-nb3"}},
      {"stack:Arbeit", {"in-nb2"}},
      {"stack:*", {"in-nb2"}},  // the deleted stack is left out
      {"stack:Weg", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.search), c.out) << c.search;
}

TEST_F(SearchNotes, TodoAndReminder) {
  NoteRow open = note("open", 4), done = note("done", 3), both = note("both", 2);
  open.todo_open = 1;
  done.todo_done = 2;
  both.todo_open = 1;
  both.todo_done = 1;
  NoteRow rem = note("rem", 1);
  rem.reminder_at = 77;
  for (const auto& n : {open, done, both, rem}) add_note(n);

  struct Case {
    std::string search;
    Ids out;
  } cases[] = {
      {"todo:true", {"open", "both"}},
      {"todo:yes", {"open", "both"}},
      {"todo:false", {"done", "both"}},
      {"todo:*", {"open", "done", "both"}},
      {"reminder:true", {"rem"}},
      {"reminder:whatever", {"rem"}},
      {"reminder:false", {"open", "done", "both", "rem"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.search), c.out) << c.search;
}

// Zone and clock are pinned so week, month and year cutoffs come out the same anywhere.
// created:week keeps edge, created exactly at monday, and drops fresh, created one unit before, so
// the cutoff is inclusive. A date keeps notes from the start of that day on. An unreadable value,
// even after a valid one, removes the date filter.
TEST_F(SearchNotes, DateTerms) {
  testing::ScopedTz tz("Europe/Berlin");
  ScopedClockOverride clock([] { return int64_t{1710340200000}; });  // Wed 2024-03-13 15:30
  const int64_t monday = 1710111600000;
  NoteRow fresh = note("fresh", monday + 1), edge = note("edge", monday), old = note("old", 5);
  fresh.created_at = monday - 1;
  edge.created_at = monday;
  old.created_at = 1705273200000;  // 2024-01-15 00:00
  for (const auto& n : {fresh, edge, old}) add_note(n);

  struct Case {
    std::string search;
    Ids out;
  } cases[] = {
      {"created:week", {"edge"}},
      {"updated:week", {"fresh", "edge"}},
      {"created:2024-01-15", {"fresh", "edge", "old"}},
      {"created:2024-01-16", {"fresh", "edge"}},
      {"created:year", {"fresh", "edge", "old"}},
      {"created:month", {"fresh", "edge"}},
      {"created:banana", {"fresh", "edge", "old"}},
      {"created:week created:banana", {"fresh", "edge", "old"}},
      {"created:day", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.search), c.out) << c.search;
}

// ReminderAsc puts open reminders first, then notes without one, then done ones: a at 500, then c,
// then b, done at 100.
TEST_F(SearchNotes, Sorts) {
  NoteRow a = note("a", 30, "beta"), b = note("b", 10, "Alpha"), c = note("c", 20, "gamma");
  a.created_at = 1;
  b.created_at = 3;
  c.created_at = 2;
  a.reminder_at = 500;
  b.reminder_at = 100;
  b.reminder_done = true;
  for (const auto& n : {a, b, c}) add_note(n);

  struct Case {
    NoteSort sort;
    Ids out;
  } cases[] = {
      {NoteSort::UpdatedDesc, {"a", "c", "b"}},
      {NoteSort::UpdatedAsc, {"b", "c", "a"}},
      {NoteSort::CreatedDesc, {"b", "c", "a"}},
      {NoteSort::CreatedAsc, {"a", "c", "b"}},
      {NoteSort::TitleAsc, {"b", "a", "c"}},
      {NoteSort::TitleDesc, {"c", "a", "b"}},
      {NoteSort::ReminderAsc, {"a", "c", "b"}},
  };
  for (const auto& cs : cases) {
    NoteQuery q;
    q.sort = cs.sort;
    EXPECT_EQ(ids(q), cs.out) << static_cast<int>(cs.sort);
  }
}

// 5001 bare notes rows come from a recursive CTE; padding to five digits makes the ids sort like
// their numbers. The default limit returns the newest 5000. A limit of 0 returns none, a negative
// limit removes the cap, and one above the count returns all.
TEST_F(SearchNotes, Limits) {
  auto made = conn().exec(
      "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 5001) "
      "INSERT INTO notes(id, notebook_id, created_at, updated_at) "
      "SELECT printf('n%05d', i), 'nb1', i, i FROM seq");
  ASSERT_TRUE(made.ok()) << made.error().text();

  NoteQuery q;
  const auto all = ids(q);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front(), "n05001");
  q.limit = 0;
  EXPECT_TRUE(ids(q).empty());
  q.limit = 2;
  EXPECT_EQ(ids(q), (Ids{"n05001", "n05000"}));
  q.limit = -1;
  EXPECT_EQ(ids(q).size(), 5001u);
  q.limit = 6000;
  EXPECT_EQ(ids(q).size(), 5001u);
}

// With the default sort a search is ranked: the title hit beats the tag hit, which beats the body
// hit, though body is newest. With UpdatedAsc the sort decides, and body, updated last, ends the
// list.
TEST_F(SearchNotes, RelevanceOrder) {
  add_tag("tg", "Angebot");
  NoteRow tagged = note("tag", 1, "Drei", "nichts");
  tagged.tags = {"tg"};
  add_note(note("body", 3, "Eins", "Das Angebot liegt bei"));
  add_note(note("title", 1, "Angebot", "Inhalt"));
  add_note(tagged);
  EXPECT_EQ(ids("Angebot"), (Ids{"title", "tag", "body"}));

  NoteQuery q;
  q.search = "Angebot";
  q.sort = NoteSort::UpdatedAsc;
  const Ids by_update = ids(q);
  ASSERT_EQ(by_update.size(), 3u);
  EXPECT_EQ(by_update.back(), "body");
}

// Each summary field comes from its column. The snippet is cut from the text, an empty share token
// still counts as shared, and tag ids come from the stored list, t2 included though it has no tags
// row. A stored list that is not all strings gives no ids, and 500 characters of text give 160
// plus an ellipsis.
TEST_F(SearchNotes, SummaryMapping) {
  add_tag("t1", "x");
  NoteRow n = note("n", 20, "Titel", "  Erste Zeile\n\n\tzweite   Zeile ");
  n.tags = {"t1", "t2"};
  n.pinned = true;
  n.reminder_at = 123;
  n.reminder_done = true;
  n.share_token = "";
  n.todo_open = 2;
  n.todo_done = 5;
  n.thumbnail = "att-1";
  n.created_at = 7;
  add_note(n);
  NoteRow bad = note("bad", 10, "", std::string(500, 'x'));
  bad.raw_tag_ids = "[\"a\", 1]";
  add_note(bad);

  const auto list = search(NoteQuery{});
  ASSERT_EQ(list.size(), 2u);
  NoteSummary want;
  want.id = "n";
  want.notebook_id = "nb1";
  want.title = "Titel";
  want.snippet = "Erste Zeile zweite Zeile";
  want.tag_ids = {"t1", "t2"};
  want.pinned = true;
  want.reminder_at = 123;
  want.reminder_done = true;
  want.created_at = 7;
  want.updated_at = 20;
  want.thumbnail = "att-1";
  want.todo_open = 2;
  want.todo_done = 5;
  want.shared = true;
  EXPECT_EQ(list[0], want);

  EXPECT_EQ(list[1].tag_ids, std::vector<std::string>{});
  EXPECT_EQ(list[1].snippet, std::string(160, 'x') + "\u2026");
  EXPECT_FALSE(list[1].shared);
  EXPECT_FALSE(list[1].thumbnail.has_value());
  EXPECT_FALSE(list[1].reminder_at.has_value());
  EXPECT_FALSE(list[1].trashed_at.has_value());
}

// A title stored as a blob makes reading the row fail, and the whole search returns a Db error
// instead of skipping the row.
TEST_F(SearchNotes, BadColumnTypeIsADatabaseError) {
  auto made = conn().exec(
      "INSERT INTO notes(id, notebook_id, title, created_at, updated_at) VALUES "
      "('x', 'nb1', X'41', 1, 1)");
  ASSERT_TRUE(made.ok());
  auto result = search_notes(*store_, NoteQuery{});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), StoreError::Kind::Db);
}

// Quotes, semicolons and SQL keywords in the search act as plain characters. Unquoted, notebook:x'
// takes only x' as its value, and the rest become words. intitle: with a lone backslash has no
// tokens and lists both notes.
TEST_F(SearchNotes, InjectionLookingTextIsHarmless) {
  add_notebook("nbq", "x' OR '1'='1");
  NoteRow q = note("quoted", 2, "O'Brien", "\"; DROP TABLE notes; --");
  q.notebook = "nbq";
  add_note(q);
  add_note(note("other", 1, "Anderes", ""));

  struct Case {
    std::string search;
    Ids out;
  } cases[] = {
      {"'); DROP TABLE notes; --", {"quoted"}},  // plain words of the note's text
      {"\" OR 1=1 --", {}},
      {"O'Brien", {"quoted"}},
      {"notebook:\"x' OR '1'='1\"", {"quoted"}},
      {"notebook:x' OR '1'='1", {}},
      {"-\"; DROP TABLE", {"other"}},
      {"tag:\"') OR 1=1 --\"", {}},
      {"intitle:\"\\\"", {"quoted", "other"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.search), c.out) << c.search;
  // Both rows are still there after every query.
  EXPECT_EQ(ids(NoteQuery{}).size(), 2u);
}

// Only white space, U+3000 included, parses to nothing, so all notes are listed as if no text were
// given.
TEST_F(SearchNotes, BlankSearchIsNoSearch) {
  add_note(note("a", 2));
  add_note(note("b", 1));
  NoteQuery q;
  q.search = " \t\u3000 ";
  EXPECT_EQ(ids(q), (Ids{"a", "b"}));
}

// fts_token_test builds the predicate from the database's own tokenizer. Unlike simple_has_tokens,
// it finds tokens in an emoji followed by a letter.
TEST_F(SearchNotes, RealTokenizer) {
  auto test = fts_token_test(conn());
  ASSERT_TRUE(test.ok()) << test.error().text();
  const HasTokens& has_tokens = *test;
  struct Case {
    std::string term;
    bool has;
  } cases[] = {
      {"", false},
      {"-", false},
      {"&", false},
      {"/", false},
      {"- & /", false},
      {"\U0001F600", false},
      {"\"", false},
      {"a", true},
      {"\u00C4", true},
      {"\u00DF", true},
      {"x-y", true},
      {"\u65E5\u672C", true},
      {"\U0001F600a", true},
      {"42", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_tokens(c.term), c.has) << c.term;

  // The same filtering as in TermsWithoutTokensAreLeftOut, now with the real predicate: -, the
  // emoji and -& drop out.
  EXPECT_EQ(build_fts_query(parse_query("Projekt - Plan \U0001F600 -& -x", 0), has_tokens),
            std::optional<std::string>(R"(("Projekt"* AND "Plan"*) NOT "x")"));
}

}  // namespace
}  // namespace pelvarix
