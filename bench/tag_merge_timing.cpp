// Times the merge of two tags whose names differ only in case, as a sign-in
// on a second device runs it after the pull (clean_pulled_tags under the
// store lock): N notes carry the local tag "projekt", the pull brings an
// older "Projekt" that every desk keeps; the notes' full-text rows follow in
// batches, each under the lock of its own. Also the open of an older store
// (schema step 7 to run) with one note carrying many tags whose names need
// cleaning. Prints JSON; asserts nothing.
//
// Usage: tag_merge_timing [--sizes 2500,5000,10000] [--tags 10000]
// Build: cmake --build build/test --target tag_merge_timing
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/store_bench.h"
#include "bench/timing.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/sync_records.h"

using namespace pelvarix;
using bench::need;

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
    batches.push_back(bench::time_ms([&] { more = need(write_held_fulltext(store, kHeldFulltextBatch), "batch"); }));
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {2500, 5000, 10000};
  int64_t tags = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes = parse_sizes(argv[++i]);
    } else if (a == "--tags" && i + 1 < argc) {
      tags = std::stoll(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: tag_merge_timing [--sizes 2500,5000,10000] [--tags 10000]\n");
      return 2;
    }
  }
  std::printf("[\n");
  for (int64_t n : sizes) time_sign_in_merge(n);
  if (tags > 0) time_open_with_tags(tags);
  std::printf("  {}\n]\n");
  return 0;
}
