// Times the list header's count and the note list for a common word, a word
// in 1 % of the notes and a `tag:` term, each beside its floor measured in
// the same run: the match rows counted in the full-text table alone, the
// ranked match read alone, and the same tag chosen in the sidebar. The two
// of a pair run in turn. Prints JSON, one case a line; asserts nothing.
//
// Usage: count_timing [--runs R] --store FOLDER [--store FOLDER...]
//   stores made by `pelvarix-datagen --vocab realistic FOLDER N`.
// Build: cmake --build build/test --target count_timing
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/store_bench.h"
#include "bench/timing.h"
#include "core/json/write.h"
#include "core/search/search.h"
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

void run_store(const std::string& folder, int runs, bool last) {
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
  line("count_tag_term_and_common", "count", counted, "floor_match_count", floor_rows, mixed, true);
  std::printf(" }%s\n", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--store" && i + 1 < argc) {
      folders.emplace_back(argv[++i]);
    } else {
      die("usage: count_timing [--runs R] --store FOLDER [--store FOLDER...]");
    }
  }
  if (folders.empty() || runs < 1) die("usage: count_timing [--runs R] --store FOLDER [--store FOLDER...]");
  for (const auto& f : folders) {
    if (!std::filesystem::exists(std::filesystem::path(f) / "tarvellon.db")) die("no store in " + f);
  }
  std::printf("{\"runs\":%d,\"stores\":[\n", runs);
  for (size_t i = 0; i < folders.size(); ++i) run_store(folders[i], runs, i + 1 == folders.size());
  std::printf("]}\n");
  return 0;
}
