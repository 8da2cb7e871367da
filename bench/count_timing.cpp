// Times the list header's count and the note list for a common word, a word
// in 1 % of the notes and a `tag:` term, each beside its floor measured in
// the same run: the match rows counted in the full-text table alone, the
// ranked match read alone, and the same tag chosen in the sidebar. The two
// of a pair run in turn. Then each scope (notebook, stack, tag, the terms
// of a saved search, the trash) with a word: the count and the first 60
// rows, each first after a change and again with the scope's notes kept,
// beside the floors of reading the scope's notes as full-text rowids, the
// match count and the ranked match. Prints JSON, one case a line; asserts
// nothing. Last, the same searches on a second connection, first after a
// commit of the first (a text edit, a note moved), beside the same search
// with what the reader keeps and the bare word; with --after-commit-only
// nothing else.
//
// Usage: count_timing [--runs R] [--after-commit-only] [--reader-mmap BYTES] --store FOLDER [--store FOLDER...]
//   stores made by `pelvarix-datagen --vocab realistic FOLDER N`.
// Build: cmake --build build/test --target count_timing
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench/store_bench.h"
#include "bench/timing.h"
#include "core/json/write.h"
#include "core/search/search.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;
using bench::die;
using bench::need;
using bench::json_text;

namespace {

// Rows read by a statement with one text parameter, every column touched.
int64_t read_all(Store& store, const std::string& sql, const std::string& param) {
  auto st = need(store.conn().prepare_uncached(sql), "prepare");
  st.bind(1, param);
  int64_t rows = 0;
  const int cols = st.column_count();
  for (;;) {
    if (!need(st.step(), "step")) break;
    ++rows;
    for (int c = 0; c < cols; ++c) (void)sqlite3_column_text(st.raw(), c);
  }
  return rows;
}

int64_t first_int(Store& store, const std::string& sql, const std::string& param) {
  auto st = need(store.conn().prepare_uncached(sql), "prepare");
  st.bind(1, param);
  if (!need(st.step(), "step")) return 0;
  return need(st.int64(0), "read");
}

struct Pair {
  bench::Stats a, b;
};

// One untimed run of each, then `runs` timed ones in turn.
Pair measure_pair(int runs, const std::function<void()>& a, const std::function<void()>& b) {
  a();
  b();
  std::vector<double> sa, sb;
  for (int r = 0; r < runs; ++r) {
    sa.push_back(bench::time_ms(a));
    sb.push_back(bench::time_ms(b));
  }
  return {bench::summarize(sa), bench::summarize(sb)};
}

NoteQuery search_for(std::string text) {
  NoteQuery q;
  q.search = std::move(text);
  return q;
}

void line(const char* name, const char* what, int64_t rows, const char* floor_name, int64_t floor_rows,
          const Pair& p, bool last) {
  std::printf("  \"%s\":{\"%s\":{\"rows\":%lld,\"stats\":%s},\"%s\":{\"rows\":%lld,\"stats\":%s},\"ratio\":%.2f}%s\n",
              name, what, static_cast<long long>(rows), bench::to_json(p.a).c_str(), floor_name,
              static_cast<long long>(floor_rows), bench::to_json(p.b).c_str(),
              p.b.median_ms > 0 ? p.a.median_ms / p.b.median_ms : 0.0, last ? "" : ",");
  std::fflush(stdout);
}

// Rows of a statement with the given parameters, read in a tight loop.
int64_t read_rowids(Store& store, const std::string& sql, const std::vector<QueryParam>& params) {
  auto st = need(store.conn().prepare_uncached(sql), "prepare");
  for (size_t i = 0; i < params.size(); ++i) {
    std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, params[i]);
  }
  int64_t rows = 0;
  sqlite3_stmt* raw = st.raw();
  while (sqlite3_step(raw) == SQLITE_ROW) {
    (void)sqlite3_column_int64(raw, 0);
    ++rows;
  }
  return rows;
}

struct Scope {
  std::string name;
  NoteQuery query;  // without the word
  bool exclude_other = false;  // the common word also excludes the other word
};

// A scope with a word: count and first 60 rows, first after a change (the
// listing generation moved: every kept set is read again) and kept,
// beside reading the scope's notes, the match count and the ranked match.
void scope_cases(Store& store, const Scope& scope, const std::string& word_name, const std::string& word,
                 const std::string& other, const HasTokens& has_tokens, int runs, bool last) {
  NoteQuery q = scope.query;
  q.search = q.search ? *q.search + " " + word : word;
  if (scope.exclude_other && word_name == "common") *q.search += " -" + other;
  q.limit = 60;
  const TagIdsOf tag_ids_of = [&](std::string_view pattern, bool with_deleted) {
    auto st = need(store.conn().prepare_uncached("SELECT json_group_array(id) FROM tags WHERE name LIKE ?1 "
                                                 "ESCAPE '\\' AND (?2 OR deleted = 0)"),
                   "prepare");
    st.bind(1, pattern).bind(2, int64_t{with_deleted ? 1 : 0});
    need(st.step(), "step");
    return need(st.text(0), "read");
  };
  const CompiledQuery compiled = compile_note_query(q, now_ms(), has_tokens, tag_ids_of);
  // The statements that read the scope's notes, and the match.
  std::vector<std::pair<std::string, std::vector<QueryParam>>> sets;
  std::string match;
  if (compiled.scoped_match) {
    for (const auto& s : compiled.scoped_match->scopes) sets.emplace_back(s.sql, s.params);
    match = compiled.scoped_match->match.expression;
  } else if (compiled.ranked_match && compiled.ranked_match->trashed) {
    sets.emplace_back(std::string(decisive_fts_rowids(true)), std::vector<QueryParam>{});
    match = compiled.ranked_match->expression;
  } else {
    die(scope.name + ": not a match in a scope");
  }
  // For a tag, also all of the tag's notes without their state (the set
  // the search read before it kept only listed notes).
  std::vector<std::pair<std::string, std::vector<QueryParam>>> all_tagged;
  for (const auto& [sql, params] : sets) {
    const size_t at = sql.find(" WHERE nt.tag_id IN (");
    if (at == std::string::npos) continue;
    all_tagged.emplace_back("SELECT m.fts_rowid FROM note_tags nt CROSS JOIN notes_fts_rows m "
                            "ON m.note_id = nt.note_id" + sql.substr(at),
                            params);
  }
  const std::string count_sql = "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH ?1";
  const std::string ranked_sql = "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY " +
                                 std::string(sort_term(NoteSort::UpdatedDesc, true)) + " LIMIT 60";
  // As a commit that moves a note: every kept set is out of date.
  const auto changed = [&] {
    need(store.conn().exec("UPDATE listing_generation SET n = n + 1 WHERE id = 1"), "listing generation");
  };
  std::vector<double> count_first, count_kept, list_first, list_kept, set_ms, match_ms, ranked_ms, tagged_ms;
  int64_t counted = 0, listed = 0, in_set = 0, matches = 0;
  for (int r = -1; r < runs; ++r) {  // run -1 is not timed
    changed();
    const double cf = bench::time_ms([&] { counted = need(count_notes(store, q), "count_notes"); });
    const double ck = bench::time_ms([&] { counted = need(count_notes(store, q), "count_notes"); });
    changed();
    const auto list = [&] { listed = static_cast<int64_t>(need(search_notes(store, q), "search").size()); };
    const double lf = bench::time_ms(list);
    const double lk = bench::time_ms(list);
    const double sm = bench::time_ms([&] {
      in_set = 0;
      for (const auto& [sql, params] : sets) in_set += read_rowids(store, sql, params);
    });
    const double tm = bench::time_ms([&] {
      for (const auto& [sql, params] : all_tagged) (void)read_rowids(store, sql, params);
    });
    const double mm = bench::time_ms([&] { matches = first_int(store, count_sql, match); });
    const double rm = bench::time_ms([&] { (void)read_all(store, ranked_sql, match); });
    if (r < 0) continue;
    count_first.push_back(cf);
    count_kept.push_back(ck);
    list_first.push_back(lf);
    list_kept.push_back(lk);
    set_ms.push_back(sm);
    match_ms.push_back(mm);
    ranked_ms.push_back(rm);
    tagged_ms.push_back(tm);
  }
  const auto med = [](const std::vector<double>& v) { return bench::summarize(v).median_ms; };
  const double count_floor = med(set_ms) + med(match_ms), list_floor = med(set_ms) + med(ranked_ms);
  std::printf("  \"scope_%s_%s\":{\"search\":%s,\"count\":%lld,\"listed\":%lld,\"scope_notes\":%lld,"
              "\"matches\":%lld,\"ms\":{\"count_first\":%.2f,\"count_kept\":%.2f,\"list_first\":%.2f,"
              "\"list_kept\":%.2f,\"floor_scope_set\":%.2f,\"floor_match_count\":%.2f,\"floor_ranked_60\":%.2f,"
              "\"tag_all_notes\":%.2f},"
              "\"ratio_count\":%.2f,\"ratio_list\":%.2f}%s\n",
              scope.name.c_str(), word_name.c_str(), json_text(q.search.value_or("")).c_str(),
              static_cast<long long>(counted), static_cast<long long>(listed), static_cast<long long>(in_set),
              static_cast<long long>(matches), med(count_first), med(count_kept), med(list_first), med(list_kept),
              med(set_ms), med(match_ms), med(ranked_ms), all_tagged.empty() ? 0.0 : med(tagged_ms),
              med(count_first) / count_floor,
              med(list_first) / list_floor, last ? "" : ",");
  std::fflush(stdout);
}

// A search on a reader after another connection's commit: a text edit of a
// note, and a note moved to another notebook. Each beside the same search
// again with what the reader keeps (as while typing) and the bare word
// alone, also kept: the count and the first 60 rows.
struct Commits {
  Store& writer;
  std::string note_id;  // edited and moved
  std::string home, away;  // its notebook and the other one
  std::string content;
  int64_t edits = 0;
  bool moved = false;

  void text_edit() {
    NotePatch p;
    p.content = content + "<p>" + std::to_string(++edits) + "</p>";
    need(update_note(writer, note_id, p), "update_note");
  }
  void move() {
    NotePatch p;
    p.notebook_id = moved ? home : away;
    moved = !moved;
    need(update_note(writer, note_id, p), "update_note");
  }
};

void after_commit_cases(Store& reader, Commits& commits, const Scope& scope, const std::string& word_name,
                        const std::string& word, int runs, bool last) {
  NoteQuery q = scope.query;
  q.search = q.search ? *q.search + " " + word : word;
  NoteQuery bare = search_for(word);
  std::vector<double> count_edit, list_edit, count_move, list_move, count_kept, list_kept, bare_count, bare_list,
      bare_count_edit, bare_list_edit;
  int64_t counted = 0, listed = 0, bare_counted = 0;
  const auto count = [&] { counted = need(count_notes(reader, q), "count_notes"); };
  const auto list = [&] {
    NoteQuery l = q;
    l.limit = 60;
    listed = static_cast<int64_t>(need(search_notes(reader, l), "search").size());
  };
  const auto count_bare = [&] { bare_counted = need(count_notes(reader, bare), "count_notes"); };
  const auto list_bare = [&] {
    NoteQuery l = bare;
    l.limit = 60;
    (void)need(search_notes(reader, l), "search");
  };
  int64_t reads_after_edit = 0;
  for (int r = -1; r < runs; ++r) {  // run -1 is not timed
    const int64_t reads = reader.kept_rowid_reads();
    commits.text_edit();
    const double ce = bench::time_ms(count);
    commits.text_edit();
    const double le = bench::time_ms(list);
    if (r >= 0) reads_after_edit += reader.kept_rowid_reads() - reads;
    commits.move();
    const double cm = bench::time_ms(count);
    commits.move();
    const double lm = bench::time_ms(list);
    commits.text_edit();
    const double be = bench::time_ms(count_bare);
    commits.text_edit();
    const double ble = bench::time_ms(list_bare);
    count_bare();
    list_bare();
    const double ck = bench::time_ms(count);
    const double lk = bench::time_ms(list);
    const double bc = bench::time_ms(count_bare);
    const double bl = bench::time_ms(list_bare);
    if (r < 0) continue;
    count_edit.push_back(ce);
    list_edit.push_back(le);
    count_move.push_back(cm);
    list_move.push_back(lm);
    count_kept.push_back(ck);
    list_kept.push_back(lk);
    bare_count.push_back(bc);
    bare_list.push_back(bl);
    bare_count_edit.push_back(be);
    bare_list_edit.push_back(ble);
  }
  const auto med = [](const std::vector<double>& v) { return bench::summarize(v).median_ms; };
  std::printf("  \"after_commit_%s_%s\":{\"search\":%s,\"count\":%lld,\"listed\":%lld,\"bare_count\":%lld,"
              "\"ms\":{\"count_after_edit\":%.2f,\"count_after_move\":%.2f,\"count_kept\":%.2f,"
              "\"count_bare_word\":%.2f,\"count_bare_word_after_edit\":%.2f,\"list_after_edit\":%.2f,\"list_after_move\":%.2f,\"list_kept\":%.2f,"
              "\"list_bare_word\":%.2f,\"list_bare_word_after_edit\":%.2f},\"set_reads_after_edits\":%lld}%s\n",
              scope.name.c_str(), word_name.c_str(), json_text(q.search.value_or("")).c_str(),
              static_cast<long long>(counted), static_cast<long long>(listed), static_cast<long long>(bare_counted),
              med(count_edit), med(count_move), med(count_kept), med(bare_count), med(bare_count_edit), med(list_edit),
              med(list_move), med(list_kept), med(bare_list), med(bare_list_edit), static_cast<long long>(reads_after_edit), last ? "" : ",");
  std::fflush(stdout);
}

// One text column of the first row of a statement without parameters.
std::string first_text(Store& store, const std::string& sql) {
  auto st = need(store.conn().prepare_uncached(sql), "prepare");
  if (!need(st.step(), "step")) die("no row: " + sql);
  return need(st.text(0), "read");
}

void run_store(const std::string& folder, int runs, bool after_commit_only, const std::optional<int64_t>& reader_mmap,
               bool last) {
  Store store = need(Store::open(folder), "open");
  const auto words = need(datagen::pick_search_words(store), "search words");
  if (words.rows == 0) die(folder + ": the store has no notes");
  // The tag of the live notes nearest to 5,000 notes.
  std::string tag_id, tag_name;
  int64_t tag_notes = 0;
  {
    auto st = need(store.conn().prepare_uncached(
                       "SELECT nt.tag_id, t.name, COUNT(*) c FROM note_tags nt JOIN notes n ON n.id = nt.note_id "
                       "JOIN tags t ON t.id = nt.tag_id WHERE n.deleted = 0 AND n.trashed_at IS NULL "
                       "AND NOT EXISTS (SELECT 1 FROM tags c WHERE c.parent_id = t.id AND c.deleted = 0) "
                       "GROUP BY nt.tag_id ORDER BY abs(c - 5000), nt.tag_id LIMIT 1"),
                   "prepare");
    if (!need(st.step(), "step")) die(folder + ": no tagged notes");
    tag_id = need(st.text(0), "read");
    tag_name = need(st.text(1), "read");
    tag_notes = need(st.int64(2), "read");
  }
  std::printf(" {\"store\":%s,\"notes\":%lld,\"common\":[%s,%lld],\"onePercent\":[%s,%lld],\"tag\":[%s,%lld],\n",
              json_text(folder).c_str(), static_cast<long long>(words.rows), json_text(words.common.word).c_str(),
              static_cast<long long>(words.common.docs), json_text(words.one_percent.word).c_str(),
              static_cast<long long>(words.one_percent.docs), json_text(tag_name).c_str(),
              static_cast<long long>(tag_notes));

  const HasTokens has_tokens = need(fts_token_test(store.conn()), "tokenizer");
  const std::string count_sql = "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH ?1";
  const std::string ranked_sql = "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY " +
                                 std::string(sort_term(NoteSort::UpdatedDesc, true)) + " LIMIT 5000";
  const std::pair<const char*, std::string> searched[] = {{"common", words.common.word},
                                                          {"one_percent", words.one_percent.word}};
  for (const auto& [name, word] : searched) {
    if (after_commit_only) break;
    const NoteQuery q = search_for(word);
    const std::string match = *build_fts_query(parse_query(word, now_ms()), has_tokens);
    int64_t counted = 0, floor_rows = 0;
    const Pair count = measure_pair(
        runs, [&] { counted = need(count_notes(store, q), "count_notes"); },
        [&] { floor_rows = first_int(store, count_sql, match); });
    line((std::string("count_") + name).c_str(), "count", counted, "floor_match_count", floor_rows, count, false);
    int64_t listed = 0, ranked_rows = 0;
    const Pair list = measure_pair(
        runs, [&] { listed = static_cast<int64_t>(need(search_notes(store, q), "search_notes").size()); },
        [&] { ranked_rows = read_all(store, ranked_sql, match); });
    line((std::string("list_") + name).c_str(), "list", listed, "floor_ranked_match", ranked_rows, list, false);
  }

  const NoteQuery typed = search_for("tag:\"" + tag_name + "\"");
  if (!after_commit_only) {
    NoteQuery view;
    view.tag_id = tag_id;
    int64_t typed_rows = 0, view_rows = 0;
    const Pair tag_list = measure_pair(
        runs, [&] { typed_rows = static_cast<int64_t>(need(search_notes(store, typed), "search_notes").size()); },
        [&] { view_rows = static_cast<int64_t>(need(search_notes(store, view), "search_notes").size()); });
    line("list_tag_term", "list", typed_rows, "floor_sidebar_tag", view_rows, tag_list, false);
    const Pair tag_count = measure_pair(
        runs, [&] { typed_rows = need(count_notes(store, typed), "count_notes"); },
        [&] { view_rows = need(count_notes(store, view), "count_notes"); });
    line("count_tag_term", "count", typed_rows, "floor_sidebar_tag_count", view_rows, tag_count, false);

    // A word with a view or a "tag:" term: each match's note is looked up.
    const NoteQuery tag_and_word = search_for(typed.search.value() + " " + words.common.word);
    const std::string match = *build_fts_query(parse_query(words.common.word, now_ms()), has_tokens);
    int64_t counted = 0, floor_rows = 0;
    const Pair mixed = measure_pair(
        runs, [&] { counted = need(count_notes(store, tag_and_word), "count_notes"); },
        [&] { floor_rows = first_int(store, count_sql, match); });
    line("count_tag_term_and_common", "count", counted, "floor_match_count", floor_rows, mixed, false);
  }

  // The notebook of most live notes (an inbox), one near 1 % of them, the
  // stack of most notes, and the tag above.
  constexpr const char* kNotebookBySize =
      "SELECT nb.id, nb.name FROM notebooks nb JOIN notes n ON n.notebook_id = nb.id WHERE nb.deleted = 0 "
      "AND n.deleted = 0 AND n.trashed_at IS NULL GROUP BY nb.id ";
  const std::string big_notebook = first_text(store, std::string(kNotebookBySize) + "ORDER BY count(*) DESC, nb.id");
  const std::string big_notebook_name =
      first_text(store, "SELECT name FROM notebooks WHERE id = '" + big_notebook + "'");
  const std::string small_notebook = first_text(
      store, std::string(kNotebookBySize) + "ORDER BY abs(count(*) - " + std::to_string(words.rows / 100) + "), nb.id");
  const std::string big_stack = first_text(
      store, "SELECT nb.stack_id FROM notebooks nb JOIN notes n ON n.notebook_id = nb.id WHERE nb.deleted = 0 "
             "AND nb.stack_id IS NOT NULL AND n.deleted = 0 AND n.trashed_at IS NULL GROUP BY nb.stack_id "
             "ORDER BY count(*) DESC, nb.stack_id");
  const std::string big_stack_name = first_text(store, "SELECT name FROM stacks WHERE id = '" + big_stack + "'");
  std::vector<Scope> scopes;
  scopes.push_back({"notebook_big", {}});
  scopes.back().query.notebook_id = big_notebook;
  scopes.push_back({"notebook_small", {}});
  scopes.back().query.notebook_id = small_notebook;
  scopes.push_back({"stack", {}});
  scopes.back().query.stack_id = big_stack;
  scopes.push_back({"tag", {}});
  scopes.back().query.tag_id = tag_id;
  scopes.push_back({"saved_notebook", search_for("notebook:\"" + big_notebook_name + "\""), true});
  scopes.push_back({"saved_stack", search_for("stack:\"" + big_stack_name + "\"")});
  scopes.push_back({"saved_tag", search_for("tag:\"" + tag_name + "\"")});
  scopes.push_back({"trash", {}});
  scopes.back().query.trashed = true;
  for (size_t i = 0; i < scopes.size() && !after_commit_only; ++i) {
    for (const auto& [name, word] : searched) {
      scope_cases(store, scopes[i], name, word, words.one_percent.word, has_tokens, runs, false);
    }
  }

  // The reader searches; the store above commits. The note edited and moved
  // is the inbox's most recent one.
  Store reader = need(Store::open_reader(folder), "open reader");
  if (reader_mmap) need(reader.conn().exec("PRAGMA mmap_size = " + std::to_string(*reader_mmap)), "mmap_size");
  Commits commits{store, {}, big_notebook, small_notebook, {}};
  commits.note_id = first_text(store, "SELECT id FROM notes WHERE notebook_id = '" + big_notebook +
                                          "' AND deleted = 0 AND trashed_at IS NULL ORDER BY updated_at DESC");
  commits.content = first_text(store, "SELECT content FROM notes WHERE id = '" + commits.note_id + "'");
  scopes.insert(scopes.begin(), Scope{"bare_word", {}});
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (scopes[i].name == "saved_notebook" || scopes[i].name == "saved_stack") continue;
    for (const auto& [name, word] : searched) {
      after_commit_cases(reader, commits, scopes[i], name, word, runs,
                         i + 1 == scopes.size() && std::string(name) == "one_percent");
    }
  }
  // The edited note as it was.
  NotePatch back;
  back.content = commits.content;
  if (commits.moved) back.notebook_id = commits.home;
  need(update_note(store, commits.note_id, back), "update_note");
  std::printf(" }%s\n", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: count_timing [--runs R] [--after-commit-only] [--reader-mmap BYTES] --store FOLDER [--store FOLDER...]";
  int runs = 15;
  bool after_commit_only = false;
  std::optional<int64_t> reader_mmap;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--after-commit-only") {
      after_commit_only = true;
    } else if (a == "--reader-mmap" && i + 1 < argc) {
      reader_mmap = std::atoll(argv[++i]);
    } else if (a == "--store" && i + 1 < argc) {
      folders.emplace_back(argv[++i]);
    } else {
      die(usage);
    }
  }
  if (folders.empty() || runs < 1) die(usage);
  for (const auto& f : folders) {
    if (!std::filesystem::exists(std::filesystem::path(f) / "tarvellon.db")) die("no store in " + f);
  }
  std::printf("{\"runs\":%d,\"stores\":[\n", runs);
  for (size_t i = 0; i < folders.size(); ++i) run_store(folders[i], runs, after_commit_only, reader_mmap, i + 1 == folders.size());
  std::printf("]}\n");
  return 0;
}
