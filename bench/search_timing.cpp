// Times the note list queries, note opens, counts and update_note, each
// search next to its SQLite floor (the bare full-text match and the match
// sorted by the list's ranking) and each fixed view next to the same rows
// read by one SELECT. Prints JSON, one case a line; asserts nothing.
//
// Usage: search_timing [--vocab small|realistic|both] [--notes N] [--runs R]
//        search_timing [--runs R] --store FOLDER [--store FOLDER...]
//        search_timing [NOTES] [RUNS] [FOLDER]          (the older form)
//   default: both vocabularies, 100,000 notes, 30 runs, fresh temporary
//   stores (generating one takes about two minutes). With --store, stores
//   made by `pelvarix-datagen [--vocab V] FOLDER N` are measured as they
//   are; their vocabulary is told by the number of indexed words.
// Build: cmake --build build/test --target search_timing
// Run:   build/test/bench/search_timing --notes 100000
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/store_bench.h"
#include "bench/timing.h"
#include "core/json/write.h"
#include "core/search/search.h"
#include "core/store/lists.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;
using bench::die;
using bench::need;
using bench::json_text;

namespace {

// One untimed run, then `runs` timed ones.
bench::Stats measure(int runs, const std::function<void()>& fn) {
  // The first call is kept out of the samples, so any first-time cost it pays is not counted; the
  // summary covers exactly `runs` timed calls.
  fn();
  std::vector<double> samples;
  for (int r = 0; r < runs; ++r) samples.push_back(bench::time_ms(fn));
  return bench::summarize(samples);
}

// Each timing is paired with its row count, so a reader can see how many rows a time covers.
std::string timed(size_t rows, const bench::Stats& s) {
  return "{\"rows\":" + std::to_string(rows) + ",\"stats\":" + bench::to_json(s) + "}";
}

// SQLite parameters are numbered from 1, so element i binds to ?(i+1); std::visit picks the bind
// overload for whichever type the QueryParam holds.
void bind_all(db::Statement& st, const std::vector<QueryParam>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, params[i]);
  }
}

// Steps through every row and touches every column: what any reader of
// these rows pays at least.
size_t read_all(db::Connection& conn, const std::string& sql, const std::vector<QueryParam>& params) {
  auto st = need(conn.prepare_uncached(sql), "prepare");
  bind_all(st, params);
  size_t rows = 0;
  const int cols = st.column_count();
  for (;;) {
    // step's value is false once the rows run out, which ends the loop.
    if (!need(st.step(), "step")) break;
    ++rows;
    // Asking for each column's text and byte length makes SQLite produce every value, so this
    // floor includes the conversion work any real reader would also pay.
    for (int c = 0; c < cols; ++c) {
      (void)sqlite3_column_text(st.raw(), c);
      (void)sqlite3_column_bytes(st.raw(), c);
    }
  }
  return rows;
}

struct Case {
  std::string name;
  NoteQuery q;
};

// Only the search text is set; every other filter stays at its default.
NoteQuery search_for(std::string text) {
  NoteQuery q;
  q.search = std::move(text);
  return q;
}

// Only the fields that are set get written, so each printed query shows just the filters its case
// uses; trashed appears only when it is true.
std::string query_json(const NoteQuery& q) {
  std::string out;
  json::ObjectWriter w(out);
  if (q.search) w.field("search", *q.search);
  if (q.notebook_id) w.field("notebookId", *q.notebook_id);
  if (q.stack_id) w.field("stackId", *q.stack_id);
  if (q.tag_id) w.field("tagId", *q.tag_id);
  if (q.trashed) w.field("trashed", true);
  if (q.limit) w.field("limit", *q.limit);
  return out;
}

// The biggest group of a "key, count" SELECT.
std::optional<std::pair<std::string, int64_t>> biggest(Store& store, const char* sql) {
  // A SELECT with no rows gives nullopt, for example when no notebook belongs to a stack, and
  // callers then leave out that case. Column 0 is read as text and column 1 as an integer.
  auto st = need(store.conn().prepare_uncached(sql), "prepare");
  if (!need(st.step(), "step")) return std::nullopt;
  return std::make_pair(need(st.text(0), "read"), need(st.int64(1), "read"));
}

// Words are split at single spaces; with "Projekt Plan Mai" and n = 2 the output is "Projekt
// Plan". When no space is left, find returns npos and min clamps it to the title's end. Two spaces
// in a row give an empty word.
std::string first_words(const std::string& title, int n) {
  std::string out;
  int words = 0;
  for (size_t i = 0; i < title.size() && words < n;) {
    const size_t end = std::min(title.find(' ', i), title.size());
    if (words++) out.push_back(' ');
    out += title.substr(i, end - i);
    i = end + 1;
  }
  return out;
}

void run_store(Store& store, const char* origin, int64_t generated_ms, int runs, bool last) {
  const auto words = need(datagen::pick_search_words(store), "search words");
  if (words.rows == 0) die(std::string(origin) + ": the store has no notes");
  // The small vocabulary has some three hundred words, the realistic one tens of thousands.
  const bool small = words.terms < 5000;
  std::printf(" {\"store\":%s,\"vocab\":\"%s\",\"notes\":%lld,\"terms\":%lld,\"generateMs\":%lld,\n",
              json_text(origin).c_str(), small ? "small" : "realistic", static_cast<long long>(words.rows),
              static_cast<long long>(words.terms), static_cast<long long>(generated_ms));
  std::printf("  \"words\":{\"common\":[%s,%lld],\"onePercent\":[%s,%lld],\"rare\":[%s,%lld]},\n",
              json_text(words.common.word).c_str(), static_cast<long long>(words.common.docs),
              json_text(words.one_percent.word).c_str(), static_cast<long long>(words.one_percent.docs),
              json_text(words.rare.word).c_str(), static_cast<long long>(words.rare.docs));

  // Ties are broken by id, so the same store always yields the same notebook, tag and stack.
  const auto nb = biggest(store,
                          "SELECT notebook_id, COUNT(*) c FROM notes WHERE deleted = 0 AND trashed_at IS NULL "
                          "GROUP BY notebook_id ORDER BY c DESC, notebook_id LIMIT 1");
  const auto tag = biggest(store,
                           "SELECT nt.tag_id, COUNT(*) c FROM note_tags nt JOIN notes n ON n.id = nt.note_id "
                           "WHERE n.deleted = 0 AND n.trashed_at IS NULL GROUP BY nt.tag_id ORDER BY c DESC, "
                           "nt.tag_id LIMIT 1");
  const auto stack = biggest(store,
                             "SELECT nb.stack_id, COUNT(*) c FROM notes n JOIN notebooks nb ON nb.id = n.notebook_id "
                             "WHERE n.deleted = 0 AND n.trashed_at IS NULL AND nb.stack_id IS NOT NULL "
                             "GROUP BY nb.stack_id ORDER BY c DESC, nb.stack_id LIMIT 1");
  // A tag of some thirteen hundred notes beside the biggest one.
  const auto small_tag = biggest(store,
                                 "SELECT nt.tag_id, COUNT(*) c FROM note_tags nt JOIN notes n ON n.id = nt.note_id "
                                 "WHERE n.deleted = 0 AND n.trashed_at IS NULL GROUP BY nt.tag_id "
                                 "ORDER BY abs(c - 1300), nt.tag_id LIMIT 1");
  // Reads a tag's name so the tag cases can type it into the search field; an unknown id ends the
  // run.
  const auto tag_name = [&](const std::string& id) {
    auto st = need(store.conn().prepare_uncached("SELECT name FROM tags WHERE id = ?1"), "prepare");
    st.bind(1, id);
    if (!need(st.step(), "step")) die("tag not found: " + id);
    return need(st.text(0), "read");
  };
  // LIKE '% % %' needs two spaces, so only titles of at least three words qualify, and OFFSET 500
  // takes the 501st one by rowid. If fewer such notes exist, the result is nullopt and the phrase
  // case is dropped.
  const auto phrase_title = biggest(store,
                                    "SELECT title, rowid FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND "
                                    "title LIKE '% % %' ORDER BY rowid LIMIT 1 OFFSET 500");

  std::vector<Case> cases;
  // Each fixed view is built by running `fill` on a fresh NoteQuery and is stored under `name`.
  const auto view = [&](const char* name, auto&& fill) {
    NoteQuery q;
    fill(q);
    cases.push_back({name, std::move(q)});
  };
  view("default_list", [](NoteQuery&) {});
  if (nb) view("notebook", [&](NoteQuery& q) { q.notebook_id = nb->first; });
  if (stack) view("stack", [&](NoteQuery& q) { q.stack_id = stack->first; });
  if (tag) view("tag", [&](NoteQuery& q) { q.tag_id = tag->first; });
  if (small_tag) view("tag_small", [&](NoteQuery& q) { q.tag_id = small_tag->first; });
  view("trash", [](NoteQuery& q) { q.trashed = true; });
  view("limit_1", [](NoteQuery& q) { q.limit = 1; });
  view("limit_30", [](NoteQuery& q) { q.limit = 30; });
  // The cases before this index get the one-SELECT floor and those after it get the full-text
  // floors, so every search case must be appended after this point.
  const size_t views = cases.size();
  if (small) {
    // The queries of earlier reports.
    cases.push_back({"one_word", search_for("Rechnung")});
    cases.push_back({"two_words", search_for("Rechnung Kunde")});
    cases.push_back({"prefix_1", search_for("B")});
    cases.push_back({"prefix_2", search_for("Be")});
    cases.push_back({"prefix_3", search_for("Bes")});
    cases.push_back({"prefix_5", search_for("Bespr")});
    cases.push_back({"phrase", search_for("\"Projekt Plan\"")});
    cases.push_back({"any", search_for("any: Rechnung Vertrag")});
    cases.push_back({"exclusion_alone", search_for("-Rechnung")});
  } else {
    const std::string& common = words.common.word;
    const std::string& one = words.one_percent.word;
    cases.push_back({"word_90pct", search_for(common)});
    cases.push_back({"word_1pct", search_for(one)});
    cases.push_back({"word_rare", search_for(words.rare.word)});
    cases.push_back({"two_words", search_for(one + " " + common)});
    // The one- and two-letter prefixes come from the common word and the three-letter prefix from
    // the one-percent word; substr just returns a shorter string when a word is shorter than that.
    cases.push_back({"prefix_1", search_for(common.substr(0, 1))});
    cases.push_back({"prefix_2", search_for(common.substr(0, 2))});
    cases.push_back({"prefix_3", search_for(one.substr(0, 3))});
    if (phrase_title) cases.push_back({"phrase", search_for("\"" + first_words(phrase_title->first, 2) + "\"")});
    cases.push_back({"any", search_for("any: " + one + " " + words.rare.word)});
    cases.push_back({"exclusion_alone", search_for("-" + one)});
  }
  // The same tags typed into the search field.
  if (tag) cases.push_back({"tag_term", search_for("tag:\"" + tag_name(tag->first) + "\"")});
  if (small_tag) cases.push_back({"tag_term_small", search_for("tag:\"" + tag_name(small_tag->first) + "\"")});
  // This search has field filters and no words; whether its full-text floors are printed depends
  // on build_fts_query returning a match.
  cases.push_back({"filters_alone", search_for(small ? "todo:true created:year-5 notebook:Notizbuch*"
                                                     : "todo:true created:year-5 notebook:Eingang")});

  // The token test runs once, and its result is shared by compile_note_query and build_fts_query.
  const HasTokens has_tokens = need(fts_token_test(store.conn()), "tokenizer");
  // The ranked floor orders by the same sort term the list uses for UpdatedDesc and stops at 5000
  // rows.
  const std::string ranked_sql = "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY " +
                                 std::string(sort_term(NoteSort::UpdatedDesc, true)) + " LIMIT 5000";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    size_t rows = 0;
    // `rows` keeps the count from the last run, the same query each time.
    const auto query = measure(runs, [&] { rows = need(search_notes(store, c.q), "search_notes").size(); });
    std::string line = "  \"" + c.name + "\":{\"query\":" + query_json(c.q) + ",\"list\":" + timed(rows, query);
    if (i < views) {
      // The same rows and columns from one SELECT.
      const CompiledQuery compiled = compile_note_query(c.q, now_ms(), has_tokens);
      size_t floor_rows = 0;
      const auto floor = measure(runs, [&] { floor_rows = read_all(store.conn(), compiled.sql, compiled.params); });
      line += ",\"floor_one_select\":" + timed(floor_rows, floor);
    } else if (const auto match = build_fts_query(parse_query(*c.q.search, now_ms()), has_tokens)) {
      size_t bare_rows = 0, ranked_rows = 0;
      const std::vector<QueryParam> params{*match};
      const std::string bare_sql = "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1";
      const auto bare = measure(runs, [&] { bare_rows = read_all(store.conn(), bare_sql, params); });
      const auto ranked = measure(runs, [&] { ranked_rows = read_all(store.conn(), ranked_sql, params); });
      line += ",\"match\":" + json_text(*match) + ",\"floor_match\":" + timed(bare_rows, bare) +
              ",\"floor_ranked\":" + timed(ranked_rows, ranked);
    }
    // Every case line ends with a comma because the note-open, counts and update_note entries
    // always follow.
    std::printf("%s},\n", line.c_str());
    std::fflush(stdout);
  }

  // Note opens: the note read and its backlinks, as the editor asks for them.
  const auto open = [&](const std::string& id) {
    // A missing note ends the run; the value returned is the number of backlinks, which becomes
    // the rows figure.
    if (!need(get_note(store, id), "get_note")) die("note not found: " + id);
    return need(backlinks(store, id), "backlinks").size();
  };
  const auto linked = need(datagen::link_targets(store), "link targets");
  // These use index 0 and the middle index of the list from link_targets.
  const std::pair<const char*, size_t> opens[] = {{"note_open_most_linked", 0},
                                                  {"note_open_typical_linked", linked.size() / 2}};
  for (const auto& [name, at] : opens) {
    // An empty link list fails both checks (0 >= 0), so both note-open cases are skipped.
    if (at >= linked.size()) continue;
    size_t rows = 0;
    const auto stats = measure(runs, [&] { rows = open(linked[at].first); });
    std::printf("  \"%s\":{\"backlinks\":%s},\n", name, timed(rows, stats).c_str());
  }
  {
    // Different notes one after another, down the default list.
    NoteQuery q;
    // Setting limit = runs gives up to `runs` different notes, each timed once with no untimed run
    // first; `rows` sums their backlinks.
    q.limit = runs;
    const auto list = need(search_notes(store, q), "search_notes");
    std::vector<double> samples;
    size_t rows = 0;
    for (const auto& s : list) samples.push_back(bench::time_ms([&] { rows += open(s.id); }));
    std::printf("  \"note_open_consecutive\":{\"backlinks\":%s},\n", timed(rows, bench::summarize(samples)).c_str());
  }

  const auto count_stats = measure(runs, [&] { need(counts(store), "counts"); });
  std::vector<double> update_samples;
  datagen::TextMaker text(11);
  const auto ids = need(datagen::describe(store), "describe").note_ids;
  for (int r = 0; r < runs; ++r) {
    NotePatch p;
    p.content = text.note_html(3000, false);
    // Multiplying by 104729 scatters the updated notes over the whole store instead of taking
    // neighbouring ids.
    const std::string& id = ids[(static_cast<size_t>(r) * 104729) % ids.size()];
    update_samples.push_back(bench::time_ms([&] { need(update_note(store, id, p), "update_note"); }));
  }
  // Only the last store's object has no trailing comma, which keeps the "stores" array valid JSON.
  std::printf("  \"counts\":%s,\n  \"update_note\":%s\n }%s\n", bench::to_json(count_stats).c_str(),
              bench::to_json(bench::summarize(update_samples)).c_str(), last ? "" : ",");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t notes = 100000;
  int runs = 30;
  std::vector<datagen::Vocab> vocabs = {datagen::Vocab::Small, datagen::Vocab::Realistic};
  std::vector<std::string> folders;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag given as the last argument has no value, so it falls through to the "--" check and
    // stops with the usage line.
    const bool has_value = i + 1 < argc;
    if (a == "--vocab" && has_value) {
      const std::string v = argv[++i];
      if (v == "both") {
        vocabs = {datagen::Vocab::Small, datagen::Vocab::Realistic};
      } else if (auto one = datagen::parse_vocab(v)) {
        vocabs = {*one};
      } else {
        die("unknown vocabulary: " + v + " (small, realistic or both)");
      }
    } else if (a == "--notes" && has_value) {
      notes = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--runs" && has_value) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--store" && has_value) {
      folders.emplace_back(argv[++i]);
    } else if (a.rfind("--", 0) == 0) {
      die("usage: search_timing [--vocab small|realistic|both] [--notes N] [--runs R] [--store FOLDER...]");
    } else {
      positional.push_back(a);
    }
  }
  // The older form: NOTES RUNS FOLDER, the small vocabulary.
  if (!positional.empty()) {
    notes = std::strtoll(positional[0].c_str(), nullptr, 10);
    vocabs = {datagen::Vocab::Small};
  }
  if (positional.size() > 1) runs = std::atoi(positional[1].c_str());
  if (positional.size() > 2) folders.push_back(positional[2]);
  // Checked after all parsing: atoi returns 0 for text that is not a number, so such a value also
  // stops here.
  if (runs < 1) die("RUNS must be at least 1");

  std::printf("{\"runs\":%d,\"stores\":[\n", runs);
  if (!folders.empty()) {
    for (size_t i = 0; i < folders.size(); ++i) {
      // A folder counts as a store only if it holds tarvellon.db.
      if (!std::filesystem::exists(std::filesystem::path(folders[i]) / "tarvellon.db"))
        die("no store in " + folders[i]);
      auto store = need(Store::open(folders[i]), "open");
      // Stores that already exist report 0 as their generation time.
      run_store(store, folders[i].c_str(), 0, runs, i + 1 == folders.size());
    }
  } else {
    for (size_t i = 0; i < vocabs.size(); ++i) {
      bench::ScratchDir scratch;
      auto store = need(Store::open(scratch.path()), "open");
      datagen::Shape shape;
      shape.notes = notes;
      shape.vocab = vocabs[i];
      // Generation is timed once and printed as generateMs; it is not part of any measured case.
      const double ms = bench::time_ms([&] { need(datagen::generate(store, shape), "generate"); });
      const std::string origin = std::string("generated:") + datagen::vocab_name(vocabs[i]);
      run_store(store, origin.c_str(), static_cast<int64_t>(ms), runs, i + 1 == vocabs.size());
    }
  }
  std::printf("]}\n");
  return 0;
}
