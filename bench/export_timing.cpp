// Times export_notes to ENEX, HTML and Markdown on a generated store, with
// the peak memory of each run (each in its own process, so the peaks do not
// mix), for growing numbers of notes. The run with 0 notes gives the
// memory of the opened store alone (its cache and mapped pages).
// Usage: export_timing [NOTES=20000] [ATTACHMENTS=2000] [ATTACHMENT_KB=32]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "core/export/export_notes.h"
#include "core/store/attachments.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;

namespace {

struct Run {
  double ms = 0;
  int64_t count = 0;
  long peak_kb = 0;
  bool ok = false;
};

}  // namespace

int main(int argc, char** argv) {
  const long notes = argc > 1 ? std::atol(argv[1]) : 20000;
  const long attachments = argc > 2 ? std::atol(argv[2]) : 2000;
  const long att_kb = argc > 3 ? std::atol(argv[3]) : 32;
  bench::ScratchDir dir;
  const auto data = dir.path() / "data";

  // The store, made in a child so that the parent stays small.
  const Run made = bench::in_child([&] {
    Run r;
    auto store = Store::open(data);
    if (!store.ok()) return r;
    datagen::Shape shape;
    shape.notes = notes;
    shape.vocab = datagen::Vocab::Realistic;
    auto gen = datagen::generate(*store, shape);
    if (!gen.ok()) return r;
    const std::string bytes(static_cast<size_t>(att_kb) * 1024, 'b');
    const long step = std::max(1L, notes / std::max(1L, attachments));
    long added = 0;
    for (long i = 0; i < notes && added < attachments; i += step, ++added) {
      std::string b = bytes;
      b[0] = static_cast<char>(i);
      auto a = add_attachment(*store, gen->note_ids[static_cast<size_t>(i)], "Anhang " + std::to_string(i) + ".bin",
                              "", b);
      if (!a.ok()) return r;
    }
    r.ok = true;
    r.count = added;
    return r;
  });
  if (!made.ok) {
    std::fprintf(stderr, "could not make the store\n");
    return 1;
  }

  std::printf("{\"notes\":%ld,\"attachments\":%ld,\"attachment_kb\":%ld,\"runs\":[\n", notes, attachments, att_kb);
  const char* names[] = {"enex", "html", "markdown"};
  const exporting::Format formats[] = {exporting::Format::Enex, exporting::Format::Html, exporting::Format::Markdown};
  bool first = true;
  for (int f = 0; f < 3; ++f) {
    // 0 notes: the store opened and read, nothing exported.
    for (long n : {0L, notes / 10, notes / 4, notes}) {
      const auto target = dir.path() / (std::string("out-") + names[f] + "-" + std::to_string(n));
      const Run r = bench::in_child([&] {
        Run out;
        auto store = Store::open(data);
        if (!store.ok()) return out;
        auto ids = datagen::describe(*store);
        if (!ids.ok()) return out;
        std::vector<std::string> chosen(ids->note_ids.begin(), ids->note_ids.begin() + n);
        Result<int64_t, std::string> result = int64_t{0};
        out.ms = bench::time_ms([&] { result = exporting::export_notes(*store, chosen, formats[f], target); });
        if (!result.ok()) {
          std::fprintf(stderr, "%s\n", result.error().c_str());
          return out;
        }
        out.count = *result;
        out.ok = true;
        return out;
      });
      std::error_code ec;
      std::filesystem::remove_all(target, ec);
      std::printf("%s{\"format\":\"%s\",\"notes\":%ld,\"exported\":%lld,\"ms\":%.0f,\"notes_per_s\":%.0f,"
                  "\"peak_rss_mb\":%.1f,\"ok\":%s}",
                  first ? "" : ",\n", names[f], n, static_cast<long long>(r.count), r.ms,
                  r.ms > 0 ? static_cast<double>(r.count) * 1000.0 / r.ms : 0.0, static_cast<double>(r.peak_kb) / 1024.0,
                  r.ok ? "true" : "false");
      std::fflush(stdout);
      first = false;
    }
  }
  std::printf("\n]}\n");
  return 0;
}
