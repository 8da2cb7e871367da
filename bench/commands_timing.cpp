// Times the command interface: dispatch overhead (10k `counts` calls
// through the dispatcher against direct store calls) and `list_notes` with
// 5,000 summaries on a store of 100k notes, JSON writing included.
// Usage: commands_timing [NOTES]   (default: 100000)
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/commands/dispatcher.h"
#include "bench/timing.h"
#include "core/json/lists.h"
#include "core/search/search.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;

namespace {

// Stands in for the shell: emitted events and notifications are dropped, cache_dir always reports
// /tmp, open_path always succeeds, and run_task calls the task at once on the calling thread.
class NullShell : public state::ShellPort {
 public:
  void emit(std::string_view, std::string) override {}
  void notify(std::string_view, std::string_view) override {}
  Result<std::filesystem::path, std::string> cache_dir() override { return std::filesystem::path("/tmp"); }
  Result<void, state::OpenFailure> open_path(const std::filesystem::path&) override { return {}; }
  void run_task(std::function<void()> task) override { task(); }
};

// Dispatches one request synchronously and returns the answer's size.
size_t run(const commands::Context& ctx, const char* name, const char* args) {
  size_t size = 0;
  bool ok = false;
  // run reads ok and size as soon as dispatch returns, so it counts on the responder having been
  // called by then. The lambda captures both by reference.
  commands::dispatch(ctx, commands::Request::json(name, args, commands::Responder([&](commands::Answer a) {
                                                    ok = a.ok;
                                                    size = a.body.size();
                                                  })));
  // A failed answer aborts the benchmark, so an error path is never timed as if it were a real
  // answer.
  if (!ok) std::abort();
  return size;
}

// Opens a store in dir, fills it with generated data of the given note count, and moves the store
// into a fresh AppState. Any failure aborts; a generator failure prints its error text first.
std::unique_ptr<state::AppState> make_state(const std::filesystem::path& dir, int64_t notes) {
  auto store = Store::open(dir);
  if (!store.ok()) std::abort();
  datagen::Shape shape;
  shape.notes = notes;
  auto g = datagen::generate(*store, shape);
  if (!g.ok()) {
    std::fprintf(stderr, "%s\n", g.error().text().c_str());
    std::abort();
  }
  return std::make_unique<state::AppState>(std::move(store).value());
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument the big store gets 100000 notes.
  const int64_t big = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 100000;
  NullShell shell;

  // Dispatch overhead on a small store, so the store's own work stays small.
  bench::ScratchDir small_dir;
  auto small = make_state(small_dir.path(), 100);
  // The context holds raw pointers to the shell and the state, and both live until main returns.
  const commands::Context small_ctx{&shell, small.get()};
  constexpr int kCalls = 10000;
  std::vector<double> via_dispatch, direct;
  // The baseline for the dispatched counts call: the same store query plus JSON serialization,
  // with no dispatcher in between.
  auto direct_counts = [&] {
    auto c = small->with_store([](Store& st) { return counts(st); });
    if (!c.ok()) std::abort();
    std::string out;
    json::serialize(out, *c);
  };
  // Interleaved, so that drift of the machine hits both sides alike.
  for (int i = 0; i < kCalls; ++i) {
    via_dispatch.push_back(bench::time_ms([&] { run(small_ctx, "counts", "{}"); }));
    direct.push_back(bench::time_ms(direct_counts));
  }
  // The dispatcher alone: a request that reaches the store only for its path.
  std::vector<double> data_dir_dispatch, data_dir_direct;
  for (int i = 0; i < kCalls; ++i) {
    data_dir_dispatch.push_back(bench::time_ms([&] { run(small_ctx, "data_dir", "{}"); }));
    data_dir_direct.push_back(bench::time_ms([&] {
      // The direct side only copies the store's folder path. An empty result aborts, which also
      // keeps the lambda's work from being dropped as unused.
      std::string out = small->with_store([](Store& st) { return st.dir().string(); });
      if (out.empty()) std::abort();
    }));
  }
  double total_dispatch = 0, total_direct = 0;
  for (double v : via_dispatch) total_dispatch += v;
  for (double v : direct) total_direct += v;
  // Overhead per call is the difference of the totals, converted from ms to µs and spread over
  // kCalls. For example, 250 ms against 200 ms gives 50 * 1000 / 10000 = 5.00 µs.
  std::printf("{\"counts_10k\":{\"notes\":100,\"dispatch_total_ms\":%.1f,\"direct_total_ms\":%.1f,"
              "\"overhead_per_call_us\":%.2f,\"dispatch\":%s,\"direct\":%s},\n",
              total_dispatch, total_direct, (total_dispatch - total_direct) * 1000.0 / kCalls,
              bench::to_json(bench::summarize(via_dispatch)).c_str(),
              bench::to_json(bench::summarize(direct)).c_str());
  double dd_dispatch = 0, dd_direct = 0;
  for (double v : data_dir_dispatch) dd_dispatch += v;
  for (double v : data_dir_direct) dd_direct += v;
  // Total ms times 1000 over kCalls gives µs per call. For example, 30 ms gives 3.00.
  std::printf(" \"data_dir_10k\":{\"dispatch_per_call_us\":%.2f,\"direct_per_call_us\":%.2f},\n",
              dd_dispatch * 1000.0 / kCalls, dd_direct * 1000.0 / kCalls);
  // Flushed before the big store is generated, so the small-store results appear while that slow
  // step runs.
  std::fflush(stdout);

  // list_notes with 5,000 summaries on the big store.
  bench::ScratchDir big_dir;
  auto large = make_state(big_dir.path(), big);
  const commands::Context ctx{&shell, large.get()};
  constexpr int kRuns = 40;
  // Each case pairs the JSON arguments sent through the dispatcher with the equivalent NoteQuery,
  // so the direct search measures the same request.
  struct Case {
    const char* label;
    const char* args;
    NoteQuery query;
  };
  NoteQuery by_title;
  by_title.sort = NoteSort::TitleAsc;
  NoteQuery searched;
  searched.search = "Projekt";
  const Case cases[] = {
      {"list_notes_default", R"({"query":{}})", NoteQuery{}},
      {"list_notes_titleAsc", R"({"query":{"sort":"titleAsc"}})", by_title},
      {"list_notes_search", R"({"query":{"search":"Projekt"}})", searched},
  };
  std::printf(" \"notes\":%lld,\n", static_cast<long long>(big));
  for (size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& c = cases[ci];
    std::vector<double> whole, search_only, write_only;
    size_t bytes = 0, entries = 0;
    run(ctx, "list_notes", c.args);  // warm the page cache
    for (int r = 0; r < kRuns; ++r) {
      // bytes keeps the answer size of the last run only.
      whole.push_back(bench::time_ms([&] { bytes = run(ctx, "list_notes", c.args); }));
      std::vector<NoteSummary> found;
      search_only.push_back(bench::time_ms([&] {
        // Search and serialization are timed separately on the same query. Their sum against whole
        // shows what dispatch adds on top.
        auto res = large->with_store([&](Store& st) { return search_notes(st, c.query); });
        if (!res.ok()) std::abort();
        found = std::move(res).value();
      }));
      // entries is the summary count from the last run.
      entries = found.size();
      write_only.push_back(bench::time_ms([&] {
        std::string out;
        json::serialize(out, found);
      }));
    }
    // The last case ends with "}" instead of a comma, closing the JSON object opened by the first
    // printf.
    std::printf(" \"%s\":{\"summaries\":%zu,\"answer_bytes\":%zu,\"dispatch\":%s,\"search_only\":%s,"
                "\"json_only\":%s}%s\n",
                c.label, entries, bytes, bench::to_json(bench::summarize(whole)).c_str(),
                bench::to_json(bench::summarize(search_only)).c_str(),
                bench::to_json(bench::summarize(write_only)).c_str(), ci + 1 < std::size(cases) ? "," : "}");
    std::fflush(stdout);
  }
  return 0;
}
