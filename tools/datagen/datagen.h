// Synthetic stores of realistic shape for benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/store/store.h"

namespace pelvarix::datagen {

struct Shape {
  int64_t notes = 10000;
  uint32_t seed = 42;
  int notebooks = 30;
  int stacks = 5;
  int tags = 200;
};

struct Generated {
  std::vector<std::string> stack_ids, notebook_ids, tag_ids, note_ids;
};

// Deterministic German-like text and note HTML.
class TextMaker {
 public:
  explicit TextMaker(uint32_t seed) : rng_(seed) {}
  std::string sentence();
  // Note HTML with roughly `bytes` bytes of text; optionally a task list.
  std::string note_html(size_t bytes, bool with_tasks);
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

// Fills an empty store: 30 notebooks in 5 stacks, 200 tags and `notes` notes
// with 0.5 to 5 KB of text, 0 to 5 tags, 10% with tasks, 5% pinned, 2% with
// reminders, 5% trashed and 10% with attachment rows.
StoreResult<Generated> generate(Store& store, const Shape& shape);

// The ids of a store made earlier by generate().
StoreResult<Generated> describe(Store& store);

}  // namespace pelvarix::datagen
