// Times saving one large note, step by step: the HTML helpers alone, then
// create_note and update_note through the store.
// Usage: big_note_timing [SHAPE] [MB...]   (default: mixed 1 10 30)
// Shapes: mixed (generated prose), paragraphs, list, table, log, image
// (one data: URL), numbers (mostly distinct words).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/timing.h"
#include "core/html/html.h"
#include "core/store/notes.h"
#include "tools/datagen/datagen.h"

using namespace pelvarix;

namespace {

// Appends whole chunks until the text reaches `bytes`, then adds any closing tag, so the result is
// slightly larger than asked.
std::string make_html(const std::string& shape, size_t bytes) {
  std::string h;
  uint64_t x = 7;
  // Linear congruential step from the fixed seed 7, so every run builds the same document; the
  // shift keeps the top 31 bits.
  auto next = [&x] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  };
  // Any shape not named below, "mixed" included, falls through to the generated prose at the end.
  if (shape == "paragraphs") {
    while (h.size() < bytes) h += "<p>Ein kurzer Absatz " + std::to_string(next() % 1000) + "</p>";
  } else if (shape == "list") {
    h = "<ul>";
    while (h.size() < bytes) h += "<li><p>Punkt " + std::to_string(next() % 1000) + "</p></li>";
    h += "</ul>";
  } else if (shape == "table") {
    h = "<table><tbody>";
    while (h.size() < bytes) h += "<tr><td>" + std::to_string(next() % 10000) + "</td><td>Zelle</td></tr>";
    h += "</tbody></table>";
  } else if (shape == "log") {
    while (h.size() < bytes) {
      h += "<p>2024-05-01 12:00:00 INFO request id=" + std::to_string(next()) + " took " +
           std::to_string(next() % 977) + "ms</p>";
    }
  } else if (shape == "image") {
    // Repeats one fixed base64 chunk, so the whole size sits inside a single attribute value.
    h = "<p><img src=\"data:image/png;base64,";
    while (h.size() < bytes) h += "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
    h += "\" data-attachment-id=\"a1\"></p>";
  } else if (shape == "numbers") {
    h = "<p>";
    while (h.size() < bytes) h += "w" + std::to_string(next()) + " ";
    h += "</p>";
  } else {
    // Seeded generator; the leading image points at attachment a1 through the att scheme.
    datagen::TextMaker text(11);
    h = "<p><img src=\"att:a1\" data-attachment-id=\"a1\"></p>" + text.note_html(bytes, true);
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::string shape = "mixed";
  // A first argument that parses as zero is taken as the shape: "list 5" gives shape list and
  // sizes {5}, while "5" alone keeps mixed with sizes {5}.
  if (argc > 1 && std::strtod(argv[1], nullptr) == 0) {
    shape = argv[1];
    first = 2;
  }
  std::vector<double> sizes_mb;
  for (int i = first; i < argc; ++i) sizes_mb.push_back(std::strtod(argv[i], nullptr));
  if (sizes_mb.empty()) sizes_mb = {1, 10, 30};
  std::printf("[\n");
  for (size_t si = 0; si < sizes_mb.size(); ++si) {
    // Megabytes are scaled by 1048576 and truncated: 1.5 gives 1572864 bytes.
    const std::string html = make_html(shape, static_cast<size_t>(sizes_mb[si] * 1024 * 1024));
    std::string clean;
    // The other three helpers are timed on the sanitized output, not on the raw input.
    const double sanitize = bench::time_ms([&] { clean = sanitize_html(html); });
    const double plain = bench::time_ms([&] { (void)html_to_text(clean); });
    const double todos = bench::time_ms([&] { (void)count_todos(clean); });
    const double thumb = bench::time_ms([&] { (void)thumbnail_of(clean); });

    // A fresh scratch store for each size keeps earlier notes out of the timings.
    bench::ScratchDir dir;
    auto store = Store::open(dir.path());
    if (!store.ok()) return 1;
    NewNote n;
    n.title = "Groß";
    n.content = html;
    std::string id;
    const double create = bench::time_ms([&] {
      auto note = create_note(*store, n);
      if (!note.ok()) {
        std::fprintf(stderr, "%s\n", note.error().text().c_str());
        std::exit(1);
      }
      id = note->id;
    });
    NotePatch p;
    // One more paragraph makes the patch differ from the stored content.
    p.content = html + "<p>mehr</p>";
    const double update = bench::time_ms([&] {
      if (!update_note(*store, id, p).ok()) std::exit(1);
    });
    // Prints one JSON object per size, with a comma after each object except the last, so the
    // output forms one array.
    std::printf(
        "  {\"shape\":\"%s\",\"mb\":%g,\"bytes\":%zu,\"sanitize_ms\":%.0f,\"text_ms\":%.0f,\"todos_ms\":%.0f,"
        "\"thumbnail_ms\":%.0f,\"create_note_ms\":%.0f,\"update_note_ms\":%.0f}%s\n",
        shape.c_str(), sizes_mb[si], html.size(), sanitize, plain, todos, thumb, create, update,
        si + 1 < sizes_mb.size() ? "," : "");
    // Flushing shows each result as soon as it is measured, before the next size starts.
    std::fflush(stdout);
  }
  std::printf("]\n");
  return 0;
}
