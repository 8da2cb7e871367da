// Times create_note and update_note on stores of 10k and 100k notes.
// Usage: notes_write_timing [SIZE...]   (default: 10000 100000)
#include <cstdio>
#include <cstdlib>

#include "bench/timing.h"
#include "core/store/notes.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  // Each argument is read with strtoll as a note count, so a word that is not a number becomes 0;
  // with no arguments the two default sizes are used.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoll(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  constexpr int kRuns = 300;
  std::printf("[\n");
  for (size_t si = 0; si < sizes.size(); ++si) {
    bench::ScratchDir dir;
    // Each size gets its own scratch folder and store, so the larger size is not timed on top of
    // the smaller one's notes.
    auto store = Store::open(dir.path());
    if (!store.ok()) return 1;
    datagen::Shape shape;
    shape.notes = sizes[si];
    auto g = datagen::generate(*store, shape);
    if (!g.ok()) {
      std::fprintf(stderr, "%s\n", g.error().text().c_str());
      return 1;
    }
    datagen::TextMaker text(7);
    std::vector<double> creates, updates;
    std::vector<std::string> made;
    for (int r = 0; r < kRuns; ++r) {
      NewNote n;
      n.title = text.sentence();
      // Every tenth create (r = 0, 10, 20, …) passes true as note_html's second argument; the rest
      // pass false.
      n.content = text.note_html(5000, r % 10 == 0);
      n.notebook_id = g->notebook_ids[r % g->notebook_ids.size()];
      // Tag indexes are taken modulo 200, so the generated store must hold at least 200 tag ids;
      // for r = 30 the tags are 30, 210 % 200 = 10 and 390 % 200 = 190.
      n.tag_ids = {g->tag_ids[r % 200], g->tag_ids[(r * 7) % 200], g->tag_ids[(r * 13) % 200]};
      // Only create_note and saving its id are inside the timed lambda; the text is built before
      // timing starts, and any failure aborts the whole run.
      creates.push_back(bench::time_ms([&] {
        auto note = create_note(*store, n);
        if (!note.ok()) std::abort();
        made.push_back(note->id);
      }));
    }
    for (int r = 0; r < kRuns; ++r) {
      NotePatch p;
      p.content = text.note_html(5000, false);
      p.tag_ids = std::vector<std::string>{g->tag_ids[(r * 3) % 200], g->tag_ids[(r * 5) % 200],
                                           g->tag_ids[(r * 11) % 200]};
      // Multiplying by 7919 before taking the remainder spreads the updates over the generated
      // notes; with 10,000 notes, r = 2 picks index 15838 % 10000 = 5838. The notes just created
      // in `made` are never updated.
      const std::string& id = g->note_ids[(static_cast<size_t>(r) * 7919) % g->note_ids.size()];
      updates.push_back(bench::time_ms([&] {
        if (!update_note(*store, id, p).ok()) std::abort();
      }));
    }
    // A comma follows every object except the last, so the printed lines form one valid JSON
    // array.
    std::printf("  {\"notes\":%lld,\"create_note\":%s,\"update_note\":%s}%s\n",
                static_cast<long long>(sizes[si]), bench::to_json(bench::summarize(creates)).c_str(),
                bench::to_json(bench::summarize(updates)).c_str(), si + 1 < sizes.size() ? "," : "");
    // Flushing shows each size's result as soon as it is ready, before the next and larger store
    // is generated.
    std::fflush(stdout);
  }
  std::printf("]\n");
  return 0;
}
