// Times the merge of two tags whose names differ only in case, as a sign-in
// on a second device runs it after the pull (clean_pulled_tags under the
// store lock): N notes carry the local tag "projekt", the pull brings an
// older "Projekt" that every desk keeps; the notes' full-text rows follow in
// batches, each under the lock of its own. Also the open of an older store
// (schema step 7 to run) with one note carrying many tags whose names need
// cleaning.
//
// With --real FOLDER: on a generated store of notes of real size (the
// realistic vocabulary, made once in FOLDER and copied for every case, all
// notes synced), a tag on K of them is renamed and deleted through the
// desk's commands, and merged with a pulled one as the sync round does it;
// meanwhile a thread takes the store every few milliseconds as a command
// would and records its longest wait. Prints JSON; asserts nothing.
//
// Usage: tag_merge_timing [--sizes 2500,5000,10000] [--tags 10000]
//        tag_merge_timing --real FOLDER [--store-notes 100000] [--tagged 10000,50000]
//                         [--cases rename,delete,merge]
// Build: cmake --build build/test --target tag_merge_timing
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/worker_pool.h"
#include "app/state/app_state.h"
#include "bench/store_bench.h"
#include "bench/timing.h"
#include "core/search/search.h"
#include "core/store/held_writes.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/sync_records.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;
using bench::die;
using bench::need;
namespace fs = std::filesystem;

namespace {

std::vector<int64_t> parse_sizes(const char* s) {
  std::vector<int64_t> out;
  std::string cur;
  for (const char* p = s;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!cur.empty()) out.push_back(std::stoll(cur));
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return out;
}

void time_sign_in_merge(int64_t notes) {
  bench::ScratchDir dir;
  auto store = need(Store::open(dir.path()), "open");
  const Tag local = need(create_tag(store, "projekt"), "tag");
  const Tag other = need(create_tag(store, "Zweites"), "tag");
  const double fill_ms = bench::time_ms([&] {
    for (int64_t done = 0; done < notes;) {
      need(atomically(store, [&]() -> StoreStatus {
             for (int i = 0; i < 1000 && done < notes; ++i, ++done) {
               NewNote n;
               n.title = "Notiz " + std::to_string(done);
               n.content = "<p>Besprechung zum Projekt " + std::to_string(done) + " mit Text</p>";
               n.tag_ids = {local.id, other.id};
               PX_ASSIGN(Note made, create_note(store, n));
               (void)made;
             }
             return {};
           }), "fill");
    }
  });
  // The pull brings the account's tag, older than the local one.
  Tag pulled;
  pulled.id = "konto-projekt";
  pulled.name = "Projekt";
  pulled.created_at = 1;
  pulled.updated_at = 1;
  need(atomically(store, [&] { return write_pulled_tag(store, pulled); }), "pull");
  size_t changed = 0;
  const double merge_ms = bench::time_ms([&] { changed = need(clean_pulled_tags(store), "merge").notes.size(); });
  // The full-text rows, a batch at a time as the sync round writes them,
  // each batch under the store's lock of its own.
  std::vector<double> batches;
  for (bool more = true; more;) {
    batches.push_back(bench::time_ms([&] { more = need(write_held_batch(store, kHeldBatch), "batch"); }));
  }
  double total = merge_ms, longest = merge_ms;
  for (double b : batches) {
    total += b;
    longest = std::max(longest, b);
  }
  std::printf("  {\"case\": \"sign-in merge\", \"notes\": %lld, \"fillMs\": %.0f, \"mergeMs\": %.1f, "
              "\"fulltextBatches\": %zu, \"totalMs\": %.1f, \"longestLockMs\": %.1f, \"notesChanged\": %zu},\n",
              static_cast<long long>(notes), fill_ms, merge_ms, batches.size(), total, longest, changed);
  std::fflush(stdout);
}

void time_open_with_tags(int64_t tags) {
  bench::ScratchDir dir;
  {
    auto store = need(Store::open(dir.path()), "open");
    need(atomically(store, [&]() -> StoreStatus {
           PX_TRY(store.conn().exec(
               "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(tags) +
               ") INSERT INTO tags(id, name, created_at, updated_at) "
               "SELECT 'tag' || i, 'Schlag' || char(8203) || 'wort ' || i, 1, 1 FROM k"));
           NewNote n;
           n.title = "Viele Tags";
           n.content = "<p>Eine Notiz mit vielen Tags</p>";
           for (int64_t i = 1; i <= tags; ++i) n.tag_ids.push_back("tag" + std::to_string(i));
           PX_ASSIGN(Note made, create_note(store, n));
           (void)made;
           // An older store: the cleaning of step 7 runs at the next open.
           return store.conn().exec("PRAGMA user_version = 6");
         }), "fill");
  }
  const double open_ms = bench::time_ms([&] { need(Store::open(dir.path()), "open again"); });
  std::printf("  {\"case\": \"open, one note with tags to clean\", \"tags\": %lld, \"openMs\": %.1f},\n",
              static_cast<long long>(tags), open_ms);
  std::fflush(stdout);
}

// ------------------------------------------------------- notes of real size

int64_t count_of(Store& store, const std::string& sql) {
  auto st = need(store.conn().prepare(sql), "prepare");
  if (!need(st.step(), "step")) return 0;
  return need(st.int64(0), "count");
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double cpu_ms() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

std::string tag_name(int64_t tagged) { return "menge" + std::to_string(tagged); }

// The base store: `notes` generated notes, a tag "mengeK" on K of them
// spread evenly, every note synced (no dirty mark, a revision kept).
fs::path base_store(const fs::path& folder, int64_t notes, const std::vector<int64_t>& tagged) {
  const fs::path made = folder / ("notes" + std::to_string(notes));
  if (fs::exists(made / "tarvellon.db")) return made;
  fs::create_directories(made);
  auto store = need(Store::open(made), "open");
  datagen::Shape shape;
  shape.notes = notes;
  shape.vocab = datagen::Vocab::Realistic;
  const double gen_ms = bench::time_ms([&] { need(datagen::generate(store, shape), "generate"); });
  const double tag_ms = bench::time_ms([&] {
    need(atomically(store, [&]() -> StoreStatus {
           const int64_t live = count_of(store, "SELECT count(*) FROM notes WHERE deleted = 0");
           for (int64_t k : tagged) {
             PX_ASSIGN(Tag t, create_tag(store, tag_name(k)));
             const std::string pick =
                 "WITH ranked AS (SELECT id, row_number() OVER (ORDER BY rowid) AS r FROM notes WHERE deleted = 0) "
                 "SELECT id FROM ranked WHERE (r * " + std::to_string(k) + ") / " + std::to_string(live) + " != ((r - 1) * " +
                 std::to_string(k) + ") / " + std::to_string(live);
             PX_TRY(store.conn().exec("UPDATE notes SET tag_ids = json_insert(tag_ids, '$[#]', '" + t.id +
                                      "') WHERE id IN (" + pick + ");"
                                      "INSERT INTO note_tags(note_id, tag_id) SELECT id, '" + t.id + "' FROM (" + pick +
                                      ");"));
           }
           return store.conn().exec(
               "UPDATE notes SET dirty = 0; UPDATE tags SET dirty = 0; UPDATE notebooks SET dirty = 0; "
               "UPDATE stacks SET dirty = 0; UPDATE attachments SET dirty = 0;"
               "INSERT OR IGNORE INTO sync_bases(kind, id, rev) SELECT 'notes', id, 1 FROM notes;"
               "INSERT OR IGNORE INTO sync_bases(kind, id, rev) SELECT 'tags', id, 1 FROM tags;");
         }), "tag");
    need(rebuild_fulltext(store), "rebuild");
  });
  std::fprintf(stderr, "%s generated in %.0f s, tagged and indexed in %.0f s\n", made.c_str(), gen_ms / 1000,
               tag_ms / 1000);
  return made;
}

// The desk's shell as far as the commands need it: tasks on a pool of two
// workers, counted until they end.
class BenchShell final : public state::ShellPort {
 public:
  void emit(std::string_view, std::string) override {}
  void notify(std::string_view, std::string_view) override {}
  Result<fs::path, std::string> cache_dir() override { return fs::temp_directory_path(); }
  Result<void, state::OpenFailure> open_path(const fs::path&) override { return {}; }
  void run_task(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    pool_.submit([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      --running_;
      idle_.notify_all();
    });
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  commands::WorkerPool pool_{2};
};

// Takes the store every 5 ms, as a command would, until stopped; keeps the
// longest wait.
class Prober {
 public:
  explicit Prober(state::AppState& state)
      : thread_([this, &state] {
          while (!stop_.load()) {
            const auto asked = std::chrono::steady_clock::now();
            state.with_store([](Store&) { return 0; });
            const double waited =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
            longest_ = std::max(longest_, waited);
            ++probes_;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~Prober() { finish(); }
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  double longest() const { return longest_; }
  int64_t probes() const { return probes_; }

 private:
  std::atomic<bool> stop_{false};
  double longest_ = 0;
  int64_t probes_ = 0;
  std::thread thread_;
};

// Sends a command as the page does and answers the time until its answer.
double send(const commands::Context& ctx, const std::string& name, const std::string& args) {
  std::atomic<bool> answered{false};
  std::string failure;
  const auto start = std::chrono::steady_clock::now();
  double answer_ms = 0;
  commands::dispatch(ctx, commands::Request::json(name, args, commands::Responder([&](commands::Answer a) {
                                                    answer_ms = std::chrono::duration<double, std::milli>(
                                                                    std::chrono::steady_clock::now() - start)
                                                                    .count();
                                                    if (!a.ok) failure = a.body;
                                                    answered.store(true);
                                                  })));
  while (!answered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!failure.empty()) die(name + ": " + failure);
  return answer_ms;
}

int64_t found_by_word(state::AppState& state, const std::string& word) {
  return state.with_store([&](Store& store) {
    NoteQuery q;
    q.search = word;
    return need(count_notes(store, q), "search");
  });
}

void time_real(const fs::path& base, int64_t store_notes, int64_t tagged, const std::string& what) {
  bench::ScratchDir dir;
  fs::copy_file(base / "tarvellon.db", dir.path() / "tarvellon.db");
  state::AppState state(need(Store::open(dir.path()), "open"));
  BenchShell shell;
  const commands::Context ctx{&shell, &state};
  const std::string name = tag_name(tagged);
  std::string tag_id;
  int64_t shown = 0;
  state.with_store([&](Store& store) {
    auto st = need(store.conn().prepare("SELECT id FROM tags WHERE name = ?1"), "prepare");
    st.bind(1, name);
    if (!need(st.step(), "step")) die("no tag " + name);
    tag_id = need(st.text(0), "id");
    st.reset();
    // The notes a word search lists: live ones outside the trash.
    shown = count_of(store, "SELECT count(*) FROM note_tags nt JOIN notes n ON n.id = nt.note_id WHERE nt.tag_id = '" +
                                tag_id + "' AND n.deleted = 0 AND n.trashed_at IS NULL");
    return 0;
  });
  if (what == "merge") {
    Tag pulled;
    pulled.id = "konto-" + name;
    pulled.name = "Menge" + std::to_string(tagged);
    pulled.created_at = 1;
    pulled.updated_at = 1;
    state.with_store([&](Store& store) {
      need(atomically(store, [&] { return write_pulled_tag(store, pulled); }), "pull");
      return 0;
    });
  }
  const std::string load_before = load_average();
  const double cpu_before = cpu_ms();
  Prober prober(state);
  double first_ms = 0, longest_batch = 0, total_ms = 0;
  size_t batches = 0;
  const auto start = std::chrono::steady_clock::now();
  if (what == "rename") {
    first_ms = send(ctx, "rename_tag", "{\"id\":\"" + tag_id + "\",\"name\":\"Umbenannt" + std::to_string(tagged) + "\"}");
    shell.wait_idle();
  } else if (what == "delete") {
    first_ms = send(ctx, "delete_tag", "{\"id\":\"" + tag_id + "\"}");
    shell.wait_idle();
  } else {
    // As the sync round: the merge under the lock, then the batches, each
    // under a lock of its own.
    first_ms = bench::time_ms([&] { state.with_store([](Store& store) { return need(clean_pulled_tags(store), "merge"); }); });
    for (bool more = true; more;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const double b = bench::time_ms([&] {
        more = state.with_store([](Store& store) { return need(write_held_batch(store, kHeldBatch), "batch"); });
      });
      ++batches;
      longest_batch = std::max(longest_batch, b);
    }
  }
  total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  prober.finish();
  const double cpu = cpu_ms() - cpu_before;
  // What search and the links show afterwards.
  int64_t found_new = 0, found_old = 0, linked = 0;
  if (what == "rename") {
    found_new = found_by_word(state, "umbenannt" + std::to_string(tagged));
    found_old = found_by_word(state, name);
  } else if (what == "delete") {
    found_old = found_by_word(state, name);
    linked = state.with_store([&](Store& store) {
      return count_of(store, "SELECT count(*) FROM note_tags WHERE tag_id = '" + tag_id + "'");
    });
  } else {
    found_new = found_by_word(state, name);
    linked = state.with_store([&](Store& store) {
      return count_of(store, "SELECT count(*) FROM note_tags WHERE tag_id = 'konto-" + name + "'");
    });
  }
  std::printf("  {\"case\": \"%s\", \"storeNotes\": %lld, \"tagged\": %lld, \"firstMs\": %.1f, \"batches\": %zu, "
              "\"longestBatchMs\": %.1f, \"totalMs\": %.1f, \"cpuMs\": %.0f, \"longestWaitMs\": %.1f, \"probes\": %lld, "
              "\"shown\": %lld, \"foundNew\": %lld, \"foundOld\": %lld, \"linked\": %lld, \"load\": \"%s/%s\"},\n",
              what.c_str(), static_cast<long long>(store_notes), static_cast<long long>(tagged), first_ms, batches,
              longest_batch, total_ms, cpu, prober.longest(), static_cast<long long>(prober.probes()),
              static_cast<long long>(shown), static_cast<long long>(found_new), static_cast<long long>(found_old),
              static_cast<long long>(linked), load_before.c_str(), load_average().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {2500, 5000, 10000};
  int64_t tags = 10000;
  std::optional<fs::path> real;
  int64_t store_notes = 100000;
  std::vector<int64_t> tagged = {10000, 50000};
  std::vector<std::string> cases = {"rename", "delete", "merge"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes = parse_sizes(argv[++i]);
    } else if (a == "--tags" && i + 1 < argc) {
      tags = std::stoll(argv[++i]);
    } else if (a == "--real" && i + 1 < argc) {
      real = argv[++i];
    } else if (a == "--store-notes" && i + 1 < argc) {
      store_notes = std::stoll(argv[++i]);
    } else if (a == "--tagged" && i + 1 < argc) {
      tagged = parse_sizes(argv[++i]);
    } else if (a == "--cases" && i + 1 < argc) {
      cases.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) cases.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: tag_merge_timing [--sizes 2500,5000,10000] [--tags 10000]\n"
                   "       tag_merge_timing --real FOLDER [--store-notes 100000] [--tagged 10000,50000] "
                   "[--cases rename,delete,merge]\n");
      return 2;
    }
  }
  std::printf("[\n");
  if (real) {
    const fs::path base = base_store(*real, store_notes, tagged);
    for (int64_t k : tagged) {
      for (const auto& c : cases) time_real(base, store_notes, k, c);
    }
  } else {
    for (int64_t n : sizes) time_sign_in_merge(n);
    if (tags > 0) time_open_with_tags(tags);
  }
  std::printf("  {}\n]\n");
  return 0;
}
