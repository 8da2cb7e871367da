// Times the note list queries, counts and update_note on a synthetic store.
// Usage: search_timing [NOTES] [RUNS] [FOLDER]
//   default: 100000 notes, 30 runs each, a fresh temporary store; with FOLDER
//   an existing store made by pelvarix-datagen is used as it is.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "bench/timing.h"
#include "core/search/search.h"
#include "core/store/lists.h"
#include "core/store/notes.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;

int main(int argc, char** argv) {
  const int64_t notes = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  bench::ScratchDir scratch;
  const bool reuse = argc > 3;
  auto store = Store::open(reuse ? std::filesystem::path(argv[3]) : scratch.path());
  if (!store.ok()) return 1;
  datagen::Shape shape;
  shape.notes = notes;
  auto g = reuse ? datagen::describe(*store) : datagen::generate(*store, shape);
  if (!g.ok()) {
    std::fprintf(stderr, "%s\n", g.error().text().c_str());
    return 1;
  }

  auto query = [](auto&& fill) {
    NoteQuery q;
    fill(q);
    return q;
  };
  const std::string nb = g->notebook_ids[3], stack = g->stack_ids[1], tag = g->tag_ids[17];
  struct Case {
    const char* name;
    NoteQuery q;
  } cases[] = {
      {"default_list", query([](NoteQuery&) {})},
      {"notebook", query([&](NoteQuery& q) { q.notebook_id = nb; })},
      {"stack", query([&](NoteQuery& q) { q.stack_id = stack; })},
      {"tag", query([&](NoteQuery& q) { q.tag_id = tag; })},
      {"one_word", query([](NoteQuery& q) { q.search = "Rechnung"; })},
      {"two_words", query([](NoteQuery& q) { q.search = "Rechnung Kunde"; })},
      {"prefix_1", query([](NoteQuery& q) { q.search = "B"; })},
      {"prefix_2", query([](NoteQuery& q) { q.search = "Be"; })},
      {"prefix_3", query([](NoteQuery& q) { q.search = "Bes"; })},
      {"prefix_5", query([](NoteQuery& q) { q.search = "Bespr"; })},
      {"phrase", query([](NoteQuery& q) { q.search = "\"Projekt Plan\""; })},
      {"any", query([](NoteQuery& q) { q.search = "any: Rechnung Vertrag"; })},
      {"exclusion_alone", query([](NoteQuery& q) { q.search = "-Rechnung"; })},
      {"filters_alone", query([](NoteQuery& q) { q.search = "todo:true created:year-5 notebook:Notizbuch*"; })},
      {"limit_1", query([](NoteQuery& q) { q.limit = 1; })},
      {"limit_30", query([](NoteQuery& q) { q.limit = 30; })},
      {"limit_5000", query([](NoteQuery& q) { q.limit = 5000; })},
  };

  std::printf("{\"notes\":%lld,\"runs\":%d,\n", static_cast<long long>(notes), runs);
  for (auto& c : cases) {
    std::vector<double> samples;
    size_t rows = 0;
    for (int r = 0; r < runs; ++r) {
      samples.push_back(bench::time_ms([&] {
        auto res = search_notes(*store, c.q);
        if (!res.ok()) std::abort();
        rows = res->size();
      }));
    }
    std::printf(" \"%s\":{\"rows\":%zu,\"stats\":%s},\n", c.name, rows,
                bench::to_json(bench::summarize(samples)).c_str());
    std::fflush(stdout);
  }
  std::vector<double> count_samples, update_samples;
  for (int r = 0; r < runs; ++r) {
    count_samples.push_back(bench::time_ms([&] {
      if (!counts(*store).ok()) std::abort();
    }));
  }
  datagen::TextMaker text(11);
  for (int r = 0; r < runs; ++r) {
    NotePatch p;
    p.content = text.note_html(3000, false);
    const std::string& id = g->note_ids[(static_cast<size_t>(r) * 104729) % g->note_ids.size()];
    update_samples.push_back(bench::time_ms([&] {
      if (!update_note(*store, id, p).ok()) std::abort();
    }));
  }
  std::printf(" \"counts\":%s,\n \"update_note\":%s\n}\n", bench::to_json(bench::summarize(count_samples)).c_str(),
              bench::to_json(bench::summarize(update_samples)).c_str());
  return 0;
}
