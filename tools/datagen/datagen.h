// Synthetic stores of realistic shape for benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/store.h"

namespace pelvarix::datagen {

// Small: about 120 German words, uniformly drawn (every word is in almost
// every note). Realistic: 60,000 words with Zipf-distributed frequencies.
enum class Vocab { Small, Realistic };

std::optional<Vocab> parse_vocab(std::string_view name);
const char* vocab_name(Vocab v);

struct Shape {
  int64_t notes = 10000;
  uint32_t seed = 42;
  int notebooks = 30;
  int stacks = 5;
  int tags = 200;
  Vocab vocab = Vocab::Small;
};

struct Generated {
  std::vector<std::string> stack_ids, notebook_ids, tag_ids, note_ids;
};

// Deterministic German-like text and note HTML from the small vocabulary.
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

// Distinct words, most frequent first; rank r (from 0) is drawn with a
// weight of 1 / (r + 1)^exponent.
class Vocabulary {
 public:
  Vocabulary(std::vector<std::string> words, double exponent);

  // 60,000 word-like German and English tokens: common function words
  // first, then words built from syllables with a fixed seed.
  static const Vocabulary& realistic();

  size_t size() const { return words_.size(); }
  const std::string& word(size_t rank) const { return words_[rank]; }
  size_t draw(std::mt19937& rng) const;
  // The share of all draws that falls on `rank`.
  double probability(size_t rank) const;

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

// The words of the realistic vocabulary, made from `seed`.
std::vector<std::string> make_words(size_t count, uint32_t seed);

// The key under which the full-text tokenizer treats two words as the same
// (ASCII lower case, umlauts without dots, ß as ss).
std::string fold_word(std::string_view word);

// Fills an empty store: `notebooks` notebooks (two thirds in `stacks`
// stacks), `tags` tags and `notes` notes. With the small vocabulary: 0.5 to
// 5 KB of text, 0 to 5 tags, 10% with tasks, 5% pinned, 2% with reminders,
// 5% trashed and 10% with attachment rows. With the realistic vocabulary:
// sizes spread around 1.5 KB (a few notes up to 40 KB), headings, lists,
// 15% with task lists, 20% with links to other notes (some notes are linked
// from many), notebooks and tags used with Zipf-like skew, 0.5% pinned, 2%
// with reminders, 3% trashed, 10% with attachment rows. Notes are written in
// transactions of 2,000.
StoreResult<Generated> generate(Store& store, const Shape& shape);

// The ids of a store made earlier by generate().
StoreResult<Generated> describe(Store& store);

// A word and the number of full-text rows that hold it.
struct WordDocs {
  std::string word;
  int64_t docs = 0;
};

// Search words chosen by their document frequency in the store's full-text
// table: near 90% and near 1% of the rows, and a rare one. Only words of
// three or more letters whose longer forms (a search word is a prefix)
// add at most a tenth to their rows are chosen.
struct SearchWords {
  int64_t rows = 0;   // rows of the full-text table
  int64_t terms = 0;  // distinct indexed words
  WordDocs common, one_percent, rare;
};
StoreResult<SearchWords> pick_search_words(Store& store);

// Live notes outside the trash that other such notes link to, with the
// number of linking notes, most linked first.
StoreResult<std::vector<std::pair<std::string, int64_t>>> link_targets(Store& store);

}  // namespace pelvarix::datagen
