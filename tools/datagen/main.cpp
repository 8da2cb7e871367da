// pelvarix-datagen [--vocab small|realistic] FOLDER NOTES [SEED]
//   fills a new store with synthetic notes (default: the small vocabulary,
//   seed 42). 100,000 realistic notes take about two minutes.
// pelvarix-datagen --words FOLDER
//   prints, as JSON, search words of a generated store chosen by document
//   frequency (near 90%, near 1%, rare) and the most linked notes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/write.h"
#include "tools/datagen/datagen.h"

namespace {

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--vocab small|realistic] FOLDER NOTES [SEED]\n"
               "       %s --words FOLDER\n",
               self, self);
  return 2;
}

// Accepts only a whole decimal string. An empty string leaves end at text, and trailing characters
// such as "12x" leave *end on a non-terminator, so both are rejected. Negative values and values
// above max are rejected too, and out is written only on success. For example, "5000" with max
// 10,000,000 sets out to 5000, and "-1" returns false.
bool parse_number(const char* text, long long max, long long& out) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  out = v;
  return true;
}

int print_words(const char* folder) {
  using namespace pelvarix;
  // Checks for the database file first, so a folder without a store gets a clear message and exit
  // code 1 instead of being passed to Store::open.
  if (!std::filesystem::exists(std::filesystem::path(folder) / "tarvellon.db")) {
    std::fprintf(stderr, "no store in %s\n", folder);
    return 1;
  }
  auto store = Store::open(folder);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  auto words = datagen::pick_search_words(*store);
  if (!words.ok()) {
    std::fprintf(stderr, "%s\n", words.error().text().c_str());
    return 1;
  }
  auto linked = datagen::link_targets(*store);
  if (!linked.ok()) {
    std::fprintf(stderr, "%s\n", linked.error().text().c_str());
    return 1;
  }
  // The inner block ends before out is printed, so every writer over out has gone out of scope by
  // then.
  std::string out;
  {
    json::ObjectWriter w(out);
    w.field("rows", words->rows).field("terms", words->terms);
    const std::pair<const char*, const datagen::WordDocs*> picked[] = {
        {"common", &words->common}, {"onePercent", &words->one_percent}, {"rare", &words->rare}};
    // Each picked word becomes a nested object, with its word and document count, under its JSON
    // key.
    for (const auto& [key, word] : picked) {
      json::ObjectWriter o(w.raw(key));
      o.field("word", word->word).field("docs", word->docs);
    }
    // The most linked note and one with a typical number of backlinks.
    const auto entry = [&](const char* key, size_t at) {
      // When linked is empty, index 0 is out of range and the key gets an empty object.
      json::ObjectWriter o(w.raw(key));
      if (at < linked->size()) o.field("id", (*linked)[at].first).field("backlinks", (*linked)[at].second);
    };
    entry("mostLinked", 0);
    // Since link_targets returns the most linked notes first, the middle index gives a typical
    // count; with 7 linked notes this picks index 3.
    entry("typicalLinked", linked->size() / 2);
    w.field("linkedNotes", static_cast<int64_t>(linked->size()));
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelvarix;
  datagen::Shape shape;
  bool words = false;
  std::vector<const char*> args;
  // Options may appear anywhere, and any other argument starting with "--" is a usage error.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--vocab") {
      if (i + 1 >= argc) return usage(argv[0]);
      const auto v = datagen::parse_vocab(argv[++i]);
      if (!v) {
        std::fprintf(stderr, "unknown vocabulary: %s (small or realistic)\n", argv[i]);
        return 2;
      }
      shape.vocab = *v;
    } else if (a == "--words") {
      words = true;
    } else if (a.rfind("--", 0) == 0) {
      return usage(argv[0]);
    } else {
      args.push_back(argv[i]);
    }
  }
  // With --words, exactly one folder is required and --vocab has no effect.
  if (words) return args.size() == 1 ? print_words(args[0]) : usage(argv[0]);
  if (args.size() < 2 || args.size() > 3) return usage(argv[0]);
  // The seed keeps the default of 42 unless a third positional argument is given.
  long long notes = 0, seed = shape.seed;
  if (!parse_number(args[1], 10'000'000, notes)) {
    std::fprintf(stderr, "NOTES must be a number from 0 to 10000000: %s\n", args[1]);
    return 2;
  }
  if (args.size() > 2 && !parse_number(args[2], 0xffffffffLL, seed)) {
    std::fprintf(stderr, "SEED must be a number from 0 to 4294967295: %s\n", args[2]);
    return 2;
  }
  shape.notes = notes;
  // parse_number capped the seed at 0xffffffff, so this cast keeps the full value.
  shape.seed = static_cast<uint32_t>(seed);
  auto store = Store::open(args[0]);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  auto g = datagen::generate(*store, shape);
  if (!g.ok()) {
    std::fprintf(stderr, "%s\n", g.error().text().c_str());
    return 1;
  }
  // Mark as seeded so a program start does not add the first-run content.
  (void)store->meta_set("seeded", "1");
  std::printf("%zu notes in %s\n", g->note_ids.size(), args[0]);
  return 0;
}
