// pelvarix-datagen FOLDER NOTES [SEED]: fills a new store with synthetic notes.
#include <cstdio>
#include <cstdlib>

#include "core/store/seed.h"
#include "tools/datagen/datagen.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER NOTES [SEED]\n", argv[0]);
    return 2;
  }
  pelvarix::datagen::Shape shape;
  shape.notes = std::strtoll(argv[2], nullptr, 10);
  if (argc > 3) shape.seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  auto store = pelvarix::Store::open(argv[1]);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  auto g = pelvarix::datagen::generate(*store, shape);
  if (!g.ok()) {
    std::fprintf(stderr, "%s\n", g.error().text().c_str());
    return 1;
  }
  // Mark as seeded so a program start does not add the first-run content.
  (void)store->meta_set("seeded", "1");
  std::printf("%zu notes in %s\n", g->note_ids.size(), argv[1]);
  return 0;
}
