// Times the sidebar counts on stores of different sizes (next to the full
// count they replace), and new tags: one note given 10,000 new tags, and
// 5,000 notes given one new tag each, through the store and through an
// ENEX import. The stores are filled with SQL (notes in 40 notebooks, two
// of 2,000 tags on each, some pinned, trashed, with reminders), which the
// count triggers see like any other write. On each store also a tag chosen
// in the sidebar against the same tag typed as "tag:". With --realistic,
// the new tags also on generated stores of 100,000 notes (made once in that
// folder and kept there). Prints JSON; asserts nothing.
//
// Usage: tags_counts_timing [--sizes 10000,100000,300000] [--runs R]
//                           [--realistic FOLDER] [--new-tags-only]
// Build: cmake --build build/test --target tags_counts_timing
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/store_bench.h"
#include "bench/timing.h"
#include "core/enex/import.h"
#include "core/search/search.h"
#include "core/store/hierarchy.h"
#include "core/store/lists.h"
#include "core/store/notes.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;
using bench::die;
using bench::need;
namespace fs = std::filesystem;

namespace {

// The figures as plain statements over the notes compute them.
void full_count(Store& store) {
  for (const char* sql :
       {"SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL",
        "SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NOT NULL",
        "SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND reminder_at IS NOT NULL AND "
        "reminder_done = 0",
        "SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND pinned = 1",
        "SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND share_token IS NOT NULL",
        "SELECT notebook_id, count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL GROUP BY notebook_id",
        "SELECT nt.tag_id, count(*) FROM note_tags nt JOIN notes n ON n.id = nt.note_id WHERE n.deleted = 0 AND "
        "n.trashed_at IS NULL GROUP BY nt.tag_id"}) {
    auto st = need(store.conn().prepare(sql), "prepare");
    while (need(st.step(), "step")) {
    }
  }
}

void fill(Store& store, int64_t notes) {
  const std::string n = std::to_string(notes);
  need(atomically(store, [&]() -> StoreStatus {
         return store.conn().exec(
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 40) "
             "INSERT INTO notebooks(id, name, created_at, updated_at) SELECT 'nb' || i, 'Buch ' || i, 1, 1 FROM k;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000) "
             "INSERT INTO tags(id, name, created_at, updated_at) SELECT 'tag' || i, 'Tag ' || i, 1, 1 FROM k;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + n + ") "
             "INSERT INTO notes(id, notebook_id, title, created_at, updated_at, pinned, trashed_at, reminder_at) "
             "SELECT printf('note%08d', i), 'nb' || (i % 40), 'Notiz ' || i, i, i, i % 50 = 0, "
             "CASE WHEN i % 30 = 0 THEN i END, CASE WHEN i % 20 = 0 THEN i END FROM k;"
             "INSERT INTO note_tags(note_id, tag_id) SELECT id, 'tag' || (rowid % 2000) FROM notes;"
             "INSERT INTO note_tags(note_id, tag_id) SELECT id, 'tag' || ((rowid * 7 + 3) % 2000) FROM notes "
             "WHERE (rowid * 7 + 3) % 2000 != rowid % 2000;"
             "INSERT OR IGNORE INTO note_tags(note_id, tag_id) SELECT id, 'tag1' FROM notes WHERE rowid % 20 = 0;");
       }), "fill");
}

std::string stats_json(const std::vector<double>& samples) { return bench::to_json(bench::summarize(samples)); }

void time_counts(int64_t notes, int runs, bool last) {
  bench::ScratchDir dir;
  auto store = need(Store::open(dir.path()), "open");
  const double fill_ms = bench::time_ms([&] { fill(store, notes); });
  std::vector<double> kept, full, edit;
  need(counts(store), "counts");
  full_count(store);
  // Each in a loop of its own, as the page asks for counts after each change.
  for (int r = 0; r < runs; ++r) full.push_back(bench::time_ms([&] { full_count(store); }));
  need(counts(store), "counts");
  for (int r = 0; r < runs; ++r) kept.push_back(bench::time_ms([&] { need(counts(store), "counts"); }));
  // A change that moves a note between figures, as the triggers keep them.
  const auto ids = need(
      [&]() -> StoreResult<std::vector<std::string>> {
        PX_ASSIGN(auto st, store.conn().prepare("SELECT id FROM notes WHERE trashed_at IS NULL LIMIT 64"));
        return st.collect(db::Statement::first_text);
      }(),
      "ids");
  for (int r = 0; r < runs; ++r) {
    NotePatch p;
    p.pinned = r % 2 == 0;
    p.tag_ids = std::vector<std::string>{"tag" + std::to_string(r), "tag" + std::to_string(r + 1)};
    const std::string& id = ids[static_cast<size_t>(r) % ids.size()];
    edit.push_back(bench::time_ms([&] { need(update_note(store, id, p), "update_note"); }));
  }
  // A tag chosen in the sidebar against the same tag typed as "tag:", in turn.
  std::string tag_lines;
  for (const char* tag : {"tag1", "tag7"}) {
    NoteQuery view;
    view.tag_id = tag;
    NoteQuery typed;
    typed.search = std::string("tag:\"Tag ") + (tag + 3) + "\"";
    std::vector<double> in_view, as_term;
    size_t rows_view = 0, rows_term = 0;
    for (int r = 0; r <= runs; ++r) {
      const double a = bench::time_ms([&] { rows_view = need(search_notes(store, view), "search").size(); });
      const double b = bench::time_ms([&] { rows_term = need(search_notes(store, typed), "search").size(); });
      if (r == 0) continue;
      in_view.push_back(a);
      as_term.push_back(b);
    }
    tag_lines += std::string(",\"") + tag + "\":{\"rows\":[" + std::to_string(rows_view) + "," +
                 std::to_string(rows_term) + "],\"sidebar\":" + stats_json(in_view) + ",\"tagTerm\":" +
                 stats_json(as_term) + "}";
  }
  std::printf("  {\"notes\":%lld,\"fillMs\":%.0f,\"counts\":%s,\"fullCount\":%s,\"updateNote\":%s%s}%s\n",
              static_cast<long long>(notes), fill_ms, stats_json(kept).c_str(), stats_json(full).c_str(),
              stats_json(edit).c_str(), tag_lines.c_str(), last ? "" : ",");
  std::fflush(stdout);
}

// One note given 10,000 new tags: created one by one, then one update of
// the note, all in one transaction as a command would run them.
void one_note_new_tags(Store& store, const char* key) {
  NewNote n;
  n.title = "viele Tags";
  const Note note = need(create_note(store, n), "create_note");
  std::vector<std::string> tag_ids;
  double tags_ms = 0, note_ms = 0;
  const double ms = bench::time_ms([&] {
    need(atomically(store, [&]() -> StoreStatus {
           tags_ms = bench::time_ms([&] {
             for (int i = 0; i < 10000; ++i) {
               tag_ids.push_back(need(create_tag(store, "Schlagwort " + std::to_string(i)), "create_tag").id);
             }
           });
           NotePatch p;
           p.tag_ids = tag_ids;
           note_ms = bench::time_ms([&] { need(update_note(store, note.id, p), "update_note"); });
           return {};
         }), "tags");
  });
  std::printf("  \"%s\":{\"ms\":%.0f,\"createTagMs\":%.0f,\"updateNoteMs\":%.0f},\n", key, ms, tags_ms, note_ms);
  std::fflush(stdout);
}

void import_timed(Store& store, const std::string& enex, const char* key) {
  enex::EnexImportResult r;
  const double ms = bench::time_ms([&] { r = enex::import_enex(store, enex, std::nullopt); });
  if (r.failure) die("import: " + r.failure->text());
  std::printf("  \"%s\":{\"ms\":%.0f,\"notes\":%zu},\n", key, ms, r.note_ids.size());
  std::fflush(stdout);
}

std::string enex_one_note_many_tags() {
  std::string enex = "<en-export><note><title>viele Tags</title><content>&lt;en-note&gt;x&lt;/en-note&gt;</content>";
  for (int i = 0; i < 10000; ++i) enex += "<tag>Schlagwort " + std::to_string(i) + "</tag>";
  return enex + "</note></en-export>";
}

// 5,000 notes, each with a new tag of its own or all with the same one.
std::string enex_many_notes(bool shared_tag) {
  std::string enex = "<en-export>";
  for (int i = 0; i < 5000; ++i) {
    enex += "<note><title>Notiz " + std::to_string(i) +
            "</title><content>&lt;en-note&gt;x&lt;/en-note&gt;</content><tag>Schlagwort" +
            (shared_tag ? std::string() : " " + std::to_string(i)) + "</tag></note>";
  }
  return enex + "</en-export>";
}

// New tags on one note, and one new tag on each of many notes.
void time_new_tags() {
  {
    bench::ScratchDir dir;
    auto store = need(Store::open(dir.path()), "open");
    one_note_new_tags(store, "oneNote10000NewTags");
  }
  {
    bench::ScratchDir dir;
    auto store = need(Store::open(dir.path()), "open");
    import_timed(store, enex_one_note_many_tags(), "enexOneNote10000NewTags");
  }
  {
    bench::ScratchDir dir;
    auto store = need(Store::open(dir.path()), "open");
    import_timed(store, enex_many_notes(false), "enex5000NotesOneNewTagEach");
  }
  {
    // The same import with one tag on every note: the cost of the notes alone.
    bench::ScratchDir dir;
    auto store = need(Store::open(dir.path()), "open");
    import_timed(store, enex_many_notes(true), "enex5000NotesOneSharedTag");
  }
}

// The same on generated stores of 100,000 notes (the realistic vocabulary),
// one with the generator's tags and one with 50,000 tags. Each store is made
// once in `folder` and copied for every case, so that each starts alike.
void time_new_tags_realistic(const fs::path& folder) {
  struct Made {
    const char* name;
    int tags;
  };
  for (const Made& m : {Made{"notes100000", 200}, Made{"notes100000-tags50000", 50000}}) {
    const fs::path made = folder / m.name;
    if (!fs::exists(made / "tarvellon.db")) {
      fs::create_directories(made);
      auto store = need(Store::open(made), "open");
      datagen::Shape shape;
      shape.notes = 100000;
      shape.tags = m.tags;
      shape.vocab = datagen::Vocab::Realistic;
      const double ms = bench::time_ms([&] { need(datagen::generate(store, shape), "generate"); });
      std::fprintf(stderr, "%s generated in %.0f s\n", m.name, ms / 1000);
    }
    const auto copy = [&](const bench::ScratchDir& dir) {
      fs::copy_file(made / "tarvellon.db", dir.path() / "tarvellon.db");
      return need(Store::open(dir.path()), "open");
    };
    std::printf("  \"%s\":{\n", m.name);
    {
      bench::ScratchDir dir;
      auto store = copy(dir);
      one_note_new_tags(store, "oneNote10000NewTags");
    }
    {
      bench::ScratchDir dir;
      auto store = copy(dir);
      import_timed(store, enex_one_note_many_tags(), "enexOneNote10000NewTags");
    }
    {
      bench::ScratchDir dir;
      auto store = copy(dir);
      import_timed(store, enex_many_notes(false), "enex5000NotesOneNewTagEach");
    }
    std::printf("  \"storeTags\":%d},\n", m.tags);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {10000, 100000, 300000};
  int runs = 15;
  std::optional<fs::path> realistic;
  bool counts_too = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find(',', at), list.size());
        sizes.push_back(std::strtoll(list.substr(at, end - at).c_str(), nullptr, 10));
        at = end + 1;
      }
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--realistic" && i + 1 < argc) {
      realistic = argv[++i];
    } else if (a == "--new-tags-only") {
      counts_too = false;
    } else {
      die("usage: tags_counts_timing [--sizes 10000,100000,300000] [--runs R] [--realistic FOLDER] "
          "[--new-tags-only]");
    }
  }
  if (runs < 1) die("RUNS must be at least 1");
  std::printf("{\"runs\":%d,\n", runs);
  time_new_tags();
  if (realistic) time_new_tags_realistic(*realistic);
  std::printf(" \"counts\":[\n");
  if (counts_too) {
    for (size_t i = 0; i < sizes.size(); ++i) time_counts(sizes[i], runs, i + 1 == sizes.size());
  }
  std::printf(" ]}\n");
  return 0;
}
