// Pelvarix: opens the store in the chosen data folder.
#include <cstdio>

#include "core/store/data_dir.h"
#include "core/store/store.h"

int main() {
  using namespace pelvarix;
  const auto dir = resolve_data_dir(system_data_dir_inputs());
  auto store = Store::open(dir);
  if (!store.ok()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", store.error().text().c_str());
    return 1;
  }
  std::printf("Pelvarix 0.1.0\nDatenordner: %s\n", dir.c_str());
  return 0;
}
